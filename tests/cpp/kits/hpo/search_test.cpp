/*
 * Pins how parameter values are drawn and how a search loop hands out trials, takes their results
 * and resumes from a saved state. next_suggestion works on a bare strategy state, drawing one
 * value per parameter and advancing the state's suggestion count. SearchLoop puts slots, a minimum
 * interval, trial ids and lists of pending and completed trials around it: suggest opens a trial
 * and observe closes it with a metric. The restore tests build a state by hand or copy one from a
 * running loop, pass it to from_state, and compare what follows. A refused call must leave ids,
 * counts and slots as they were.
 */
#include "kits/hpo/search.h"

#include "util/rng.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace qn::hpo;

// The order of the parameters matters: values are drawn in this order, so lr takes the first draw
// of each trial.
std::vector<ParamSpec> space3() {
  return {FloatSpec{"lr", 0.001, 0.1}, IntSpec{"layers", 1, 8}, CategoricalSpec{"act", {"relu", "tanh", "gelu"}}};
}

TEST(SearchStrategy, RandomDrawsFollowOneStreamAcrossSuggestions) {
  // Trial t of a three-parameter space uses 64-bit draws 3t .. 3t + 2 of the
  // seed's stream: the float parameter is the first of them.
  const auto space = space3();
  StrategyState st = RandomState{42, 0};
  qn::util::ChaCha12Rng stream = qn::util::ChaCha12Rng::from_u64(42);
  for (int t = 0; t < 50; ++t) {
    auto s = next_suggestion(st, space);
    ASSERT_TRUE(s.has_value());
    // The upper 53 bits scaled by 2^-53 give a double in [0, 1). A draw of 2^63, for example,
    // becomes 2^52 after the shift and then 0.5, which puts lr at about 0.0505.
    const double u = static_cast<double>(stream.next_u64() >> 11) * 0x1p-53;
    // Skips the draws that belong to layers and act. Without these two calls, trial 1 would be
    // compared with draw 1 of the stream instead of draw 3.
    stream.next_u64();
    stream.next_u64();
    // The comparison is exact, so the expression has to round as the sampler does. An
    // algebraically equal form could differ in the last bit.
    EXPECT_EQ(std::get<double>(s->at("lr")), u * (0.1 - 0.001) + 0.001) << t;
    const auto layers = std::get<std::int64_t>(s->at("layers"));
    EXPECT_GE(layers, 1);
    EXPECT_LE(layers, 8);
  }
  EXPECT_EQ(std::get<RandomState>(st).suggestion_count, 50u);
}

TEST(SearchStrategy, RestoredCountContinuesTheStream) {
  const auto space = space3();
  StrategyState a = RandomState{9, 0};
  for (int t = 0; t < 1000; ++t) ASSERT_TRUE(next_suggestion(a, space).has_value());
  // Seed and count are all that this state carries. A count of 1000 with three draws per trial has
  // to place the generator at draw 3000, where the first strategy has arrived by drawing.
  StrategyState b = RandomState{9, 1000};
  EXPECT_EQ(*next_suggestion(a, space), *next_suggestion(b, space));
}

TEST(SearchStrategy, SinglePointIntRangeAlwaysSamplesItsValue) {
  const std::vector<ParamSpec> space = {IntSpec{"k", 5, 5}};
  StrategyState st = RandomState{1, 0};
  for (int t = 0; t < 20; ++t) EXPECT_EQ(std::get<std::int64_t>(next_suggestion(st, space)->at("k")), 5);
}

TEST(SearchStrategy, IntRangesFarFromZeroDrawEveryValue) {
  // Bounds beyond 2^53 are not doubles: every value of a short range there
  // must still be drawn, each in about its share of the draws.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Near 2^60 neighbouring doubles are 256 apart, and near the ends of the 64-bit range 1024
  // apart, so a whole range of four values could collapse into one double. Just below -2^53 the
  // spacing is 2, which would lose every other value.
  const IntSpec ranges[] = {{"k", (std::int64_t{1} << 60) + 1, (std::int64_t{1} << 60) + 4},
                            {"k", kMax - 3, kMax},
                            {"k", kMin, kMin + 3},
                            {"k", -(std::int64_t{1} << 53) - 3, -(std::int64_t{1} << 53)}};
  for (const IntSpec& range : ranges) {
    StrategyState st = RandomState{11, 0};
    int counts[4] = {};
    for (int t = 0; t < 400; ++t) {
      const auto k = std::get<std::int64_t>(next_suggestion(st, {range})->at("k"));
      // These bounds must hold before the difference is used as an index: only then is it between
      // 0 and 3, and free of overflow even at the smallest integer.
      ASSERT_GE(k, range.low);
      ASSERT_LE(k, range.high);
      ++counts[k - range.low];
    }
    // Each of the four values is expected about 100 times in 400 draws, with a standard deviation
    // near 9. The limit of 60 leaves wide room, and the fixed seed makes the counts repeatable.
    for (int c : counts) EXPECT_GT(c, 60) << range.low;
  }
}

TEST(SearchStrategy, InvalidBoundsAreRefusedBeforeTheGeneratorMoves) {
  struct Case {
    ParamSpec spec;
    std::string name;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {{IntSpec{"a", 3, 2}, "a"}, {FloatSpec{"b", 1.0, 0.0}, "b"},
                                   {FloatSpec{"c", nan, 1.0}, "c"}, {FloatSpec{"d", 0.0, INFINITY}, "d"}};
  for (const Case& c : cases) {
    StrategyState st = RandomState{0, 0};
    // A valid parameter comes first on purpose. If bounds were checked only as each parameter is
    // drawn, that one would already have used the generator when the bad one is found.
    auto r = next_suggestion(st, {IntSpec{"ok", 0, 1}, c.spec});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "parameter '" + c.name + "' has invalid bounds");
    EXPECT_EQ(std::get<RandomState>(st).suggestion_count, 0u);
  }
}

TEST(SearchStrategy, PopulationStateClampsItsSettings) {
  // The size and the mutation rate lie below their lower limits and the elite fraction above its
  // upper one, so each setting is moved to the nearest limit.
  const PopulationState p = PopulationState::create(3, 1, 0.9, 0.0);
  EXPECT_EQ(p.population_size, 2u);
  EXPECT_EQ(p.elite_fraction, 0.5);
  EXPECT_EQ(p.mutation_rate, 0.01);
}

TEST(SearchStrategy, WideIntRangesStayInsideTheirBounds) {
  // This range holds 2^64 values: its width overflows a signed 64-bit integer, and its number of
  // values overflows an unsigned one. No 64-bit result can lie outside it, so the test only asks
  // that drawing succeeds.
  const std::vector<ParamSpec> space = {
      IntSpec{"w", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}};
  PopulationState p = PopulationState::create(5, 2, 0.5, 1.0);
  // Two observations fill the population to its size of 2 before the first suggestion.
  p.population = {Observation{{{"w", std::int64_t{0}}}, 1.0}, Observation{{{"w", std::int64_t{7}}}, 2.0}};
  StrategyState st = p;
  for (int t = 0; t < 50; ++t) ASSERT_TRUE(next_suggestion(st, space).has_value());
  StrategyState r = RandomState{5, 0};
  for (int t = 0; t < 50; ++t) ASSERT_TRUE(next_suggestion(r, space).has_value());
}

}  // namespace

namespace {

using namespace qn::hpo;

SearchLoop loop_of(StrategyState st, ResourceConfig res = {}, Objective obj = Objective::Minimize) {
  auto l = SearchLoop::create({FloatSpec{"x", 0.0, 1.0}, IntSpec{"n", 0, 9}}, std::move(st), res, obj, nullptr);
  // This is EXPECT and not ASSERT because GoogleTest allows its fatal checks only in functions
  // that return void.
  EXPECT_TRUE(l.has_value());
  return std::move(*l);
}

TEST(SearchLoop, AdmissionBySlotsAndInterval) {
  SearchLoop one = loop_of(RandomState{1, 0});
  ASSERT_TRUE(one.suggest(1000).has_value());
  auto refused = one.suggest(1001);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "no available resource slots");
  EXPECT_EQ(one.snapshot().pending.size(), 1u);
  // With the default resources one open trial takes the only slot. Reporting its metric frees the
  // slot, and the next trial gets id 1 because the refused call used up no id.
  ASSERT_TRUE(one.observe(0, 0.5).has_value());
  EXPECT_EQ(one.suggest(1002)->id, 1u);

  SearchLoop spaced = loop_of(RandomState{1, 0}, ResourceConfig{4, 1000});
  ASSERT_TRUE(spaced.suggest(5000).has_value());
  // The interval counts from the last accepted suggestion: 5999 is 999 after 5000 and too early,
  // while 6000 is exactly 1000 later and allowed.
  EXPECT_FALSE(spaced.suggest(5999).has_value());
  // A refusal must not advance the strategy. Otherwise the parameters of later trials would depend
  // on how often a caller asked too early.
  EXPECT_EQ(std::get<RandomState>(spaced.snapshot().strategy).suggestion_count, 1u);
  EXPECT_TRUE(spaced.suggest(6000).has_value());
}

TEST(SearchLoop, UnknownTrialAndEmptySpace) {
  SearchLoop l = loop_of(RandomState{});
  auto e = l.observe(7, 1.0);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "unknown trial id 7");
  auto empty = SearchLoop::create({}, RandomState{}, {}, Objective::Minimize, nullptr);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "search space must have at least one parameter");
}

// A loop restored just below the largest trial id hands that id out and then
// refuses to suggest, instead of wrapping to 0 and giving a second trial 0.
TEST(SearchLoop, TrialIdsDoNotWrapAtTheLargestValue) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  SearchLoopState st;
  st.strategy = RandomState{3, 0};
  // Eight slots keep the slot limit out of the way, so the refusals below can only come from the
  // id counter.
  st.resource = ResourceConfig{8, std::nullopt};
  st.next_trial_id = top - 1;
  st.completed.push_back(TrialRecord{0, {{"x", 0.5}, {"n", std::int64_t{2}}}, 1.0});
  SearchLoop l = SearchLoop::from_state({FloatSpec{"x", 0.0, 1.0}, IntSpec{"n", 0, 9}}, std::move(st), nullptr);
  auto last = l.suggest(0);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->id, top - 1);
  const SearchLoopState before = l.snapshot();
  // Asking twice shows that the refusal is lasting and that the first refused call changed
  // nothing.
  for (int t = 0; t < 2; ++t) {
    auto refused = l.suggest(0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), SearchError::Kind::CounterExhausted);
    EXPECT_EQ(refused.error().message(), "next_trial_id cannot advance past 18446744073709551615");
  }
  const SearchLoopState after = l.snapshot();
  // The counter rests at the largest value, which is itself never handed out as an id. The last id
  // used is one less.
  EXPECT_EQ(after.next_trial_id, top);
  EXPECT_EQ(after.scheduler.active_slots, before.scheduler.active_slots);
  EXPECT_EQ(std::get<RandomState>(after.strategy).suggestion_count, 1u);
  ASSERT_EQ(after.pending.size(), 1u);
  EXPECT_EQ(after.pending[0].id, top - 1);
  // A loop that can no longer suggest still takes results for its open trial, and appends it after
  // the restored one.
  ASSERT_TRUE(l.observe(top - 1, 2.0).has_value());
  ASSERT_EQ(l.snapshot().completed.size(), 2u);
  EXPECT_EQ(l.snapshot().completed[0].id, 0u);
  EXPECT_EQ(l.snapshot().completed[1].id, top - 1);
}

// A strategy restored one below the largest suggestion count makes that
// suggestion and then refuses, instead of wrapping the count to 0 and drawing
// the first suggestions of its stream again.
TEST(SearchLoop, SuggestionCountsDoNotWrapAtTheLargestValue) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const std::vector<ParamSpec> space = {FloatSpec{"x", 0.0, 1.0}, IntSpec{"n", 0, 9}};
  const StrategyState strategies[] = {RandomState{3, top - 1}, BayesianState{{}, 3, top - 1, 1.0},
                                      PopulationState::create(3, 4, 0.25, 0.3)};
  // The strategy is copied for each round because the count of the population state is edited
  // below: create has no argument for it.
  for (StrategyState strategy : strategies) {
    SCOPED_TRACE(strategy.index());
    if (auto* p = std::get_if<PopulationState>(&strategy)) p->suggestion_count = top - 1;
    SearchLoopState st;
    st.strategy = strategy;
    st.resource = ResourceConfig{8, std::nullopt};
    SearchLoop l = SearchLoop::from_state(space, std::move(st), nullptr);
    ASSERT_TRUE(l.suggest(0).has_value());
    const SearchLoopState before = l.snapshot();
    // The generic lambda compiles because every alternative has a member called suggestion_count.
    // A new strategy without one would break this line.
    EXPECT_EQ(std::visit([](const auto& s) { return s.suggestion_count; }, before.strategy), top);
    auto refused = l.suggest(0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), SearchError::Kind::CounterExhausted);
    EXPECT_EQ(refused.error().message(), "suggestion_count cannot advance past 18446744073709551615");
    const SearchLoopState after = l.snapshot();
    EXPECT_EQ(std::visit([](const auto& s) { return s.suggestion_count; }, after.strategy), top);
    // The one accepted suggestion used id 0. The refusal comes from the strategy, and the loop
    // must not have taken an id or a slot for it.
    EXPECT_EQ(after.next_trial_id, 1u);
    EXPECT_EQ(after.scheduler.active_slots, before.scheduler.active_slots);
    EXPECT_EQ(after.pending.size(), 1u);
  }
}

TEST(SearchLoop, BestTrialSkipsNonFiniteMetrics) {
  SearchLoop l = loop_of(BayesianState{{}, 3, 0, 0.0}, ResourceConfig{8, std::nullopt}, Objective::Maximize);
  for (int t = 0; t < 4; ++t) ASSERT_TRUE(l.suggest(0).has_value());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(l.observe(0, nan).has_value());
  // A NaN metric completes its trial but cannot make it the best, so there is still no best trial.
  EXPECT_FALSE(l.best_trial().has_value());
  ASSERT_TRUE(l.observe(1, 2.0).has_value());
  ASSERT_TRUE(l.observe(2, 2.0).has_value());
  ASSERT_TRUE(l.observe(3, 1.0).has_value());
  // Trials 1 and 2 tie at 2.0, and the earlier one is kept.
  EXPECT_EQ(l.best_trial()->id, 1u);
  const auto& obs = std::get<BayesianState>(l.snapshot().strategy).observations;
  ASSERT_EQ(obs.size(), 4u);
  // The strategy holds its observations best first, here in falling order since the objective is
  // to maximize. The NaN reported first has moved to the end: 2.0, 2.0, 1.0, NaN.
  EXPECT_EQ(obs[0].metric, 2.0);
  EXPECT_EQ(obs[2].metric, 1.0);
  EXPECT_TRUE(std::isnan(obs[3].metric));
}

// A checkpoint carries population_size as written, also below the 2 that
// `create` enforces; the restored loop works with 2 (its suggestions and its
// population are those of a loop restored with 2) and writes the size back
// unchanged.
TEST(SearchLoop, RestoredPopulationSizeBelowTwoActsAsTwo) {
  SearchLoop a = loop_of(PopulationState::create(2, 4, 0.25, 0.3), ResourceConfig{4, std::nullopt});
  for (int t = 0; t < 4; ++t) {
    auto r = a.suggest(0);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(a.observe(r->id, static_cast<double>(t % 3)).has_value());
  }
  const SearchLoopState saved = a.state();
  // Each call restores from a fresh copy of the same saved state, so loops differ only in the size
  // and, if asked, in having no population yet.
  const auto with_size = [&](std::uint64_t size, bool empty_population) {
    SearchLoopState st = saved;
    auto& p = std::get<PopulationState>(st.strategy);
    p.population_size = size;
    if (empty_population) p.population.clear();
    return SearchLoop::from_state(a.space(), std::move(st), nullptr);
  };
  for (const bool empty_population : {false, true}) {
    for (const std::uint64_t size : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << "size " << size << (empty_population ? ", empty population" : ""));
      SearchLoop got = with_size(size, empty_population);
      SearchLoop want = with_size(2, empty_population);
      for (int t = 0; t < 6; ++t) {
        auto g = got.suggest(0);
        auto w = want.suggest(0);
        ASSERT_TRUE(g && w);
        EXPECT_EQ(g->suggestion, w->suggestion) << "round " << t;
        // Both loops get the same metric each round. Different results would let the populations
        // drift apart for reasons unrelated to the size.
        ASSERT_TRUE(got.observe(g->id, static_cast<double>(t)).has_value());
        ASSERT_TRUE(want.observe(w->id, static_cast<double>(t)).has_value());
        const auto& gp = std::get<PopulationState>(got.snapshot().strategy);
        EXPECT_EQ(gp.population.size(), std::get<PopulationState>(want.snapshot().strategy).population.size());
        EXPECT_LE(gp.population.size(), 2u);
        EXPECT_EQ(gp.population_size, size);
      }
    }
  }
}

// Restored strategy states with values no constructor makes (nothing in a
// checkpoint is checked) keep suggesting and learning: NaN or infinite rates,
// observations whose values are missing or of another type, sizes and counts
// at the ends of their range. A population stays within its working size.
TEST(SearchLoop, OddRestoredStrategyStatesKeepWorking) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // The first observation has text where a float belongs and a double far outside the integer
  // range. The second has an integer outside the bounds of x and lacks n, and the third has no
  // values.
  const std::vector<Observation> odd = {
      Observation{{{"x", std::string("text")}, {"n", 1e300}}, 1.0},
      Observation{{{"x", std::int64_t{-5}}}, 2.0},
      Observation{{}, 3.0},
  };
  // The fields are set directly because create would clamp the size and rates that the cases need.
  // All three odd observations go in, more than the working size of 2 when size is 0 or 1, so
  // observing a result has to trim them.
  const auto population = [&](std::uint64_t size, double elite, double mutation) {
    PopulationState p;
    p.population_size = size;
    p.elite_fraction = elite;
    p.mutation_rate = mutation;
    p.population = odd;
    return p;
  };
  const struct {
    const char* what;
    StrategyState state;
  } cases[] = {
      {"population of size 0", population(0, 0.25, 0.3)},
      {"population of size 0 and NaN rates", population(0, nan, nan)},
      {"population of size 1 and infinite rates", population(1, inf, -inf)},
      {"population of the largest size", population(top, 0.25, 0.3)},
      {"bayesian exploiting odd observations", BayesianState{odd, 1, 0, 0.0}},
      // The five suggestions below end at the largest count (the one after
      // it is refused, see SuggestionCountsDoNotWrapAtTheLargestValue).
      {"bayesian with NaN exploration at the last five counts", BayesianState{odd, 1, top - 5, nan}},
      {"random at the last five counts", RandomState{1, top - 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SearchLoopState st;
    st.strategy = c.state;
    st.resource = ResourceConfig{8, std::nullopt};
    SearchLoop l = SearchLoop::from_state({FloatSpec{"x", 0.0, 1.0}, IntSpec{"n", 0, 9}}, std::move(st), nullptr);
    for (int t = 0; t < 5; ++t) {
      auto r = l.suggest(0);
      ASSERT_TRUE(r.has_value());
      ASSERT_TRUE(l.observe(r->id, static_cast<double>(t)).has_value());
      if (const auto* p = std::get_if<PopulationState>(&l.snapshot().strategy)) {
        EXPECT_LE(p->population.size(), effective_population_size(*p));
      }
    }
  }
}

TEST(SearchLoop, RestoredLoopMakesTheSameNextSuggestion) {
  SearchLoop a = loop_of(PopulationState::create(11, 4, 0.05, 0.5), ResourceConfig{16, std::nullopt});
  for (int t = 0; t < 6; ++t) {
    auto r = a.suggest(0);
    ASSERT_TRUE(r.has_value());
    // The first five trials report 0, 3, 1, 4 and 2, out of order so that ranking matters. The
    // sixth stays open, to be carried over by the restored state.
    if (t < 5) ASSERT_TRUE(a.observe(r->id, static_cast<double>((t * 3) % 5)).has_value());
  }
  SearchLoop b = SearchLoop::from_state(a.space(), a.state(), nullptr);
  auto na = a.suggest(0);
  auto nb = b.suggest(0);
  ASSERT_TRUE(na && nb);
  EXPECT_EQ(na->id, nb->id);
  EXPECT_EQ(na->suggestion, nb->suggestion);
  // One open trial came with the restored state and one was just suggested.
  EXPECT_EQ(b.snapshot().pending.size(), 2u);
}

}  // namespace
