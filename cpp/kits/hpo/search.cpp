#include "kits/hpo/search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "util/rng.h"

namespace qn::hpo {

namespace {

using i128 = __int128;
using util::ChaCha12Rng;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

std::int64_t saturate_i64(i128 v) {
  // Sums of two i64 values; every caller stays inside i128.
  if (v > kI64Max) return kI64Max;
  if (v < kI64Min) return kI64Min;
  return static_cast<std::int64_t>(v);
}

// A double converted to i64 with saturation; NaN becomes 0.
std::int64_t saturate_f64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return kI64Max;
  if (v < -9223372036854775808.0) return kI64Min;
  return static_cast<std::int64_t>(v);
}

std::uint64_t saturate_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

double unit(ChaCha12Rng& rng) { return static_cast<double>(rng.next_u64() >> 11) * 0x1p-53; }

// An index below n (n >= 1) by the widening-multiply method.
std::uint64_t index_below(ChaCha12Rng& rng, std::uint64_t n) {
  const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
  while (true) {
    const unsigned __int128 p = static_cast<unsigned __int128>(rng.next_u64()) * n;
    if (static_cast<std::uint64_t>(p) <= zone) return static_cast<std::uint64_t>(p >> 64);
  }
}

// An index below a count of up to 2^64 values (2^64 meaning every u64).
u128 index_below_wide(ChaCha12Rng& rng, u128 n) {
  if (n > std::numeric_limits<std::uint64_t>::max()) return rng.next_u64();
  return index_below(rng, static_cast<std::uint64_t>(n));
}

// Re-seeds the strategy's generator and seeks past space length x count draws.
ChaCha12Rng positioned(std::uint64_t seed, std::uint64_t count, std::size_t space_length) {
  ChaCha12Rng rng = ChaCha12Rng::from_u64(seed);
  rng.seek_words(static_cast<u128>(space_length) * count * 2);
  return rng;
}

// The point u of the way from low to high, u in [0, 1). Finite bounds of
// opposite signs may lie more than the largest double apart: the span then
// overflows (giving inf, or NaN at u = 0) and the two bounds are weighted
// separately instead, which keeps the point finite and inside the range.
double float_draw(const FloatSpec& f, double u) {
  const double span = f.high - f.low;
  if (std::isfinite(span)) return u * span + f.low;
  return std::clamp(u * f.high + (1.0 - u) * f.low, f.low, f.high);
}

// The mutation step z * |high - low| * factor; for a span that overflows it is
// formed from the scaled bounds (a NaN step would pass the clamp to the range).
double float_step(double z, const FloatSpec& f, double factor) {
  const double span = std::fabs(f.high - f.low);
  if (std::isfinite(span)) return z * span * factor;
  return z * std::fabs(f.high * factor - f.low * factor);
}

Suggestion random_sample(ChaCha12Rng& rng, const std::vector<ParamSpec>& space) {
  Suggestion out;
  for (const ParamSpec& spec : space) {
    const double u = unit(rng);
    if (const auto* f = std::get_if<FloatSpec>(&spec)) {
      out[f->name] = float_draw(*f, u);
    } else if (const auto* i = std::get_if<IntSpec>(&spec)) {
      const i128 count = static_cast<i128>(i->high) - i->low + 1;
      // The offset is a whole number in [0, count], at most 2^64: it is added
      // to low as an integer. A double sum would round a low beyond 2^53 to
      // its neighbours' spacing, so values of such a range could never be drawn.
      const double offset = std::floor(static_cast<double>(count) * u);
      const std::int64_t v = saturate_i64(static_cast<i128>(i->low) + static_cast<i128>(offset));
      out[i->name] = std::clamp(v, i->low, i->high);
    } else {
      const auto& c = std::get<CategoricalSpec>(spec);
      const std::size_t n = c.choices.size();
      const std::size_t k = std::min(static_cast<std::size_t>(std::floor(static_cast<double>(n) * u)), n - 1);
      out[c.name] = c.choices[k];
    }
  }
  return out;
}

i128 int_span(const IntSpec& s) {
  const i128 span = static_cast<i128>(s.high) - s.low;
  return span >= 2 ? span : 1;
}

void project(Suggestion& sug, const std::vector<ParamSpec>& space) {
  for (const ParamSpec& spec : space) {
    auto it = sug.find(spec_name(spec));
    if (it == sug.end()) continue;
    ParamValue& v = it->second;
    if (const auto* f = std::get_if<FloatSpec>(&spec)) {
      if (auto* d = std::get_if<double>(&v)) *d = std::clamp(*d, f->low, f->high);
      else if (auto* n = std::get_if<std::int64_t>(&v)) v = std::clamp(static_cast<double>(*n), f->low, f->high);
    } else if (const auto* i = std::get_if<IntSpec>(&spec)) {
      if (auto* n = std::get_if<std::int64_t>(&v)) *n = std::clamp(*n, i->low, i->high);
      else if (auto* d = std::get_if<double>(&v)) v = std::clamp(saturate_f64(std::round(*d)), i->low, i->high);
    } else {
      const auto& c = std::get<CategoricalSpec>(spec);
      if (auto* s = std::get_if<std::string>(&v)) {
        if (std::find(c.choices.begin(), c.choices.end(), *s) == c.choices.end()) *s = c.choices.front();
      }
    }
  }
}

Suggestion bayesian(BayesianState& st, const std::vector<ParamSpec>& space) {
  ChaCha12Rng rng = positioned(st.seed, st.suggestion_count, space.size());
  Suggestion sample = random_sample(rng, space);
  if (st.observations.empty()) return sample;
  if (st.exploration > unit(rng)) return sample;
  Suggestion out = st.observations.front().suggestion;
  for (const ParamSpec& spec : space) {
    auto it = out.find(spec_name(spec));
    if (it == out.end()) continue;
    ParamValue& v = it->second;
    if (const auto* c = std::get_if<CategoricalSpec>(&spec)) {
      if (!std::holds_alternative<std::string>(v)) continue;
      const std::uint64_t k = index_below(rng, c->choices.size());
      if (unit(rng) < 0.25) v = c->choices[k];
    } else if (const auto* i = std::get_if<IntSpec>(&spec)) {
      auto* n = std::get_if<std::int64_t>(&v);
      if (!n) continue;
      const double z = rng.standard_normal();
      const std::int64_t delta = saturate_f64(std::round(z * static_cast<double>(int_span(*i)) * 0.25));
      *n = std::clamp(saturate_i64(static_cast<i128>(*n) + delta), i->low, i->high);
    } else {
      const auto& f = std::get<FloatSpec>(spec);
      auto* d = std::get_if<double>(&v);
      if (!d) continue;
      const double z = rng.standard_normal();
      *d = std::clamp(*d + float_step(z, f, 0.1), f.low, f.high);
    }
  }
  project(out, space);
  return out;
}

Suggestion population(PopulationState& st, const std::vector<ParamSpec>& space) {
  ChaCha12Rng rng = positioned(st.seed, st.suggestion_count, space.size());
  const std::uint64_t size = effective_population_size(st);
  if (st.population.size() < size) return random_sample(rng, space);
  // size >= 2 and the population holds at least that many, so k >= 1.
  const std::uint64_t elites =
      std::max<std::uint64_t>(saturate_u64(std::ceil(static_cast<double>(size) * st.elite_fraction)), 1);
  const std::uint64_t k = std::min<std::uint64_t>(st.population.size(), elites);
  Suggestion out = st.population[index_below(rng, k)].suggestion;
  for (const ParamSpec& spec : space) {
    if (unit(rng) > st.mutation_rate) continue;
    auto it = out.find(spec_name(spec));
    if (it == out.end()) continue;
    ParamValue& v = it->second;
    if (const auto* c = std::get_if<CategoricalSpec>(&spec)) {
      if (std::holds_alternative<std::string>(v)) v = c->choices[index_below(rng, c->choices.size())];
    } else if (const auto* i = std::get_if<IntSpec>(&spec)) {
      auto* n = std::get_if<std::int64_t>(&v);
      if (!n) continue;
      const double f_real = std::ceil(static_cast<double>(int_span(*i)) * 0.2);
      const u128 f = saturate_u64(f_real);
      const i128 delta = static_cast<i128>(index_below_wide(rng, 2 * f + 1)) - static_cast<i128>(f);
      *n = std::clamp(saturate_i64(static_cast<i128>(*n) + delta), i->low, i->high);
    } else {
      const auto& fs = std::get<FloatSpec>(spec);
      auto* d = std::get_if<double>(&v);
      if (!d) continue;
      const double z = rng.standard_normal();
      *d = std::clamp(*d + float_step(z, fs, 0.2), fs.low, fs.high);
    }
  }
  project(out, space);
  return out;
}

}  // namespace

const std::string& spec_name(const ParamSpec& spec) {
  return std::visit([](const auto& s) -> const std::string& { return s.name; }, spec);
}

std::uint64_t effective_population_size(const PopulationState& state) {
  return std::max<std::uint64_t>(state.population_size, 2);
}

PopulationState PopulationState::create(std::uint64_t seed, std::uint64_t population_size, double elite_fraction,
                                        double mutation_rate) {
  PopulationState st;
  st.seed = seed;
  st.population_size = std::max<std::uint64_t>(population_size, 2);
  st.elite_fraction = std::clamp(elite_fraction, 0.05, 0.5);
  st.mutation_rate = std::clamp(mutation_rate, 0.01, 1.0);
  return st;
}

std::string SearchError::message() const {
  switch (kind_) {
    case Kind::NoAvailableSlots: return "no available resource slots";
    case Kind::UnknownTrial: return fmt::format("unknown trial id {}", trial_);
    case Kind::EmptySearchSpace: return "search space must have at least one parameter";
    case Kind::InvalidBounds: return fmt::format("parameter '{}' has invalid bounds", name_);
    case Kind::CounterExhausted:
      return fmt::format("{} cannot advance past {}", name_, std::numeric_limits<std::uint64_t>::max());
  }
  return {};
}

SearchResult<void> validate_space(const std::vector<ParamSpec>& space) {
  for (const ParamSpec& spec : space) {
    bool ok = true;
    if (const auto* f = std::get_if<FloatSpec>(&spec)) {
      ok = std::isfinite(f->low) && std::isfinite(f->high) && f->low <= f->high;
    } else if (const auto* i = std::get_if<IntSpec>(&spec)) {
      ok = i->low <= i->high;
    } else {
      ok = !std::get<CategoricalSpec>(spec).choices.empty();
    }
    if (!ok) return std::unexpected(SearchError::invalid_bounds(spec_name(spec)));
  }
  return {};
}

SearchResult<Suggestion> next_suggestion(StrategyState& strategy, const std::vector<ParamSpec>& space) {
  // A space that cannot be sampled (from a checkpoint, which is not checked)
  // is refused before the generator moves.
  if (auto ok = validate_space(space); !ok) return std::unexpected(ok.error());
  std::uint64_t& count = std::visit([](auto& s) -> std::uint64_t& { return s.suggestion_count; }, strategy);
  // A count at the largest u64 cannot be raised: it would wrap to 0, and the
  // stream would start again and repeat the first suggestions.
  if (count == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(SearchError::counter_exhausted("suggestion_count"));
  Suggestion out;
  if (auto* b = std::get_if<BayesianState>(&strategy)) {
    out = bayesian(*b, space);
  } else if (auto* p = std::get_if<PopulationState>(&strategy)) {
    out = population(*p, space);
  } else {
    auto& r = std::get<RandomState>(strategy);
    ChaCha12Rng rng = positioned(r.seed, r.suggestion_count, space.size());
    out = random_sample(rng, space);
  }
  count += 1;
  return out;
}

u128 wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<u128>(ms) : 0;
}

namespace {

// "a is better than b": the float order for the objective, NaN after every number.
auto better_for(Objective objective) {
  const bool maximize = objective == Objective::Maximize;
  return [maximize](const Observation& a, const Observation& b) {
    const bool an = std::isnan(a.metric), bn = std::isnan(b.metric);
    if (an || bn) return !an && bn;
    return maximize ? a.metric > b.metric : a.metric < b.metric;
  };
}

// The list as sort_best_first leaves it with `obs` appended. A list already in
// that order (every list the loop kept) takes `obs` after its last entry that
// is not worse, which is where the stable sort puts it, without being sorted
// again: sorting it whole made each observation cost as much as the list.
void add_best_first(std::vector<Observation>& observations, Observation obs, Objective objective) {
  const auto better = better_for(objective);
  if (std::is_sorted(observations.begin(), observations.end(), better)) {
    const auto at = std::upper_bound(observations.begin(), observations.end(), obs, better);
    observations.insert(at, std::move(obs));
    return;
  }
  observations.push_back(std::move(obs));
  sort_best_first(observations, objective);
}

}  // namespace

void sort_best_first(std::vector<Observation>& observations, Objective objective) {
  std::stable_sort(observations.begin(), observations.end(), better_for(objective));
}

SearchResult<SearchLoop> SearchLoop::create(std::vector<ParamSpec> space, StrategyState strategy,
                                            ResourceConfig resource, Objective objective, TrialTracker* tracker) {
  if (space.empty()) return std::unexpected(SearchError::empty_search_space());
  if (auto ok = validate_space(space); !ok) return std::unexpected(ok.error());
  SearchLoopState st;
  st.strategy = std::move(strategy);
  st.resource = resource;
  st.objective = objective;
  st.draws_per_suggestion = space.size();
  return SearchLoop(std::move(space), std::move(st), tracker);
}

SearchLoop SearchLoop::from_state(std::vector<ParamSpec> space, SearchLoopState state, TrialTracker* tracker) {
  return SearchLoop(std::move(space), std::move(state), tracker);
}

SearchResult<TrialRecord> SearchLoop::suggest(u128 now_ms) {
  SchedulerState& sched = state_.scheduler;
  if (sched.active_slots >= state_.resource.max_concurrent) {
    return std::unexpected(SearchError::no_available_slots());
  }
  if (state_.resource.min_interval && sched.last_scheduled_ms) {
    // 128-bit sum: a last start near the top of the range saturates.
    const u128 last = *sched.last_scheduled_ms;
    const u128 gap = *state_.resource.min_interval;
    const u128 earliest = last + gap < last ? ~u128{0} : last + gap;
    if (now_ms < earliest) return std::unexpected(SearchError::no_available_slots());
  }
  if (state_.next_trial_id == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(SearchError::counter_exhausted("next_trial_id"));
  // In place: next_suggestion changes the strategy only by raising its count
  // once the suggestion is made, and a working copy would copy every stored
  // observation on each suggestion.
  auto sug = next_suggestion(state_.strategy, space_);
  if (!sug) return std::unexpected(sug.error());
  sched.active_slots += 1;
  sched.last_scheduled_ms = now_ms;
  TrialRecord rec{state_.next_trial_id, std::move(*sug), std::nullopt};
  state_.next_trial_id += 1;
  state_.pending.push_back(rec);
  if (tracker_) tracker_->on_trial_start(rec);
  return rec;
}

SearchResult<void> SearchLoop::observe(std::uint64_t trial_id, double metric) {
  auto it = std::find_if(state_.pending.begin(), state_.pending.end(),
                         [&](const TrialRecord& t) { return t.id == trial_id; });
  if (it == state_.pending.end()) return std::unexpected(SearchError::unknown_trial(trial_id));
  TrialRecord rec = std::move(*it);
  state_.pending.erase(it);
  if (state_.scheduler.active_slots > 0) state_.scheduler.active_slots -= 1;
  Observation obs{rec.suggestion, metric};
  if (auto* b = std::get_if<BayesianState>(&state_.strategy)) {
    add_best_first(b->observations, std::move(obs), state_.objective);
  } else if (auto* p = std::get_if<PopulationState>(&state_.strategy)) {
    add_best_first(p->population, std::move(obs), state_.objective);
    const std::uint64_t size = effective_population_size(*p);
    if (p->population.size() > size) p->population.resize(size);
  }
  rec.metric = metric;
  state_.completed.push_back(rec);
  if (tracker_) tracker_->on_trial_end(state_.completed.back(), metric);
  return {};
}

SearchLoopState SearchLoop::state() {
  if (tracker_) tracker_->on_checkpoint(state_);
  return state_;
}

std::optional<TrialRecord> SearchLoop::best_trial() const {
  const bool maximize = state_.objective == Objective::Maximize;
  const TrialRecord* best = nullptr;
  for (const TrialRecord& t : state_.completed) {
    if (!t.metric || !std::isfinite(*t.metric)) continue;
    if (!best || (maximize ? *t.metric > *best->metric : *t.metric < *best->metric)) best = &t;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace qn::hpo
