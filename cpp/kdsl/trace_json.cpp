/*
 * Builds nlohmann JSON trees from evaluation traces. kdsl_trace_to_json walks the events in order,
 * a visitor gives each event its tagged shape, and the values inside go through a recursive
 * conversion. The functions keep no state between calls and return trees that own their data.
 */
#include "kdsl/trace_json.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace qn::kdsl {

namespace {

// Puts null in the tree itself, so code that inspects the tree sees the same thing as a reader of
// the dumped text.
nlohmann::json float_or_null(double x) {
  if (!std::isfinite(x)) return nullptr;
  return x;
}

nlohmann::json tagged(const char* name, nlohmann::json fields) {
  nlohmann::json out = nlohmann::json::object();
  out[name] = std::move(fields);
  return out;
}

}  // namespace

// Recurses once per list level; lists built through detail::make_list stop at 256 levels, which
// bounds the stack used here.
nlohmann::json kdsl_value_to_json(const KdslValue& v) {
  if (v.is_bool()) return v.as_bool();
  if (v.is_number()) return float_or_null(v.as_number());
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& item : v.items()) arr.push_back(kdsl_value_to_json(item));
  return arr;
}

nlohmann::json kdsl_trace_event_to_json(const KdslTraceEvent& ev) {
  struct Visitor {
    nlohmann::json operator()(const TraceAssign& e) const {
      return tagged("Assign", {{"field", e.field}, {"value", kdsl_value_to_json(e.value)}});
    }
    nlohmann::json operator()(const TraceSoft& e) const {
      // An absent value or weight is written as null, not left out, so the four keys are present
      // in each Soft event. A non-finite weight also ends up as null.
      return tagged("Soft", {{"applied", e.applied},
                             {"field", e.field},
                             {"value", e.value ? kdsl_value_to_json(*e.value) : nlohmann::json(nullptr)},
                             {"weight", e.weight ? float_or_null(static_cast<double>(*e.weight)) : nullptr}});
    }
    nlohmann::json operator()(const TraceLet& e) const {
      return tagged("Let", {{"name", e.name}, {"value", kdsl_value_to_json(e.value)}});
    }
    nlohmann::json operator()(const TraceSet& e) const {
      return tagged("Set", {{"name", e.name}, {"value", kdsl_value_to_json(e.value)}});
    }
    nlohmann::json operator()(const TraceIf& e) const { return tagged("If", {{"condition", e.condition}}); }
    nlohmann::json operator()(const TraceWhile& e) const { return tagged("While", {{"iterations", e.iterations}}); }
    nlohmann::json operator()(const TraceFor& e) const {
      return tagged("For", {{"end", e.end},
                            {"inclusive", e.inclusive},
                            {"iterations", e.iterations},
                            {"start", e.start},
                            {"var", e.var}});
    }
    nlohmann::json operator()(const TraceBreak&) const { return "Break"; }
    nlohmann::json operator()(const TraceContinue&) const { return "Continue"; }
  };
  // std::visit needs an overload for each alternative, so a new event type fails to compile until
  // Visitor handles it.
  return std::visit(Visitor{}, ev);
}

nlohmann::json kdsl_trace_to_json(const KdslTrace& trace) {
  nlohmann::json events = nlohmann::json::array();
  for (const auto& ev : trace.events) events.push_back(kdsl_trace_event_to_json(ev));
  nlohmann::json out = nlohmann::json::object();
  out["dropped_events"] = trace.dropped_events;
  out["events"] = std::move(events);
  out["max_events"] = static_cast<std::uint64_t>(trace.max_events);
  return out;
}

}  // namespace qn::kdsl
