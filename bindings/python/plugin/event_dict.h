// Plugin events as Python dictionaries, and the JSON payload conversions
// between Python objects and the core's MetaValue. Every function here needs
// the interpreter lock and raises (nb::python_error) on failure.
#pragma once

#include <Python.h>

#include <cstddef>
#include <mutex>

#include "plugin/event.h"
#include "python/frame/frame.h"

namespace qn::py {

// A payload nested deeper than this fails to convert (the payload itself is
// at depth 0).
inline constexpr std::size_t kMaxJsonPayloadDepth = 64;

// A fresh dict: "ts" (wall-clock seconds when it is built), "type" (the bus
// name), then the variant's own keys.
nb::object plugin_event_to_dict(const plugin::PluginEvent& event);
// plugin_event_to_dict for a listener: a conversion failure is written as the
// unraisable report and gives an invalid object. The caller holds the GIL.
nb::object event_dict_or_report(const plugin::PluginEvent& event);

// None, bool, int (-2^63 .. 2^64-1), finite float, str, dict with str keys,
// list and tuple; ValueError with the fixed texts otherwise.
tensor::MetaValue py_to_json(nb::handle payload, std::size_t depth = 0);

// Objects become dicts with their keys in ascending order; arrays lists.
nb::object json_to_py(const tensor::MetaValue& value);

// One strong reference to a Python object, shared by an adapter and its bus
// listeners. The last handle may go on any thread: the reference is dropped
// under the interpreter lock (and left alone while the interpreter shuts down).
class SharedPyObject {
 public:
  explicit SharedPyObject(nb::handle obj) : obj_(obj.ptr()) { Py_INCREF(obj_); }
  ~SharedPyObject();
  SharedPyObject(const SharedPyObject&) = delete;
  SharedPyObject& operator=(const SharedPyObject&) = delete;

  // A new reference; the mutex guards only taking it.
  nb::object get() const {
    std::lock_guard lock(mutex_);
    return nb::borrow(obj_);
  }

 private:
  PyObject* obj_;
  mutable std::mutex mutex_;
};

// Delivers `event` to a Python callable on any thread: takes the interpreter
// lock (the event is dropped while the interpreter shuts down), builds the
// dictionary and calls the callable with it; every failure is printed with its
// traceback and nothing reaches the publisher.
void call_with_event_dict(const SharedPyObject& callable, const plugin::PluginEvent& event);

// The `event_types()` function of the plugin submodule.
nb::object plugin_event_types(nb::handle self, Args& args);

}  // namespace qn::py
