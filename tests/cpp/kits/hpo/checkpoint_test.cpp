/*
 * Pins the JSON form in which a search loop's state is saved, and which documents the reader takes
 * or refuses. States are built by hand or taken from a fresh loop, passed through
 * serialize_checkpoint, and in the round-trip tests handed to deserialize_checkpoint and compared
 * with what went in. The reader tests skip the writer and splice text into a minimal document made
 * by doc, so that one deviation at a time decides the result. A refused document yields an error
 * text that names the cause and the position, and the tests match parts of that text.
 */
#include "kits/hpo/checkpoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace qn::hpo;

// The document layout, with one-entry parameter maps so that the member order
// of a map cannot vary.
TEST(Checkpoint, WriterLayout) {
  SearchLoopState s;
  s.strategy = RandomState{7, 2};
  s.completed.push_back(TrialRecord{0, {{"lr", 0.01}}, 0.5});
  // The literal is spelled std::int64_t so that the parameter holds an integer and is written with
  // the tag Int. A trial without a result keeps its metric member, written as null.
  s.pending.push_back(TrialRecord{1, {{"depth", std::int64_t{2}}}, std::nullopt});
  s.scheduler = SchedulerState{1, static_cast<u128>(1700000000123ull)};
  s.next_trial_id = 2;
  s.draws_per_suggestion = 2;
  s.resource = ResourceConfig{4, std::nullopt};
  s.objective = Objective::Maximize;
  EXPECT_EQ(serialize_checkpoint(s),
            "{\n"
            "  \"strategy\": {\n"
            "    \"Random\": {\n"
            "      \"seed\": 7,\n"
            "      \"suggestion_count\": 2\n"
            "    }\n"
            "  },\n"
            "  \"completed\": [\n"
            "    {\n"
            "      \"id\": 0,\n"
            "      \"suggestion\": {\n"
            "        \"lr\": {\n"
            "          \"type\": \"Float\",\n"
            "          \"value\": 0.01\n"
            "        }\n"
            "      },\n"
            "      \"metric\": 0.5\n"
            "    }\n"
            "  ],\n"
            "  \"pending\": [\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"suggestion\": {\n"
            "        \"depth\": {\n"
            "          \"type\": \"Int\",\n"
            "          \"value\": 2\n"
            "        }\n"
            "      },\n"
            "      \"metric\": null\n"
            "    }\n"
            "  ],\n"
            "  \"scheduler\": {\n"
            "    \"active_slots\": 1,\n"
            "    \"last_scheduled_ms\": 1700000000123\n"
            "  },\n"
            "  \"next_trial_id\": 2,\n"
            "  \"draws_per_suggestion\": 2,\n"
            "  \"resource\": {\n"
            "    \"max_concurrent\": 4,\n"
            "    \"min_interval\": null\n"
            "  },\n"
            "  \"objective\": \"maximize\"\n"
            "}");
}

TEST(Checkpoint, FreshLoopHasEmptyListsAndNulls) {
  auto loop = SearchLoop::create({FloatSpec{"x", 0, 1}}, BayesianState{}, {}, Objective::Minimize, nullptr);
  ASSERT_TRUE(loop.has_value());
  const std::string text = serialize_checkpoint(loop->state());
  // Empty lists are expected on one line, without a break between the brackets. The last fragment
  // runs on to an unindented closing brace, so it also fixes objective as the final member of the
  // root.
  for (const char* line : {"  \"completed\": [],\n", "  \"pending\": [],\n", "\"last_scheduled_ms\": null",
                           "\"observations\": [],", "  \"next_trial_id\": 0,\n", "\"objective\": \"minimize\"\n}"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace

namespace {

using namespace qn::hpo;

SearchLoopState sample_state() {
  SearchLoopState s;
  PopulationState p = PopulationState::create(5, 3, 0.3, 0.4);
  // The quote, the tab and the 0x01 byte cannot stand raw in a JSON string, so this value comes
  // back intact only if writer and reader agree on escapes. The second entry has a NaN metric, for
  // which JSON has no number.
  p.population = {Observation{{{"lr", 0.25}, {"act", std::string("re\"lu\t\x01")}}, 1.5},
                  Observation{{{"n", std::int64_t{-4}}}, std::numeric_limits<double>::quiet_NaN()}};
  p.suggestion_count = 9;
  s.strategy = p;
  s.completed = {TrialRecord{3, {{"lr", 1e-7}}, 2.0}};
  s.pending = {TrialRecord{4, {{"n", std::int64_t{7}}}, std::nullopt}};
  // 2^100 + 5 fits neither 64 bits nor the 53-bit precision of a double. A path through either
  // type would lose the high part or the 5.
  s.scheduler = SchedulerState{1, (static_cast<u128>(1) << 100) + 5};
  s.next_trial_id = 5;
  s.draws_per_suggestion = 3;
  s.resource = ResourceConfig{2, 250};
  s.objective = Objective::Maximize;
  return s;
}

TEST(Checkpoint, WrittenStateReadsBack) {
  const SearchLoopState s = sample_state();
  auto back = deserialize_checkpoint(serialize_checkpoint(s));
  ASSERT_TRUE(back.has_value()) << back.error();
  // Only the lengths are compared, because one suggestion holds two parameters and their order in
  // the text may differ between the two maps. Reordering members leaves the length unchanged.
  EXPECT_EQ(serialize_checkpoint(*back).size(), serialize_checkpoint(s).size());
  const auto& p = std::get<PopulationState>(back->strategy);
  ASSERT_EQ(p.population.size(), 2u);
  EXPECT_EQ(p.population[0].suggestion, std::get<PopulationState>(s.strategy).population[0].suggestion);
  // NaN is unequal to itself, so an equality check on the whole observation would fail even after
  // a correct read.
  EXPECT_TRUE(std::isnan(p.population[1].metric));
  EXPECT_EQ(p.population_size, 3u);
  EXPECT_EQ(p.suggestion_count, 9u);
  EXPECT_EQ(back->completed[0].suggestion, s.completed[0].suggestion);
  EXPECT_EQ(back->completed[0].metric, 2.0);
  EXPECT_FALSE(back->pending[0].metric.has_value());
  EXPECT_EQ(back->scheduler.last_scheduled_ms, s.scheduler.last_scheduled_ms);
  EXPECT_EQ(back->resource.min_interval, std::optional<std::uint64_t>(250));
  EXPECT_EQ(back->objective, Objective::Maximize);
  EXPECT_EQ(back->next_trial_id, 5u);
}

TEST(Checkpoint, NanStrategyRatesReadBack) {
  // NaN rates pass the strategies' construction and are written as null; the
  // document must still restore, with the rates NaN again.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  PopulationState p = PopulationState::create(5, 3, nan, nan);
  p.population = {Observation{{{"lr", 0.25}}, 1.5}};
  BayesianState b;
  b.exploration = nan;
  for (const StrategyState& strategy : {StrategyState{p}, StrategyState{b}}) {
    SearchLoopState s;
    s.strategy = strategy;
    const std::string text = serialize_checkpoint(s);
    auto back = deserialize_checkpoint(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    // The texts can be compared exactly here: no suggestion has more than one parameter, so there
    // is no member order to vary.
    EXPECT_EQ(serialize_checkpoint(*back), text);
    if (const auto* q = std::get_if<PopulationState>(&back->strategy)) {
      EXPECT_TRUE(std::isnan(q->elite_fraction));
      EXPECT_TRUE(std::isnan(q->mutation_rate));
      EXPECT_EQ(q->population.size(), 1u);
    } else {
      // Only two alternatives go into the loop. If any other came back, std::get would throw and
      // fail the test.
      EXPECT_TRUE(std::isnan(std::get<BayesianState>(back->strategy).exploration));
    }
  }
}

// A minimal document with `tail` spliced in before the closing brace of the
// root and `strategy` as the strategy value.
std::string doc(const std::string& strategy, const std::string& tail = "", const std::string& sched = "null") {
  // The pieces are joined as raw text. A tail must therefore bring its own leading comma, and
  // sched can be a number too wide for any C++ integer literal. The objective is left out unless
  // the tail supplies it.
  return "{\"strategy\": " + strategy +
         ", \"completed\": [], \"pending\": [], \"scheduler\": {\"active_slots\": 0, \"last_scheduled_ms\": " + sched +
         "}, \"next_trial_id\": 0, \"draws_per_suggestion\": 1, \"resource\": {\"max_concurrent\": 1, "
         "\"min_interval\": null}" +
         tail + "}";
}

// The strategy is an object with a single member whose key names the alternative. Several refusal
// cases below change one detail of this form.
const std::string kRandom = "{\"Random\": {\"seed\": 1, \"suggestion_count\": 2}}";

TEST(Checkpoint, ReaderAcceptsTheAlternativeForms) {
  auto plain = deserialize_checkpoint(doc(kRandom));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  // A document without an objective is read as minimizing.
  EXPECT_EQ(plain->objective, Objective::Minimize);
  ASSERT_TRUE(deserialize_checkpoint(doc(kRandom, ", \"extra\": [1, {\"x\": null}]")).has_value());
  // This is 2^64, one more than an unsigned 64-bit integer can hold. The number tried next is
  // 2^128 - 1, the largest value of the field.
  auto wide = deserialize_checkpoint(doc(kRandom, "", "18446744073709551616"));
  ASSERT_TRUE(wide.has_value()) << wide.error();
  EXPECT_EQ(*wide->scheduler.last_scheduled_ms, static_cast<u128>(1) << 64);
  auto top = deserialize_checkpoint(doc(kRandom, "", "340282366920938463463374607431768211455"));
  ASSERT_TRUE(top.has_value()) << top.error();
  EXPECT_EQ(*top->scheduler.last_scheduled_ms, ~u128{0});
  // A record may also be an array of its members in writing order. Seven of the eight root
  // elements are given here, since the trailing objective may be missing in this form too.
  auto array = deserialize_checkpoint("[" + kRandom + ", [], [], [0, null], 0, 1, [1, null]]");
  ASSERT_TRUE(array.has_value()) << array.error();
  // The 15 characters replaced are exactly the text "completed": [], and the position found in the
  // second copy holds for the first because both calls build the same string. In the new trial the
  // tag may come after the value, be an object with a null member, or lead a two-element array.
  // The name "a" occurs twice, with 3 and then 4, and the later value is the one kept.
  auto values = deserialize_checkpoint(doc(kRandom).replace(doc(kRandom).find("\"completed\": []"), 15,
      "\"completed\": [{\"id\": 0, \"metric\": 1, \"suggestion\": {\"a\": {\"value\": 3, \"type\": \"Int\"}, "
      "\"b\": {\"type\": {\"Int\": null}, \"value\": 3}, \"c\": [\"Int\", 3], \"d\": {\"type\": \"Float\", "
      "\"value\": 3}, \"e\": [\"Categorical\", \"x\"], \"a\": [\"Int\", 4]}}]"));
  ASSERT_TRUE(values.has_value()) << values.error();
  const Suggestion& s = values->completed[0].suggestion;
  EXPECT_EQ(std::get<std::int64_t>(s.at("a")), 4);
  EXPECT_EQ(std::get<std::int64_t>(s.at("b")), 3);
  EXPECT_EQ(std::get<std::int64_t>(s.at("c")), 3);
  // The document has the integer 3 under the tag Float. The tag decides the type, so it must
  // arrive as a double, and std::get would throw on any other alternative.
  EXPECT_EQ(std::get<double>(s.at("d")), 3.0);
  EXPECT_EQ(std::get<std::string>(s.at("e")), "x");
  EXPECT_TRUE(deserialize_checkpoint(doc(kRandom) + " \n\t").has_value());
}

TEST(Checkpoint, ReaderRefusals) {
  const std::string trial_with = "\"completed\": [{\"id\": 0, \"metric\": 1, \"suggestion\": {\"a\": ";
  // Puts v in as the value of parameter "a" of one completed trial. trial_with leaves the list,
  // the trial and the suggestion open, and the text added after v closes them in reverse order.
  const auto with_value = [&](const std::string& v) {
    std::string d = doc(kRandom);
    return d.replace(d.find("\"completed\": []"), 15, trial_with + v + "}}]");
  };
  // Several rows sit just past a limit: 2^128 for the schedule time, and 9223372036854775808, one
  // above the largest signed 64-bit integer. The array rows separate two failures: three root
  // elements give an invalid length, while a ninth gives trailing characters. Minus zero is
  // refused for the unsigned fields although its value is zero.
  const struct {
    std::string text;
    std::string cause;
  } cases[] = {
      {doc(kRandom, ", \"objective\": null"), "invalid type: null"},
      {doc("\"Random\""), "invalid type: string \"Random\""},
      {doc("{\"random\": {\"seed\": 1, \"suggestion_count\": 2}}"),
       "unknown variant `random`, expected one of `Bayesian`, `Population`, `Random`"},
      {doc("{\"Random\": {\"seed\": 1, \"suggestion_count\": 2}, \"Bayesian\": {}}"), "invalid type: map"},
      {doc("{\"Random\": {\"seed\": 1}}"), "missing field `suggestion_count`"},
      {doc("{\"Random\": {\"seed\": 1, \"seed\": 2, \"suggestion_count\": 2}}"), "duplicate field `seed`"},
      {doc("{\"Random\": {\"seed\": -1, \"suggestion_count\": 2}}"), "invalid value: integer `-1`, expected u64"},
      {doc("{\"Random\": {\"seed\": 1.0, \"suggestion_count\": 2}}"), "invalid type: floating point `1.0`"},
      {doc("{\"Random\": {\"seed\": -0, \"suggestion_count\": 2}}"), "invalid type: integer `-0`, expected u64"},
      {doc("{\"Random\": {\"seed\": 1, \"suggestion_count\": -0}}"), "invalid type: integer `-0`, expected u64"},
      {doc(kRandom, "", "-0"), "number out of range"},
      {doc(kRandom, "", "-5"), "number out of range"},
      {doc(kRandom, "", "340282366920938463463374607431768211456"), "number out of range"},
      {doc(kRandom, "", "340282366920938463463374607431768211455") + "x", "at line 1"},
      {doc(kRandom, ", \"objective\": \"max\""), "unknown variant `max`, expected one of `minimize`, `maximize`"},
      {"[" + kRandom + ", [], [], [0, null], 0, 1, [1, null], \"minimize\", 5]", "trailing characters"},
      {"[" + kRandom + ", [], []]", "invalid length 3, expected struct SearchLoopState with 8 elements"},
      {with_value("{\"value\": 3.0, \"type\": \"Int\"}"), "invalid type: floating point `3.0`, expected i64"},
      {with_value("{\"type\": \"Int\", \"value\": 9223372036854775808}"), "invalid value: integer"},
      {with_value("{\"type\": \"Float\"}"), "missing field `value`"},
      {with_value("[\"Int\"]"), "invalid length 1"},
      {with_value("[\"Int\", 1, 2]"), "trailing characters"},
      {with_value("{\"type\": \"Bool\", \"value\": 1}"), "unknown variant `Bool`, expected one of `Float`, `Int`, `Categorical`"},
      {doc(kRandom) + " x", "at line 1"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_checkpoint(c.text);
    // An accepted document ends the test here, because the checks below need an error to read.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.cause), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

TEST(Checkpoint, NestingLimit) {
  // Skipped members may nest deeper than records may.
  std::string deep = std::string(500, '[') + std::string(500, ']');
  // The 500 nested arrays stand under a name the reader does not know, so it has to pass over them
  // without building a record.
  EXPECT_TRUE(deserialize_checkpoint(doc(kRandom, ", \"skip\": " + deep)).has_value());
}

}  // namespace
