// Hyper-parameter search: a space of named Float, Int and Categorical
// parameters, three strategies (random sampling, explore/exploit around the
// best observation, a population of elites with mutation), a resource
// scheduler that limits open trials and their spacing, and the loop that
// proposes trials and takes their metrics back.
//
// Every suggestion re-creates the strategy's generator from its seed and seeks
// it past (parameters x suggestion_count) 64-bit draws, so a loop restored
// from its state continues the same stream. A loop is a plain value used by one
// caller at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace qn::hpo {

using u128 = unsigned __int128;

struct FloatSpec {
  std::string name;
  double low = 0.0, high = 0.0;
};
struct IntSpec {
  std::string name;
  std::int64_t low = 0, high = 0;
};
struct CategoricalSpec {
  std::string name;
  std::vector<std::string> choices;  // non-empty
};
using ParamSpec = std::variant<FloatSpec, IntSpec, CategoricalSpec>;
const std::string& spec_name(const ParamSpec& spec);

// Float, Int or Categorical, in this index order.
using ParamValue = std::variant<double, std::int64_t, std::string>;
using Suggestion = std::unordered_map<std::string, ParamValue>;

struct Observation {
  Suggestion suggestion;
  double metric = 0.0;
};

struct RandomState {
  std::uint64_t seed = 0;
  std::uint64_t suggestion_count = 0;
};
struct BayesianState {
  std::vector<Observation> observations;  // best first
  std::uint64_t seed = 0;
  std::uint64_t suggestion_count = 0;
  double exploration = 0.25;
};
struct PopulationState {
  std::vector<Observation> population;  // best first
  std::uint64_t seed = 0;
  std::uint64_t suggestion_count = 0;
  std::uint64_t population_size = 16;
  double elite_fraction = 0.25;
  double mutation_rate = 0.3;

  // population_size at least 2, elite_fraction clamped into [0.05, 0.5],
  // mutation_rate into [0.01, 1.0]; an empty population.
  static PopulationState create(std::uint64_t seed, std::uint64_t population_size, double elite_fraction,
                                double mutation_rate);
};
// The population size the strategy works with: the stored size raised to 2,
// as `create` raises it. A restored state keeps its stored value (a checkpoint
// carries it unchanged) and behaves as a created one.
std::uint64_t effective_population_size(const PopulationState& state);

using StrategyState = std::variant<BayesianState, PopulationState, RandomState>;

struct TrialRecord {
  std::uint64_t id = 0;
  Suggestion suggestion;
  std::optional<double> metric;
};

struct ResourceConfig {
  std::uint64_t max_concurrent = 1;
  std::optional<std::uint64_t> min_interval;  // milliseconds
};
struct SchedulerState {
  std::uint64_t active_slots = 0;
  std::optional<u128> last_scheduled_ms;
};

enum class Objective : std::uint8_t { Maximize, Minimize };

class SearchError {
 public:
  enum class Kind : std::uint8_t { NoAvailableSlots, UnknownTrial, EmptySearchSpace, InvalidBounds, CounterExhausted };
  static SearchError no_available_slots() { return {Kind::NoAvailableSlots, 0, {}}; }
  static SearchError unknown_trial(std::uint64_t id) { return {Kind::UnknownTrial, id, {}}; }
  static SearchError empty_search_space() { return {Kind::EmptySearchSpace, 0, {}}; }
  static SearchError invalid_bounds(std::string name) { return {Kind::InvalidBounds, 0, std::move(name)}; }
  // A counter at the largest u64 (`next_trial_id`), which one more
  // suggestion would wrap to 0.
  static SearchError counter_exhausted(std::string name) { return {Kind::CounterExhausted, 0, std::move(name)}; }
  Kind kind() const { return kind_; }
  std::uint64_t trial() const { return trial_; }
  // "no available resource slots", "unknown trial id {}", "search space must
  // have at least one parameter", "parameter '{}' has invalid bounds",
  // "{} cannot advance past 18446744073709551615".
  std::string message() const;

 private:
  SearchError(Kind k, std::uint64_t t, std::string n) : kind_(k), trial_(t), name_(std::move(n)) {}
  Kind kind_;
  std::uint64_t trial_;
  std::string name_;
};

template <class T>
using SearchResult = std::expected<T, SearchError>;

// Checks every parameter: low <= high and finite Float bounds, non-empty
// choices; the first faulty parameter's InvalidBounds.
SearchResult<void> validate_space(const std::vector<ParamSpec>& space);

// One suggestion of the strategy over the space (the generator positioned
// first, suggestion_count raised by 1 afterwards). A suggestion_count at the
// largest u64 is refused (CounterExhausted) before anything changes.
SearchResult<Suggestion> next_suggestion(StrategyState& strategy, const std::vector<ParamSpec>& space);

// The search's complete state, as a checkpoint holds it.
struct SearchLoopState {
  StrategyState strategy;
  std::vector<TrialRecord> completed;  // completion order
  std::vector<TrialRecord> pending;    // suggestion order
  SchedulerState scheduler;
  std::uint64_t next_trial_id = 0;
  std::uint64_t draws_per_suggestion = 0;
  ResourceConfig resource;
  Objective objective = Objective::Minimize;
};

// What the loop reports; every hook runs synchronously inside the operation
// that triggers it. The default does nothing.
class TrialTracker {
 public:
  virtual ~TrialTracker() = default;
  virtual void on_trial_start(const TrialRecord&) {}
  virtual void on_trial_end(const TrialRecord&, double /*metric*/) {}
  virtual void on_checkpoint(const SearchLoopState&) {}
};

// Milliseconds since the Unix epoch (0 before it).
u128 wall_clock_ms();

class SearchLoop {
 public:
  // EmptySearchSpace for a space without parameters; InvalidBounds for a
  // parameter that cannot be sampled.
  static SearchResult<SearchLoop> create(std::vector<ParamSpec> space, StrategyState strategy,
                                         ResourceConfig resource, Objective objective, TrialTracker* tracker);
  // Everything but the space and the tracker from the state, unchecked.
  static SearchLoop from_state(std::vector<ParamSpec> space, SearchLoopState state, TrialTracker* tracker);

  // Admission, then the strategy's suggestion; on any failure nothing changes.
  // A next_trial_id at the largest u64 is refused (CounterExhausted): the id
  // after it would wrap to 0 and repeat one already handed out.
  // `now_ms` is the wall clock (a parameter so that tests fix it).
  SearchResult<TrialRecord> suggest(u128 now_ms);
  SearchResult<TrialRecord> suggest() { return suggest(wall_clock_ms()); }
  SearchResult<void> observe(std::uint64_t trial_id, double metric);
  // A copy of the state; the tracker's checkpoint hook sees it first.
  SearchLoopState state();
  const SearchLoopState& snapshot() const { return state_; }
  const std::vector<ParamSpec>& space() const { return space_; }
  // The first completed trial with the best finite metric (later ones only
  // when strictly better); none without a finite metric.
  std::optional<TrialRecord> best_trial() const;

 private:
  SearchLoop(std::vector<ParamSpec> space, SearchLoopState state, TrialTracker* tracker)
      : space_(std::move(space)), state_(std::move(state)), tracker_(tracker) {}
  std::vector<ParamSpec> space_;
  SearchLoopState state_;
  TrialTracker* tracker_;  // not owned; may be null
};

// Stable best-first order of observations under the float total order with
// NaN metrics after every number in both directions.
void sort_best_first(std::vector<Observation>& observations, Objective objective);

}  // namespace qn::hpo
