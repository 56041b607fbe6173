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
  enum class Kind : std::uint8_t { NoAvailableSlots, UnknownTrial, EmptySearchSpace, InvalidBounds };
  static SearchError no_available_slots() { return {Kind::NoAvailableSlots, 0, {}}; }
  static SearchError unknown_trial(std::uint64_t id) { return {Kind::UnknownTrial, id, {}}; }
  static SearchError empty_search_space() { return {Kind::EmptySearchSpace, 0, {}}; }
  static SearchError invalid_bounds(std::string name) { return {Kind::InvalidBounds, 0, std::move(name)}; }
  Kind kind() const { return kind_; }
  std::uint64_t trial() const { return trial_; }
  // "no available resource slots", "unknown trial id {}", "search space must
  // have at least one parameter", "parameter '{}' has invalid bounds".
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
// first, suggestion_count raised by 1 afterwards).
SearchResult<Suggestion> next_suggestion(StrategyState& strategy, const std::vector<ParamSpec>& space);

}  // namespace qn::hpo
