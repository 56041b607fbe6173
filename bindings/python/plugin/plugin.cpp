// The `plugin` submodule: the process-wide plugin registry, its event bus and
// its context (configuration and services) as module functions.
//
// Every function runs with the interpreter lock held; core locks are taken
// after it and never held across a Python call. Python callbacks run on the
// publishing thread and take the interpreter lock themselves.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "plugin/registry.h"
#include "python/areas.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/interrupt.h"
#include "python/plugin/event_dict.h"
#include "python/plugin/loaders.h"
#include "python/plugin/observers.h"
#include "python/plugin/python_plugin.h"

namespace qn::py {

namespace {

using plugin::Capability;
using plugin::EventBus;
using plugin::PluginEvent;
using plugin::PluginRegistry;
using plugin::SubscriptionId;

PluginRegistry& registry() { return PluginRegistry::global(); }
EventBus& bus() { return registry().event_bus(); }

// The size is passed along because a string_view need not end in a NUL byte; reading up to a
// terminator could run past the view or cut it short.
nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

// Order and duplicates are kept as given, so a caller that wants a sorted list sorts before
// calling.
nb::list str_list(const std::vector<std::string>& items) {
  nb::list out = new_list();
  for (const auto& s : items) out.append(text(s));
  return out;
}

// A Python service stored in the plugin context.
struct PyService {
  // get_service asks the context for this exact type, so registering and reading must both go
  // through PyService. The holder is shared, so a service fetched from the context still reaches
  // the object after the name is unregistered.
  std::shared_ptr<SharedPyObject> object;
};

// The callable check runs at subscription time, so a wrong argument fails in the caller's own call
// and not later on a publishing thread. The listener owns a share of the holder, which keeps the
// callback alive as long as some copy of the listener exists.
plugin::EventListener callback_listener(nb::handle callback) {
  if (!PyCallable_Check(callback.ptr())) throw_type_error("callback must be a callable that accepts one dict argument");
  auto holder = std::make_shared<SharedPyObject>(callback);
  return plugin::make_listener([holder](const PluginEvent& e) { call_with_event_dict(*holder, e); });
}

// A subscription id as a Python int. The caller learns an id only from the
// result, so a subscription whose result cannot be built (MemoryError) is
// removed again instead of left with a listener nobody can unsubscribe.
nb::object id_object(SubscriptionId id) {
  // On failure the steal yields an invalid object with the Python error still pending.
  // throw_pending turns that into a C++ exception, which is what lets the catch blocks in
  // subscribe and subscribe_many undo their work.
  nb::object out = nb::steal(PyLong_FromUnsignedLongLong(id));
  if (!out.is_valid()) throw_pending();
  return out;
}

// subscribe(event_type, callback)
nb::object subscribe(nb::handle, Args& a) {
  // Both arguments are converted before the bus is touched, so a bad name or callback leaves
  // nothing subscribed.
  const std::string event_type = to_string(a[0], "event_type");
  auto listener = callback_listener(a[1]);
  const SubscriptionId id = bus().subscribe(event_type, std::move(listener));
  try {
    return id_object(id);
  } catch (...) {
    bus().unsubscribe(event_type, id);
    throw;
  }
}

// subscribe_many(event_types, callback)
nb::object subscribe_many(nb::handle, Args& a) {
  // One listener, and so one callback holder, serves every name. It is built first, so a callback
  // that is not callable is reported before event_types is iterated.
  auto listener = callback_listener(a[1]);
  std::vector<std::string> names;
  nb::handle types = a[0];
  // A str is itself iterable, so it has to be caught first: otherwise "load" would subscribe to
  // "l", "o", "a" and "d".
  if (PyUnicode_Check(types.ptr())) {
    names.push_back(to_string(types, "event_types"));
  } else {
    nb::object it = nb::steal(PyObject_GetIter(types.ptr()));
    if (!it) {
      drop_pending_exception();
      throw_type_error("event_types must be a string or iterable of strings");
    }
    // All names are collected before the first subscription. Iterating can run Python code and can
    // fail at the last item, and at this stage there is nothing to undo.
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      nb::object item = nb::steal(raw);
      if (!PyUnicode_Check(item.ptr())) throw_type_error("event_types must contain only strings");
      names.push_back(to_string(item, "event_types"));
    }
    // PyIter_Next returns null both at the end and on an error, so only the pending exception
    // tells a finished iterator from a failed one.
    if (PyErr_Occurred()) throw_pending();
  }
  if (names.empty()) throw_value_error("event_types must not be empty");
  std::vector<SubscriptionId> ids;
  // With the room reserved, the push_back after each subscribe cannot reallocate and throw.
  // Without it, a subscription could exist whose id was never recorded for the rollback.
  ids.reserve(names.size());
  try {
    nb::list out = new_list();
    for (const std::string& name : names) {
      // A name given twice is subscribed twice and comes back as two pairs, each of which has to
      // be unsubscribed.
      ids.push_back(bus().subscribe(name, listener));
      out.append(nb::make_tuple(text(name), id_object(ids.back())));
    }
    return std::move(out);
  } catch (...) {
    // ids[i] belongs to names[i], and ids may be the shorter one. With names a, b, c and a failure
    // while b's pair is built, ids holds two entries: a and b are removed, and c was never
    // subscribed.
    for (std::size_t i = 0; i < ids.size(); ++i) bus().unsubscribe(names[i], ids[i]);
    throw;
  }
}

// unsubscribe(event_type, subscription_id)
nb::object unsubscribe(nb::handle, Args& a) {
  const std::string event_type = to_string(a[0], "event_type");
  const std::uint64_t id = to_u64(a[1], "subscription_id");
  return nb::bool_(bus().unsubscribe(event_type, id));
}

// unsubscribe_many(subscriptions)
nb::object unsubscribe_many(nb::handle, Args& a) {
  // Takes the list subscribe_many returns as it is. Pairs are removed while iterating, so when a
  // malformed pair raises TypeError the ones before it stay removed. A pair the bus does not know
  // is no error, it is just not counted: three pairs with one already gone give 2.
  nb::object it = nb::steal(PyObject_GetIter(a[0].ptr()));
  if (!it) {
    drop_pending_exception();
    throw_type_error("subscriptions must be an iterable of (event_type, id) pairs");
  }
  std::size_t removed = 0;
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    nb::object item = nb::steal(raw);
    const char* bad = "subscriptions must contain (event_type, id) pairs";
    // Only tuples of two pass; a two-item list is refused. The check also has to come before
    // PyTuple_GET_ITEM, which does no checking of its own. The name and id it yields are borrowed
    // and live through `item`.
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) throw_type_error(bad);
    PyObject* name = PyTuple_GET_ITEM(item.ptr(), 0);
    PyObject* id = PyTuple_GET_ITEM(item.ptr(), 1);
    if (!PyUnicode_Check(name) || !PyLong_Check(id)) throw_type_error(bad);
    const unsigned long long value = PyLong_AsUnsignedLongLong(id);
    // All bits set is both the error result and the valid value 2^64-1, so the pending exception
    // decides. A negative or too large int ends up here and is reported with the same TypeError as
    // any other malformed pair.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      throw_type_error(bad);
    }
    if (bus().unsubscribe(to_string(name, "event_type"), value)) ++removed;
  }
  if (PyErr_Occurred()) throw_pending();
  return nb::steal(PyLong_FromSize_t(removed));
}

// publish(event_type, payload=None)
nb::object publish(nb::handle, Args& a) {
  const std::string event_type = to_string(a[0], "event_type");
  // An omitted payload becomes None and takes the JSON branch below, just like an explicit None.
  nb::handle payload = a.given(1) ? a[1] : nb::none();
  if (PyUnicode_Check(payload.ptr())) {
    // For a str subclass this runs its own __str__, so the published text is what str(payload)
    // shows; a plain str comes back unchanged.
    nb::object s = nb::steal(PyObject_Str(payload.ptr()));
    if (!s) throw_pending();
    bus().publish(PluginEvent::custom_text(event_type, to_string(s, "payload")));
  } else {
    // The payload is converted completely before publish is called, so a value that cannot be
    // converted raises without a listener having seen the event.
    bus().publish(PluginEvent::custom_json(event_type, py_to_json(payload)));
  }
  return nb::none();
}

// has_listeners(event_type)
nb::object has_listeners(nb::handle, Args& a) { return nb::bool_(bus().has_listeners(to_string(a[0], "event_type"))); }

// clear_listeners(event_type=None, *, strict=False)
nb::object clear_listeners(nb::handle, Args& a) {
  const std::optional<std::string> event_type = opt_string(a, 0);
  const bool strict = arg_bool(a, 1, false);
  // Without an event type the other overload clears the whole bus, which includes listeners added
  // by plugins and not just those subscribed from Python.
  const std::size_t n = event_type ? bus().clear_listeners(std::string_view(*event_type)) : bus().clear_listeners();
  // strict only matters when the count is zero, so raising here never hides a removal that did
  // take place.
  if (n == 0 && strict) {
    if (event_type) throw_value_error("no listeners matched event_type '" + *event_type + "'");
    throw_value_error("no listeners are registered");
  }
  return nb::steal(PyLong_FromSize_t(n));
}

nb::object list_plugins(nb::handle, Args&) { return str_list(registry().list_plugins()); }

// unregister_plugin(plugin_id)
nb::object unregister_plugin(nb::handle, Args& a) {
  const std::string id = to_string(a[0], "plugin_id");
  // Hooks run by the registry cannot throw a Python interrupt through it: PythonPlugin::call_hook
  // keeps the interrupt and reports a plain failure. raising_kept_interrupt then raises the kept
  // one, so Ctrl-C in a hook surfaces as KeyboardInterrupt and not as a plugin error. The other
  // registry calls that can run hooks are wrapped the same way.
  unwrap(raising_kept_interrupt([&] { return registry().unregister(id); }));
  return nb::none();
}

// unregister_safe(plugin_id, *, strict=False)
nb::object unregister_safe(nb::handle, Args& a) {
  const std::string id = to_string(a[0], "plugin_id");
  const bool strict = arg_bool(a, 1, false);
  return str_list(unwrap(raising_kept_interrupt([&] { return registry().unregister_safe(id, strict); })));
}

// find_by_capability(capability)
nb::object find_by_capability(nb::handle, Args& a) {
  // The text is parsed the same way as a plugin's declared capabilities in read_fields, so both
  // sides compare as Capability values and not as raw strings.
  const Capability wanted = Capability::parse(to_string(a[0], "capability"));
  std::vector<std::string> ids;
  for (const auto& handle : registry().find_by_capability(wanted)) ids.push_back(PluginRegistry::metadata_of(handle).id);
  return str_list(ids);
}

nb::object initialize_all(nb::handle, Args&) {
  unwrap(raising_kept_interrupt([] { return registry().initialize_all(); }));
  return nb::none();
}

nb::object shutdown(nb::handle, Args&) {
  unwrap(raising_kept_interrupt([] { return registry().shutdown(); }));
  return nb::none();
}

// register_python_plugin(plugin, *, replace=False)
nb::object register_python_plugin(nb::handle, Args& a) {
  const bool replace = arg_bool(a, 1, false);
  // Reading the metadata can run the plugin's own Python code. Doing it first means an error there
  // leaves the registry alone, including the plugin that `replace` would have removed.
  plugin::PluginMetadata metadata = plugin_metadata_from_object(a[0]);
  // The result is made before the plugin is registered: a MemoryError after
  // the registration would report as failed a registration that took place.
  nb::str id = text(metadata.id);
  PythonPlugin::register_object(a[0], std::move(metadata), replace);
  return std::move(id);
}

// The source map is unordered, so the key order of the resulting dict carries no meaning.
nb::dict string_dict(const std::unordered_map<std::string, std::string>& map) {
  nb::dict out = new_dict();
  for (const auto& [k, v] : map) out[text(k)] = text(v);
  return out;
}

// None stands for an unset value, which Python can thereby tell from one set to empty text.
nb::object optional_text(const std::optional<std::string>& s) {
  if (!s) return nb::none();
  return text(*s);
}

// plugin_metadata(plugin_id)
nb::object plugin_metadata(nb::handle, Args& a) {
  const std::string id = to_string(a[0], "plugin_id");
  auto handle = registry().get(id);
  // An unknown id gives None instead of an exception.
  if (!handle) return nb::none();
  // The dict is built from a local copy of the metadata. Its keys are the ones
  // plugin_metadata_from_dict reads, so a field added here belongs there too.
  const plugin::PluginMetadata m = PluginRegistry::metadata_of(handle);
  nb::dict d = new_dict();
  d["id"] = text(m.id);
  d["version"] = text(m.version);
  d["name"] = optional_text(m.name);
  d["description"] = optional_text(m.description);
  d["author"] = optional_text(m.author);
  d["dependencies"] = string_dict(m.dependencies);
  nb::list caps = new_list();
  for (const Capability& c : m.capabilities) caps.append(text(c.text()));
  d["capabilities"] = caps;
  d["metadata"] = string_dict(m.metadata);
  return std::move(d);
}

// get_config(key)
nb::object get_config(nb::handle, Args& a) {
  const std::string key = to_string(a[0], "key");
  return optional_text(registry().context().get_config(key));
}

// set_config(key, value)
nb::object set_config(nb::handle, Args& a) {
  std::string key = to_string(a[0], "key");
  std::string value = to_string(a[1], "value");
  registry().context().set_config(std::move(key), std::move(value));
  return nb::none();
}

// unset_config(key)
nb::object unset_config(nb::handle, Args& a) {
  return nb::bool_(registry().context().unset_config(to_string(a[0], "key")));
}

// list_config(prefix=None)
nb::object list_config(nb::handle, Args& a) {
  const std::optional<std::string> prefix = opt_string(a, 0);
  nb::dict out = new_dict();
  for (const auto& [k, v] : registry().context().list_config()) {
    // The prefix is a plain text match with no notion of separators: "db" keeps both "db.host" and
    // "dbname", while "db." keeps only the first.
    if (prefix && !k.starts_with(*prefix)) continue;
    out[text(k)] = text(v);
  }
  return std::move(out);
}

// clear_config(prefix=None, *, strict=False)
nb::object clear_config(nb::handle, Args& a) {
  const std::optional<std::string> prefix = opt_string(a, 0);
  const bool strict = arg_bool(a, 1, false);
  const std::vector<std::string> removed =
      prefix ? registry().context().clear_config(std::string_view(*prefix)) : registry().context().clear_config();
  if (removed.empty() && strict) {
    if (prefix) throw_value_error("no config keys matched prefix '" + *prefix + "'");
    throw_value_error("no config keys are set");
  }
  return str_list(removed);
}

// register_service(name, service)
nb::object register_service(nb::handle, Args& a) {
  std::string name = to_string(a[0], "name");
  registry().context().register_service(std::move(name), PyService{std::make_shared<SharedPyObject>(a[1])});
  return nb::none();
}

// get_service(name)
nb::object get_service(nb::handle, Args& a) {
  auto service = registry().context().get_service<PyService>(to_string(a[0], "name"));
  // A missing name gives None, which looks the same as a service registered as None; list_services
  // tells the two apart.
  if (!service) return nb::none();
  return service->object->get();
}

nb::object list_services(nb::handle, Args&) { return str_list(registry().context().list_services()); }

// unregister_service(name)
nb::object unregister_service(nb::handle, Args& a) {
  return nb::bool_(registry().context().unregister_service(to_string(a[0], "name")));
}

// dependency_graph(*, internal_only=False)
nb::object dependency_graph(nb::handle, Args& a) {
  const bool internal_only = arg_bool(a, 0, false);
  const plugin::DependencyGraph graph = registry().dependency_graph(internal_only);
  std::vector<std::string> ids;
  for (const auto& entry : graph) ids.push_back(entry.first);
  // A Python dict keeps insertion order, so inserting the ids sorted gives the same key order on
  // every call, whatever order the graph iterates in.
  std::sort(ids.begin(), ids.end());
  nb::dict out = new_dict();
  for (const auto& id : ids) out[text(id)] = str_list(graph.at(id));
  return std::move(out);
}

// validate_dependencies(*, internal_only=False, strict=False)
nb::object validate_dependencies(nb::handle, Args& a) {
  const bool internal_only = arg_bool(a, 0, false);
  const bool strict = arg_bool(a, 1, false);
  const plugin::DependencyValidation report = registry().validate_dependencies(internal_only);
  // In strict mode a failed report is raised as text and the detail is dropped. Two plugins with
  // missing dependencies and one cycle give "missing dependencies for 2 plugin(s), cycles detected
  // (1)". Call without strict to get the names.
  if (strict && !report.ok) {
    std::vector<std::string> parts;
    if (!report.missing.empty())
      parts.push_back("missing dependencies for " + std::to_string(report.missing.size()) + " plugin(s)");
    if (!report.cycles.empty()) parts.push_back("cycles detected (" + std::to_string(report.cycles.size()) + ")");
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? ", " : "") + parts[i];
    throw_value_error("dependency validation failed: " + joined);
  }
  std::vector<std::string> ids;
  for (const auto& entry : report.missing) ids.push_back(entry.first);
  // Sorted for a stable key order, as in dependency_graph. Cycles stay in the reported order,
  // since the sequence inside a cycle is the information.
  std::sort(ids.begin(), ids.end());
  nb::dict missing = new_dict();
  for (const auto& id : ids) missing[text(id)] = str_list(report.missing.at(id));
  nb::list cycles = new_list();
  for (const auto& cycle : report.cycles) cycles.append(str_list(cycle));
  nb::dict out = new_dict();
  out["ok"] = nb::bool_(report.ok);
  out["missing"] = missing;
  out["cycles"] = cycles;
  return std::move(out);
}

}  // namespace

// Builds the submodule completely and attaches it to the parent as the last step. The parameters
// in each signature text stand in the order in which the function indexes its Args, keyword-only
// ones included: in clear_config, prefix is 0 and strict is 1. Reordering one side means changing
// the other.
void register_plugin_module(nb::handle m) {
  nb::object mod = new_module("plugin", "Quenlith plugin registry + event observability");
  add(mod, "PluginQueue", plugin_queue_class());
  add(mod, "PluginEventRecorder", plugin_recorder_class());
  add(mod, "PluginEventJsonlWriter", plugin_writer_class());
  def<subscribe>(mod, "subscribe", "(event_type, callback)");
  def<subscribe_many>(mod, "subscribe_many", "(event_types, callback)");
  def<unsubscribe>(mod, "unsubscribe", "(event_type, subscription_id)");
  def<unsubscribe_many>(mod, "unsubscribe_many", "(subscriptions)");
  def<plugin_listen>(mod, "listen", "(event_type=\"*\", *, maxlen=1024)");
  def<plugin_event_types>(mod, "event_types", "()");
  def<list_plugins>(mod, "list_plugins", "()");
  def<dependency_graph>(mod, "dependency_graph", "(*, internal_only=False)");
  def<validate_dependencies>(mod, "validate_dependencies", "(*, internal_only=False, strict=False)");
  def<register_python_plugin>(mod, "register_python_plugin", "(plugin, *, replace=False)");
  def<unregister_plugin>(mod, "unregister_plugin", "(plugin_id)");
  def<unregister_safe>(mod, "unregister_safe", "(plugin_id, *, strict=False)");
  def<plugin_metadata>(mod, "plugin_metadata", "(plugin_id)");
  def<find_by_capability>(mod, "find_by_capability", "(capability)");
  def<get_config>(mod, "get_config", "(key)");
  def<set_config>(mod, "set_config", "(key, value)");
  def<unset_config>(mod, "unset_config", "(key)");
  def<list_config>(mod, "list_config", "(prefix=None)");
  def<clear_config>(mod, "clear_config", "(prefix=None, *, strict=False)");
  def<register_service>(mod, "register_service", "(name, service)");
  def<get_service>(mod, "get_service", "(name)");
  def<list_services>(mod, "list_services", "()");
  def<unregister_service>(mod, "unregister_service", "(name)");
  def<initialize_all>(mod, "initialize_all", "()");
  def<shutdown>(mod, "shutdown", "()");
  def<publish>(mod, "publish", "(event_type, payload=None)");
  def<has_listeners>(mod, "has_listeners", "(event_type)");
  def<clear_listeners>(mod, "clear_listeners", "(event_type=None, *, strict=False)");
  def<plugin_load_entrypoints>(mod, "load_entrypoints",
                               "(group=\"quenlith.plugins\", *, instantiate=True, replace=False)");
  def<plugin_load_path>(mod, "load_path",
                        "(path, *, recursive=True, instantiate=True, strict=False, reload=False, replace=False, "
                        "module_prefix=\"quenlith_path_plugin\", add_sys_path=True)");
  def<plugin_reload_path>(mod, "reload_path",
                          "(path, *, recursive=True, instantiate=True, strict=False, "
                          "module_prefix=\"quenlith_path_plugin\", add_sys_path=True)");
  add_submodule(m, mod);
}

}  // namespace qn::py
