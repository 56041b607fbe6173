/*
 * Adapts a Python object to the plugin interface: it reads the object's metadata, runs its on_load
 * and on_unload hooks and hands bus events to its on_event. Metadata comes from a metadata()
 * method, a metadata dict or plain attributes, and both readers finish in read_fields. Once
 * registered, on_load subscribes the object to its event types and on_unload removes those
 * subscriptions. Hooks and event delivery take the interpreter lock themselves. Hook failures
 * travel as Status text, while interrupts are kept aside for the code that called the registry to
 * raise.
 */
#include "python/plugin/python_plugin.h"

#include "plugin/registry.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/gil.h"
#include "python/frame/interrupt.h"
#include "python/plugin/event_dict.h"
#include "util/text_trim.h"

namespace qn::py {

namespace {

using plugin::Capability;
using plugin::PluginMetadata;
using tensor::Status;
using tensor::TensorError;

std::unexpected<TensorError> generic(std::string text) { return tensor::fail(TensorError::generic(std::move(text))); }

// Blank means empty after Unicode whitespace is trimmed, so a lone no-break space counts too.
bool blank(std::string_view s) { return util::trim_unicode_whitespace(s).empty(); }

// The attribute, or nullopt when looking it up raises an Exception (the error
// is dropped). An interrupt raised by the lookup (KeyboardInterrupt,
// SystemExit from a property or __getattr__) is raised instead.
std::optional<nb::object> lookup(nb::handle obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (!v) {
    drop_pending_exception();
    return std::nullopt;
  }
  return nb::steal(v);
}

// dict[key] when present: nullopt when missing; a failing lookup propagates.
std::optional<nb::object> dict_item(nb::handle dict, const char* key) {
  nb::object k = nb::str(key);
  // A missing key and a failed lookup both give null, and only the second leaves an exception
  // pending. The result is a borrowed reference, hence the borrow below where lookup steals.
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), k.ptr());
  if (!v) {
    if (PyErr_Occurred()) throw_pending();
    return std::nullopt;
  }
  return nb::borrow(v);
}

// A dict of str to str, in dict order; TypeError texts as given.
std::vector<std::pair<std::string, std::string>> string_map(nb::handle value, const char* not_mapping,
                                                            const char* bad_key, const char* bad_value) {
  if (!PyDict_Check(value.ptr())) throw_type_error(not_mapping);
  // The items are a new list that owns its pairs, so the borrowed k and v stay alive through the
  // loop even if the dict changes.
  nb::object items = nb::steal(PyDict_Items(value.ptr()));
  if (!items) throw_pending();
  std::vector<std::pair<std::string, std::string>> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    PyObject* k = PyTuple_GET_ITEM(pair, 0);
    PyObject* v = PyTuple_GET_ITEM(pair, 1);
    if (!PyUnicode_Check(k)) throw_type_error(bad_key);
    if (!PyUnicode_Check(v)) throw_type_error(bad_value);
    out.emplace_back(to_string(k, "key"), to_string(v, "value"));
  }
  return out;
}

// Error texts that let read_fields serve both readers while naming the source the user wrote. Both
// constants below fill it by position and all members have the same type, so swapping two strings
// compiles and merely reports the wrong field.
struct FieldTexts {
  const char* dependencies_mapping;
  const char* dependencies_key;
  const char* dependencies_value;
  const char* metadata_mapping;
  const char* metadata_key;
  const char* metadata_value;
};

constexpr FieldTexts kDictTexts{
    "plugin metadata field 'dependencies' must be a mapping", "plugin metadata dependencies keys must be strings",
    "plugin metadata dependencies values must be strings",    "plugin metadata field 'metadata' must be a mapping",
    "plugin metadata keys must be strings",                   "plugin metadata values must be strings"};
constexpr FieldTexts kAttributeTexts{
    "python plugin attribute 'dependencies' must be a mapping", "python plugin dependencies keys must be strings",
    "python plugin dependencies values must be strings",        "python plugin attribute 'metadata' must be a mapping",
    "python plugin metadata keys must be strings",              "python plugin metadata values must be strings"};

// The optional fields shared by both readers; `get` returns a field's value
// or nullopt when it is absent (None counts as absent).
template <class Get>
PluginMetadata read_fields(std::string id, std::string version, Get&& get, const FieldTexts& texts) {
  // Fields are read in a fixed order and the first bad one throws, so a half-filled result never
  // leaves this function.
  PluginMetadata m = PluginMetadata::create(std::move(id), std::move(version));
  if (auto v = get("name")) m.name = to_string(*v, "name");
  if (auto v = get("description")) m.description = to_string(*v, "description");
  if (auto v = get("author")) m.author = to_string(*v, "author");
  if (auto v = get("dependencies")) {
    for (auto& [k, val] : string_map(*v, texts.dependencies_mapping, texts.dependencies_key, texts.dependencies_value))
      m.dependencies[k] = std::move(val);
  }
  if (auto v = get("capabilities")) {
    for (const std::string& c : string_or_string_list(*v, "capabilities")) m.capabilities.push_back(Capability::parse(c));
  }
  if (auto v = get("metadata")) {
    for (auto& [k, val] : string_map(*v, texts.metadata_mapping, texts.metadata_key, texts.metadata_value))
      m.metadata[k] = std::move(val);
  }
  return m;
}

// Lets a plugin write `author = None` for an unset field. The required id and version do not pass
// through here, so None is not taken as absent for them.
std::optional<nb::object> unless_none(std::optional<nb::object> v) {
  if (v && v->is_none()) return std::nullopt;
  return v;
}

}  // namespace

void deliver_plugin_event(const std::string& plugin_id, const SharedPyObject& object,
                          const plugin::PluginEvent& event) {
  // Checked before asking for the lock, because a thread that requests it while the interpreter
  // shuts down may hang or be ended. The Python references below are declared after `gil`, so they
  // are released while the lock is still held.
  if (interpreter_finalizing()) return;
  AnyThreadGil gil;
  nb::object dict = event_dict_or_report(event);
  if (!dict.is_valid()) return;
  nb::object obj = object.get();
  // A failing lookup means no handler; an interrupt it raises is dropped like
  // one raised by the handler itself (and Ctrl-C signalled again).
  PyObject* on_event = PyObject_GetAttrString(obj.ptr(), "on_event");
  if (!on_event) {
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
      PyErr_Clear();
      return;
    }
    display_dropped_exception("python plugin '" + plugin_id + "' on_event error: " + pending_exception_text() + "\n");
    return;
  }
  nb::object handler = nb::steal(on_event);
  // An on_event that is None or otherwise not callable is passed over silently.
  if (!PyCallable_Check(on_event)) return;
  PyObject* r = PyObject_CallOneArg(on_event, dict.ptr());
  if (r) {
    Py_DECREF(r);
    listener_returned();
    return;
  }
  // A handler's exception is shown with the plugin id and goes no further; the publisher does not
  // see it.
  display_dropped_exception("python plugin '" + plugin_id + "' on_event error: " + pending_exception_text() + "\n");
}

// A single string becomes a one-item list, and an empty iterable gives an empty list without an
// error. Blank strings are refused, but accepted ones are returned untrimmed: " a " keeps its
// spaces.
std::vector<std::string> string_or_string_list(nb::handle value, const char* field) {
  const std::string f = field;
  if (PyUnicode_Check(value.ptr())) {
    std::string s = to_string(value, field);
    if (blank(s)) throw_value_error(f + " must not be empty");
    return {std::move(s)};
  }
  nb::object it = nb::steal(PyObject_GetIter(value.ptr()));
  if (!it) {
    drop_pending_exception();
    throw_type_error(f + " must be a string or iterable of strings");
  }
  std::vector<std::string> out;
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    nb::object item = nb::steal(raw);
    if (!PyUnicode_Check(item.ptr())) throw_type_error(f + " must contain only strings");
    std::string s = to_string(item, field);
    if (blank(s)) throw_value_error(f + " must not contain empty strings");
    out.push_back(std::move(s));
  }
  if (PyErr_Occurred()) throw_pending();
  return out;
}

// id is read and converted before version is looked at, so a dict lacking both reports 'id'.
PluginMetadata plugin_metadata_from_dict(nb::handle dict) {
  auto id = dict_item(dict, "id");
  if (!id) throw_value_error("plugin metadata missing 'id'");
  std::string id_text = to_string(*id, "id");
  auto version = dict_item(dict, "version");
  if (!version) throw_value_error("plugin metadata missing 'version'");
  std::string version_text = to_string(*version, "version");
  return read_fields(std::move(id_text), std::move(version_text),
                     [&](const char* key) { return unless_none(dict_item(dict, key)); }, kDictTexts);
}

// Goes through lookup, so an id property that raises an ordinary exception is reported as a
// missing attribute.
PluginMetadata plugin_metadata_from_attributes(nb::handle obj) {
  auto id = lookup(obj, "id");
  if (!id) throw_value_error("python plugin must define metadata() or 'id' attribute");
  std::string id_text = to_string(*id, "id");
  auto version = lookup(obj, "version");
  if (!version) throw_value_error("python plugin must define metadata() or 'version' attribute");
  std::string version_text = to_string(*version, "version");
  // A `metadata()` method that returned None is found here as the method
  // itself, which is not a mapping and fails like any other non-dict value.
  return read_fields(std::move(id_text), std::move(version_text),
                     [&](const char* name) { return unless_none(lookup(obj, name)); }, kAttributeTexts);
}

// A callable metadata is asked first: a dict is used, None falls back to the attributes, anything
// else is a TypeError. An exception from the call itself propagates. A metadata dict counts as the
// full description only if it holds both id and version. Otherwise it is just the metadata field:
// `metadata = {"team": "x"}` beside id and version attributes goes through the attribute reader
// and ends up in m.metadata.
PluginMetadata plugin_metadata_from_object(nb::handle obj) {
  auto attr = lookup(obj, "metadata");
  if (!attr) return plugin_metadata_from_attributes(obj);
  if (PyCallable_Check(attr->ptr())) {
    nb::object result = nb::steal(PyObject_CallNoArgs(attr->ptr()));
    if (!result) throw_pending();
    if (result.is_none()) return plugin_metadata_from_attributes(obj);
    if (PyDict_Check(result.ptr())) return plugin_metadata_from_dict(result);
    throw_type_error("metadata() must return a dict-like mapping");
  }
  if (!attr->is_none() && PyDict_Check(attr->ptr())) {
    // PyDict_Contains answers 1, 0 or -1 for an error, so the negative case has to be ruled out
    // before the result is used as a truth value.
    const int has_id = PyDict_Contains(attr->ptr(), nb::str("id").ptr());
    if (has_id < 0) throw_pending();
    const int has_version = has_id ? PyDict_Contains(attr->ptr(), nb::str("version").ptr()) : 0;
    if (has_version < 0) throw_pending();
    if (has_id && has_version) return plugin_metadata_from_dict(*attr);
  }
  return plugin_metadata_from_attributes(obj);
}

// A hook that is missing or None counts as success, so plugins define only the hooks they need.
// Its return value is ignored.
Status PythonPlugin::call_hook(const char* hook) {
  std::string failure;
  {
    AnyThreadGil gil;
    nb::object obj = object_->get();
    std::optional<nb::object> attr;
    try {
      attr = lookup(obj, hook);
    } catch (nb::python_error& e) {
      // lookup throws only for an interrupt. It is made pending again so that it can be kept, as
      // it must not unwind through the registry code that called the hook.
      e.restore();
      keep_pending_exception();  // an interrupt: the registry call that ran the hook raises it
      return generic("python plugin '" + metadata_.id + "' " + hook + "() failed: interrupted");
    }
    if (!attr || attr->is_none()) return {};
    if (!PyCallable_Check(attr->ptr())) {
      failure = std::string("TypeError: python plugin attribute '") + hook + "' must be callable when set";
    } else {
      PyObject* r = PyObject_CallNoArgs(attr->ptr());
      if (r) {
        Py_DECREF(r);
        return {};
      }
      // A null result with no exception set breaks the C API's rule, so it gets a text of its own
      // instead of asking for an exception that is not there.
      if (!PyErr_Occurred()) {
        failure = "SystemError: attempted to fetch exception but none was set";
      } else {
        failure = keep_pending_interrupt() ? "interrupted" : take_pending_exception_text();
      }
    }
  }
  return generic("python plugin '" + metadata_.id + "' " + hook + "() failed: " + failure);
}

Status PythonPlugin::on_load(plugin::PluginContext& context) {
  // The hook runs before the event attributes are read, so on_load may still set auto_subscribe or
  // event_types. If it fails, nothing has been subscribed.
  if (Status hook = call_hook("on_load"); !hook) return hook;
  std::vector<std::string> names;
  std::string lookup_failure;
  {
    // This scope ends before subscriptions_mutex_ is taken, so none of these lookups, which can
    // run plugin code, happens under the mutex.
    AnyThreadGil gil;
    nb::object obj = object_->get();
    try {
      bool subscribe = true;
      if (auto auto_sub = lookup(obj, "auto_subscribe"); auto_sub && !auto_sub->is_none()) {
        if (!PyBool_Check(auto_sub->ptr()))
          throw_type_error("python plugin attribute 'auto_subscribe' must be a bool when set");
        subscribe = auto_sub->ptr() == Py_True;
      }
      auto on_event = subscribe ? lookup(obj, "on_event") : std::nullopt;
      if (on_event && !on_event->is_none() && PyCallable_Check(on_event->ptr())) {
        auto types = lookup(obj, "event_types");
        // A missing event_types means every event, while one that is None, or a method returning
        // None, leaves names empty and subscribes to nothing. "a" gives one subscription and ["a",
        // "b"] gives two.
        if (!types) {
          names = {std::string(plugin::kWildcard)};
        } else {
          nb::object value = *types;
          if (PyCallable_Check(value.ptr())) {
            value = nb::steal(PyObject_CallNoArgs(value.ptr()));
            if (!value) throw_pending();
          }
          if (!value.is_none()) names = string_or_string_list(value, "event_types");
        }
      }
    } catch (nb::python_error& e) {
      e.restore();
      lookup_failure = keep_pending_interrupt() ? "interrupted" : take_pending_exception_text();
    }
  }
  if (!lookup_failure.empty())
    return generic("python plugin '" + metadata_.id + "' event subscription lookup failed: " + lookup_failure);
  std::erase_if(names, [](const std::string& n) { return blank(n); });
  std::lock_guard lock(subscriptions_mutex_);
  for (const std::string& name : names) {
    // The listener captures its own copies of the id and the object holder instead of `this`, so a
    // delivery still running while the plugin is removed does not depend on the PythonPlugin being
    // alive.
    auto listener = plugin::make_listener([id = metadata_.id, obj = object_](const plugin::PluginEvent& e) {
      deliver_plugin_event(id, *obj, e);
    });
    subscriptions_.emplace_back(name, context.event_bus().subscribe(name, std::move(listener)));
  }
  return {};
}

Status PythonPlugin::on_unload(plugin::PluginContext& context) {
  // The subscriptions are still in place while the hook runs, and they are removed even if it
  // fails; its status is returned at the end.
  Status hook = call_hook("on_unload");
  std::vector<std::pair<std::string, plugin::SubscriptionId>> subs;
  {
    std::lock_guard lock(subscriptions_mutex_);
    // Taking the list out under the mutex lets the bus be called without holding it, and a second
    // unload finds nothing left to remove.
    subs.swap(subscriptions_);
  }
  // The result is ignored because the listener may already be gone, for example after
  // clear_listeners.
  for (const auto& [name, id] : subs) (void)context.event_bus().unsubscribe(name, id);
  return hook;
}

std::string PythonPlugin::register_object(nb::handle obj, PluginMetadata metadata, bool replace) {
  plugin::PluginRegistry& registry = plugin::PluginRegistry::global();
  // Copied first, since the metadata is moved into the plugin below and the id is still needed for
  // the return value.
  const std::string id = metadata.id;
  // The old plugin is unregistered before the new one is added, and a failure there throws before
  // registration is tried. With an id that is not registered, replace changes nothing.
  if (replace && registry.get(id)) unwrap(raising_kept_interrupt([&] { return registry.unregister(id); }));
  unwrap(raising_kept_interrupt(
      [&] { return registry.register_plugin(std::make_unique<PythonPlugin>(std::move(metadata), obj)); }));
  return id;
}

}  // namespace qn::py
