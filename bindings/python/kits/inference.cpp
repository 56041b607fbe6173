// The inference runtime classes: InferenceRuntime screens a prompt and its
// response with the keyword safety policy, AuditLog reads and clears the
// runtime's shared audit log, and four read-only records (InferenceResult,
// SafetyVerdict, SafetyViolation, AuditEvent) carry the results. Every class
// reports the module path "quenlith.inference" and may be used from any thread;
// records never change after creation, so no borrow flags are needed. Nothing
// here releases the interpreter lock.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kits/safety/policy.h"
#include "python/areas.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"

namespace qn::py {

namespace {

using safety::AuditEvent;
using safety::AuditLog;
using safety::ContentChannel;
using safety::SafetyPolicy;
using safety::SafetyVerdict;
using safety::SafetyViolation;

constexpr const char* kPath = "quenlith.inference";
// init_runtime reads refusal_threshold as argument 0 of this signature, so the text and that index
// have to change together.
const ClassSpec kRuntimeSpec{"InferenceRuntime", kPath, "(refusal_threshold=None)"};
// A null signature goes with no_constructor_slots in the class function below: Python code gets
// these records from the runtime and does not build them itself.
const ClassSpec kResultSpec{"InferenceResult", kPath, nullptr};
const ClassSpec kAuditLogSpec{"AuditLog", kPath, nullptr};
const ClassSpec kVerdictSpec{"SafetyVerdict", kPath, nullptr};
const ClassSpec kViolationSpec{"SafetyViolation", kPath, nullptr};
const ClassSpec kEventSpec{"AuditEvent", kPath, nullptr};

// The policy is held by value, while the audit log inside it is shared with the PyAuditLog
// wrappers that the audit_log property hands out.
struct PyInferenceRuntime {
  SafetyPolicy policy;
};

// Shared ownership lets an AuditLog obtained from a runtime outlive that runtime. A second read of
// the property makes another wrapper around the same log, so clearing through one is seen through
// the other.
struct PyAuditLog {
  std::shared_ptr<AuditLog> log;
};

// Three shapes occur. A refused prompt has a refusal message and no response verdict; a refused
// response has a refusal message and both verdicts; an accepted call has a response, both verdicts
// and no refusal message. generate fills the fields by position, so reordering them changes the
// meaning of its initialiser lists.
struct PyInferenceResult {
  bool accepted;
  std::optional<std::string> response;
  std::optional<std::string> refusal_message;
  SafetyVerdict prompt_verdict;
  std::optional<SafetyVerdict> response_verdict;
};

struct PySafetyVerdict {
  SafetyVerdict verdict;
};

struct PySafetyViolation {
  SafetyViolation violation;
};

struct PyAuditEvent {
  AuditEvent event;
};

// The length is passed along, so text with an embedded NUL is not cut short. Bytes that are not
// valid UTF-8 raise instead of yielding a string.
nb::object text(std::string_view s) { return nb::str(s.data(), s.size()); }
// An empty string that is present stays "" in Python; None means that there was no value.
nb::object optional_text(const std::optional<std::string>& s) { return s ? text(*s) : nb::none(); }
// Widening to double is exact but shows the float's rounding: a stored 0.1f reads in Python as
// 0.10000000149011612.
nb::object py_float(float v) { return nb::float_(static_cast<double>(v)); }

// The record classes exist from registration on, before any call can wrap one.
nb::object wrap_verdict(const SafetyVerdict& v) { return make_instance<PySafetyVerdict>(PySafetyVerdict{v}); }

// The reference points into the Python object, so it is valid while the caller holds that object.
// A handle of another type throws here, before a field is touched. The accessors below follow the
// same pattern.
const SafetyViolation& violation_of(nb::handle s) {
  return instance_or_throw<PySafetyViolation>(s, "SafetyViolation").violation;
}
const SafetyVerdict& verdict_of(nb::handle s) { return instance_or_throw<PySafetyVerdict>(s, "SafetyVerdict").verdict; }
const PyInferenceResult& result_of(nb::handle s) { return instance_or_throw<PyInferenceResult>(s, "InferenceResult"); }
const AuditEvent& event_of(nb::handle s) { return instance_or_throw<PyAuditEvent>(s, "AuditEvent").event; }
// Dereferences the shared pointer without a test, which relies on init_runtime giving every policy
// a log.
AuditLog& log_of(nb::handle s) { return *instance_or_throw<PyAuditLog>(s, "AuditLog").log; }
// Returned as const, so generate can evaluate and log through the policy but cannot change its
// settings after construction.
const SafetyPolicy& policy_of(nb::handle s) { return instance_or_throw<PyInferenceRuntime>(s, "InferenceRuntime").policy; }

void init_violation(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return text(safety::display(violation_of(s).category)); }>(
      cls, "category");
  property<[](nb::handle s, Args&) -> nb::object { return text(violation_of(s).offending_term); }>(cls,
                                                                                                  "offending_term");
  property<[](nb::handle s, Args&) -> nb::object { return text(violation_of(s).message); }>(cls, "message");
  property<[](nb::handle s, Args&) -> nb::object { return text(safety::display(violation_of(s).risk)); }>(cls,
                                                                                                        "risk");
  property<[](nb::handle s, Args&) -> nb::object { return py_float(violation_of(s).score); }>(cls, "score");
}

void init_verdict(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return text(safety::display(verdict_of(s).channel)); }>(
      cls, "channel");
  property<[](nb::handle s, Args&) -> nb::object { return py_float(verdict_of(s).score); }>(cls, "score");
  property<[](nb::handle s, Args&) -> nb::object { return nb::bool_(verdict_of(s).allowed); }>(cls, "allowed");
  // Builds a new list with copied violations on every read. Appending to or sorting the list in
  // Python therefore leaves the verdict unchanged, and a violation stays usable after its verdict
  // is gone.
  property<[](nb::handle s, Args&) -> nb::object {
    nb::list out = new_list();
    for (const SafetyViolation& v : verdict_of(s).violations) {
      out.append(make_instance<PySafetyViolation>(PySafetyViolation{v}));
    }
    return out;
  }>(cls, "violations");
  // Computed from the verdict at each read; no such value is stored in the record.
  property<[](nb::handle s, Args&) -> nb::object { return text(safety::display(verdict_of(s).dominant_risk())); }>(
      cls, "dominant_risk");
}

void init_event(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return text(event_of(s).timestamp.rfc3339()); }>(cls,
                                                                                                   "timestamp");
  property<[](nb::handle s, Args&) -> nb::object { return text(safety::display(event_of(s).channel)); }>(cls,
                                                                                                       "channel");
  property<[](nb::handle s, Args&) -> nb::object { return text(event_of(s).content_preview); }>(cls,
                                                                                               "content_preview");
  // The verdict is copied into a record of its own, so it does not depend on the event staying
  // alive.
  property<[](nb::handle s, Args&) -> nb::object { return wrap_verdict(event_of(s).verdict); }>(cls, "verdict");
}

void init_result(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return nb::bool_(result_of(s).accepted); }>(cls, "accepted");
  property<[](nb::handle s, Args&) -> nb::object { return optional_text(result_of(s).response); }>(cls, "response");
  property<[](nb::handle s, Args&) -> nb::object { return optional_text(result_of(s).refusal_message); }>(
      cls, "refusal_message");
  property<[](nb::handle s, Args&) -> nb::object { return wrap_verdict(result_of(s).prompt_verdict); }>(
      cls, "prompt_verdict");
  property<[](nb::handle s, Args&) -> nb::object {
    // Empty exactly when the prompt itself was refused, since generate then returns before there
    // is a response to screen.
    const auto& v = result_of(s).response_verdict;
    return v ? wrap_verdict(*v) : nb::none();
  }>(cls, "response_verdict");
}

void init_audit_log(nb::handle cls) {
  method<[](nb::handle s, Args&) -> nb::object {
    nb::list out = new_list();
    // Moving is right as long as entries() yields a container that belongs to this loop. If it
    // returned the log's own storage, reading the log would hollow out its events.
    for (AuditEvent& e : log_of(s).entries()) out.append(make_instance<PyAuditEvent>(PyAuditEvent{std::move(e)}));
    return out;
  }>(cls, "entries", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    // Empties the log for every wrapper that shares it. AuditEvent records handed out earlier own
    // their data and keep it.
    log_of(s).clear();
    return nb::none();
  }>(cls, "clear", "($self)");
}

nb::object make_result(PyInferenceResult r) { return make_instance<PyInferenceResult>(std::move(r)); }

// The response text named by metadata["candidate"], or the template.
std::string response_for(const std::string& prompt, PyObject* metadata) {
  if (metadata) {
    nb::object key = nb::str("candidate");
    // Returns a borrowed reference, and null both for a missing key and for a failed lookup, so
    // the error indicator has to be checked to tell the two apart.
    PyObject* candidate = PyDict_GetItemWithError(metadata, key.ptr());
    if (!candidate && PyErr_Occurred()) throw_pending();
    if (candidate) {
      // An explicit None is a TypeError here, not a request for the template: leaving the key out
      // is what selects the template.
      if (!PyUnicode_Check(candidate)) throw_type_error(conversion_text(candidate, "PyString"));
      Py_ssize_t size = 0;
      // The buffer belongs to the str object, hence the copy into a std::string, with its size so
      // that embedded NULs survive. A string with a lone surrogate has no UTF-8 form and gives
      // null with an exception pending.
      const char* data = PyUnicode_AsUTF8AndSize(candidate, &size);
      if (!data) throw_pending();
      return std::string(data, static_cast<std::size_t>(size));
    }
  }
  // For the prompt "hi" this is "Generated response for: hi". The prompt becomes part of the
  // response and is screened a second time on the response channel.
  return "Generated response for: " + prompt;
}

// Screens the prompt, picks a response, then screens that too. A refusal is a normal return value
// with accepted set to false; exceptions are kept for bad arguments and the force_error key. A
// call that gets past the prompt logs two evaluations, a refused prompt one.
nb::object generate(nb::handle self, Args& a) {
  const SafetyPolicy& policy = policy_of(self);
  const std::string prompt = to_string(a[0], a.name(0));
  PyObject* metadata = nullptr;
  if (a.present(1)) {
    if (!PyDict_Check(a.get(1))) throw_argument_error(a.name(1), conversion_text(a[1], "PyDict"));
    metadata = a.get(1);
  }
  if (metadata) {
    nb::object key = nb::str("force_error");
    // Presence alone counts: {"force_error": False} raises as well. The test runs before the first
    // evaluation, so a forced error leaves no trace in the audit log.
    const int forced = PyDict_Contains(metadata, key.ptr());
    if (forced < 0) throw_pending();
    if (forced) throw_runtime_error("forced error via metadata");
  }

  SafetyVerdict prompt_verdict = policy.evaluate_and_log(prompt, ContentChannel::Prompt);
  if (!prompt_verdict.allowed) {
    // The message is built in its own statement because the verdict is moved into the result on
    // the next line.
    std::string refusal = SafetyPolicy::refusal_message(prompt_verdict);
    return make_result({false, std::nullopt, std::move(refusal), std::move(prompt_verdict), std::nullopt});
  }
  // A bad candidate throws here, after the prompt was logged, so the log can hold a prompt event
  // with no response event after it.
  std::string response = response_for(prompt, metadata);
  SafetyVerdict response_verdict = policy.evaluate_and_log(response, ContentChannel::Response);
  if (response_verdict.allowed) {
    return make_result({true, std::move(response), std::nullopt, std::move(prompt_verdict), std::move(response_verdict)});
  }
  std::string refusal = SafetyPolicy::refusal_message(response_verdict);
  // The refused response text is dropped: the caller gets the message and the verdicts, not the
  // text.
  return make_result({false, std::nullopt, std::move(refusal), std::move(prompt_verdict), std::move(response_verdict)});
}

nb::object init_runtime(nb::handle self, Args& a) {
  const std::optional<float> threshold = opt_f32(a, 0);
  // A fresh log per runtime keeps the events of two runtimes apart.
  auto log = std::make_shared<AuditLog>();
  SafetyPolicy policy = SafetyPolicy::make_default().with_audit_log(std::move(log));
  if (threshold) {
    // A NaN passes: such a runtime refuses everything.
    if (*threshold <= 0.0f) throw_value_error("refusal_threshold must be positive");
    // Zero, negative zero and negative values never get this far. Without an argument the call is
    // skipped and the default policy's own threshold stays.
    policy.set_refusal_threshold(*threshold);
  }
  // Construction comes last, so a threshold that fails to convert or is refused throws before
  // anything is built in self.
  construct_in_place<PyInferenceRuntime>(self, PyInferenceRuntime{std::move(policy)});
  return nb::none();
}

void init_runtime_class(nb::handle cls) {
  method<generate>(cls, "generate", "($self, prompt, metadata=None)");
  property<[](nb::handle s, Args&) -> nb::object {
    // Wraps the policy's shared pointer, not a copy of its events, so the wrapper also shows
    // events logged later.
    return make_instance<PyAuditLog>(PyAuditLog{policy_of(s).audit_log()});
  }>(cls, "audit_log");
}

// The one class here with an init slot; the other five are filled by make_instance from C++.
nb::handle runtime_class() {
  return class_once<PyInferenceRuntime>(kRuntimeSpec, init_runtime_class,
                                        init_slot<init_runtime>(kRuntimeSpec.text_signature), true);
}
nb::handle result_class() {
  return class_once<PyInferenceResult>(kResultSpec, init_result, no_constructor_slots(), true);
}
nb::handle audit_log_class() {
  return class_once<PyAuditLog>(kAuditLogSpec, init_audit_log, no_constructor_slots(), true);
}
nb::handle verdict_class() {
  return class_once<PySafetyVerdict>(kVerdictSpec, init_verdict, no_constructor_slots(), true);
}
nb::handle violation_class() {
  return class_once<PySafetyViolation>(kViolationSpec, init_violation, no_constructor_slots(), true);
}
nb::handle event_class() { return class_once<PyAuditEvent>(kEventSpec, init_event, no_constructor_slots(), true); }

}  // namespace

// Creates all six classes, not just the runtime. generate and the property getters call
// make_instance without creating a class first, so dropping a line here would break the calls that
// return that record.
void register_inference(nb::handle m) {
  add(m, "InferenceRuntime", runtime_class());
  add(m, "InferenceResult", result_class());
  add(m, "AuditLog", audit_log_class());
  add(m, "SafetyVerdict", verdict_class());
  add(m, "SafetyViolation", violation_class());
  add(m, "AuditEvent", event_class());
}

}  // namespace qn::py
