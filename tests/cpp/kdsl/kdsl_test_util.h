// Small renderers that let the VellixK tests compare whole results as text.
#pragma once

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "kdsl/eval.h"
#include "kdsl/lexer.h"

namespace qn::kdsl::testing {

// Shortest round-trip text of a number ("3", "0.5", "-0", "inf", "nan").
template <class F>
std::string num(F x) {
  // Caught first because to_chars may write the sign of a NaN, and that sign depends on how the
  // NaN arose.
  if (std::isnan(x)) return "nan";
  // The shortest form of a double needs at most 24 characters, as in -1.7976931348623157e+308.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, res.ptr);
}

// Bools print as words, so a test can tell true from 1. Nested lists recurse, and an empty list
// gives [].
inline std::string show(const KdslValue& v) {
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (v.is_number()) return num(v.as_number());
  std::string out = "[";
  bool first = true;
  for (const auto& item : v.items()) {
    if (!first) out += ", ";
    first = false;
    out += show(item);
  }
  return out + "]";
}

inline std::string show(const VellixKError& e) {
  return (is_fault(e) ? "fault: " : "error: ") + describe(e);
}

// "field=value ..." for every set hard hint (in HintSet field order), then
// "soft=[word:value@weight, ...]" when there are soft hints.
inline std::string show(const HintSet& h) {
  std::string out;
  // Relies on the targets being numbered from 0 without gaps and on Segments being the last.
  for (int t = 0; t <= static_cast<int>(HintTarget::Segments); ++t) {
    const auto target = static_cast<HintTarget>(t);
    // Tests for presence and not for zero, so a hint set to 0 still prints, as in workgroup=0.
    if (auto v = h.hard(target)) {
      if (!out.empty()) out += ' ';
      out += std::string(hint_field_name(target)) + "=" + std::to_string(*v);
    }
  }
  if (!h.soft.empty()) {
    if (!out.empty()) out += ' ';
    out += "soft=[";
    for (std::size_t i = 0; i < h.soft.size(); ++i) {
      if (i) out += ", ";
      out += std::string(hint_target_word(h.soft[i].target)) + ":" + std::to_string(h.soft[i].value) + "@" + num(h.soft[i].weight);
    }
    out += "]";
  }
  return out;
}

inline std::string show(const KdslTraceEvent& ev) {
  // std::visit needs an overload for each event type, so a new type will not compile until it is
  // handled here.
  struct V {
    std::string operator()(const TraceAssign& e) const { return "Assign " + e.field + "=" + show(e.value); }
    std::string operator()(const TraceSoft& e) const {
      // A skipped hint need not carry a value or weight, so this return must come before they are
      // dereferenced.
      if (!e.applied) return "Soft " + e.field + " skipped";
      return "Soft " + e.field + "=" + show(*e.value) + "@" + num(*e.weight);
    }
    std::string operator()(const TraceLet& e) const { return "Let " + e.name + "=" + show(e.value); }
    std::string operator()(const TraceSet& e) const { return "Set " + e.name + "=" + show(e.value); }
    std::string operator()(const TraceIf& e) const { return e.condition ? "If true" : "If false"; }
    std::string operator()(const TraceWhile& e) const { return "While " + std::to_string(e.iterations); }
    std::string operator()(const TraceFor& e) const {
      return "For " + e.var + " " + std::to_string(e.start) + (e.inclusive ? "..=" : "..") + std::to_string(e.end) + " x" + std::to_string(e.iterations);
    }
    std::string operator()(const TraceBreak&) const { return "Break"; }
    std::string operator()(const TraceContinue&) const { return "Continue"; }
  };
  return std::visit(V{}, ev);
}

inline std::string show(const KdslTrace& t) {
  std::string out;
  for (const auto& ev : t.events) {
    if (!out.empty()) out += "; ";
    out += show(ev);
  }
  return out;
}

// Runs a program and renders the value last assigned to the variable "v"
// (through let or set), or the error/fault of the run.
inline std::string value_of_v(std::string_view program, const VellixKContext& ctx = {}) {
  // The trace keeps the earliest events, so the limit must exceed the length of the run or the
  // last assignment to v is lost. 1 << 20 leaves room for a loop of 65536 passes with one set
  // each.
  auto r = vellixk_eval_with_trace(program, ctx, 1 << 20);
  if (!r) return show(r.error());
  std::string out = "<unset>";
  for (const auto& ev : r->trace.events) {
    // The scan goes on to the end so that the last event wins. It matches by name only, so a let
    // of v in an inner block counts too.
    if (const auto* l = std::get_if<TraceLet>(&ev); l && l->name == "v") out = show(l->value);
    if (const auto* s = std::get_if<TraceSet>(&ev); s && s->name == "v") out = show(s->value);
  }
  return out;
}

inline std::string hints_of(std::string_view program, const VellixKContext& ctx = {}) {
  auto r = vellixk_eval(program, ctx);
  if (!r) return show(r.error());
  return show(*r);
}

}  // namespace qn::kdsl::testing
