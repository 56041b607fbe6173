#include "kits/hpo/checkpoint.h"

#include "util/json_writer.h"

namespace qn::hpo {

namespace {

using util::JsonPrettyWriter;

void write_value(JsonPrettyWriter& w, const ParamValue& v) {
  w.begin_object();
  w.key("type");
  if (const auto* d = std::get_if<double>(&v)) {
    w.string("Float");
    w.key("value");
    w.f64(*d);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    w.string("Int");
    w.key("value");
    w.i64(*i);
  } else {
    w.string("Categorical");
    w.key("value");
    w.string(std::get<std::string>(v));
  }
  w.end_object();
}

void write_suggestion(JsonPrettyWriter& w, const Suggestion& s) {
  w.begin_object();
  for (const auto& [name, value] : s) {
    w.key(name);
    write_value(w, value);
  }
  w.end_object();
}

void write_observations(JsonPrettyWriter& w, const char* name, const std::vector<Observation>& obs) {
  w.key(name);
  w.begin_array();
  for (const Observation& o : obs) {
    w.begin_object();
    w.key("suggestion");
    write_suggestion(w, o.suggestion);
    w.key("metric");
    w.f64(o.metric);
    w.end_object();
  }
  w.end_array();
}

void write_trials(JsonPrettyWriter& w, const char* name, const std::vector<TrialRecord>& trials) {
  w.key(name);
  w.begin_array();
  for (const TrialRecord& t : trials) {
    w.begin_object();
    w.key("id");
    w.u64(t.id);
    w.key("suggestion");
    write_suggestion(w, t.suggestion);
    w.key("metric");
    if (t.metric) w.f64(*t.metric);
    else w.null();
    w.end_object();
  }
  w.end_array();
}

void write_strategy(JsonPrettyWriter& w, const StrategyState& st) {
  w.begin_object();
  if (const auto* b = std::get_if<BayesianState>(&st)) {
    w.key("Bayesian");
    w.begin_object();
    w.key("seed");
    w.u64(b->seed);
    w.key("suggestion_count");
    w.u64(b->suggestion_count);
    write_observations(w, "observations", b->observations);
    w.key("exploration");
    w.f64(b->exploration);
    w.end_object();
  } else if (const auto* p = std::get_if<PopulationState>(&st)) {
    w.key("Population");
    w.begin_object();
    w.key("seed");
    w.u64(p->seed);
    w.key("suggestion_count");
    w.u64(p->suggestion_count);
    write_observations(w, "population", p->population);
    w.key("population_size");
    w.u64(p->population_size);
    w.key("elite_fraction");
    w.f64(p->elite_fraction);
    w.key("mutation_rate");
    w.f64(p->mutation_rate);
    w.end_object();
  } else {
    const auto& r = std::get<RandomState>(st);
    w.key("Random");
    w.begin_object();
    w.key("seed");
    w.u64(r.seed);
    w.key("suggestion_count");
    w.u64(r.suggestion_count);
    w.end_object();
  }
  w.end_object();
}

}  // namespace

std::string serialize_checkpoint(const SearchLoopState& s) {
  JsonPrettyWriter w;
  w.begin_object();
  w.key("strategy");
  write_strategy(w, s.strategy);
  write_trials(w, "completed", s.completed);
  write_trials(w, "pending", s.pending);
  w.key("scheduler");
  w.begin_object();
  w.key("active_slots");
  w.u64(s.scheduler.active_slots);
  w.key("last_scheduled_ms");
  if (s.scheduler.last_scheduled_ms) w.u128(*s.scheduler.last_scheduled_ms);
  else w.null();
  w.end_object();
  w.key("next_trial_id");
  w.u64(s.next_trial_id);
  w.key("draws_per_suggestion");
  w.u64(s.draws_per_suggestion);
  w.key("resource");
  w.begin_object();
  w.key("max_concurrent");
  w.u64(s.resource.max_concurrent);
  w.key("min_interval");
  if (s.resource.min_interval) w.u64(*s.resource.min_interval);
  else w.null();
  w.end_object();
  w.key("objective");
  w.string(s.objective == Objective::Maximize ? "maximize" : "minimize");
  w.end_object();
  return w.take();
}

}  // namespace qn::hpo
