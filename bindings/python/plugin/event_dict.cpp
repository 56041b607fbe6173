#include "python/plugin/event_dict.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "python/frame/errors.h"
#include "python/frame/gil.h"
#include "python/frame/convert.h"
#include "util/overloaded.h"

namespace qn::py {

namespace {

using plugin::PluginEvent;
using tensor::MetaValue;

nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

// Dict keys recur in every event of a kind (a step's metrics, an op's
// members): each distinct key text becomes one str object, kept while the
// interpreter lives, so a conversion neither decodes the text nor hashes it
// again (a str keeps its hash). Used with the interpreter lock held; bounded,
// later keys are made afresh.
struct KeyTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using KeyCache = std::unordered_map<std::string, PyObject*, KeyTextHash, std::equal_to<>>;
KeyCache* g_key_cache = nullptr;

// In front of the map, a direct-mapped table of the keys met last: one
// 64-byte entry per slot with the text inline, found from a few bytes of the
// text, so a hit reads one line and compares the text instead of hashing it
// all and walking a bucket chain. An entry points at an object the map owns.
struct KeySlot {
  PyObject* obj = nullptr;
  std::uint32_t size = 0;
  char text[52] = {};
};
static_assert(sizeof(KeySlot) == 64);
constexpr std::size_t kKeySlotBits = 9;
alignas(64) KeySlot g_key_slots[std::size_t{1} << kKeySlotBits];

// The first of the two slots a text may occupy (the other is its neighbour).
std::size_t key_slot_index(std::string_view s) {
  const std::size_t n = s.size();
  std::uint64_t head = 0, tail = 0;
  if (n >= 8) {
    std::memcpy(&head, s.data(), 8);
    std::memcpy(&tail, s.data() + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t h4 = 0, t4 = 0;
    std::memcpy(&h4, s.data(), 4);
    std::memcpy(&t4, s.data() + n - 4, 4);
    head = h4;
    tail = t4;
  } else if (n > 0) {
    head = static_cast<unsigned char>(s[0]) | std::uint64_t{static_cast<unsigned char>(s[n / 2])} << 8 |
           std::uint64_t{static_cast<unsigned char>(s[n - 1])} << 16;
  }
  std::uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ (n * 0x165667B19E3779F9ull);
  h ^= h >> 29;
  return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> (64 - kKeySlotBits));
}

constexpr std::size_t kValueSlotBits = 8;
alignas(64) KeySlot g_value_slots[std::size_t{1} << kValueSlotBits];

struct IntSlot {
  PyObject* obj = nullptr;
  std::uint64_t value = 0;
};
constexpr std::size_t kIntSlotBits = 8;
IntSlot g_int_slots[std::size_t{1} << kIntSlotBits];

// Once per process, before a table first takes an object: after
// finalisation the objects are gone, so every table forgets them then
// (without touching them).
void forget_tables_at_exit() {
  static const bool registered = [] {
    Py_AtExit([] {
      if (g_key_cache) g_key_cache->clear();
      for (KeySlot& k : g_key_slots) k.obj = nullptr;
      for (KeySlot& k : g_value_slots) k.obj = nullptr;
      for (IntSlot& k : g_int_slots) k.obj = nullptr;
    });
    return true;
  }();
  (void)registered;
}

// Puts a new reference to `made` in a slot of a bounded table; the
// occupant's reference is dropped last.
void occupy(PyObject*& held, PyObject* made) {
  forget_tables_at_exit();
  PyObject* old = held;
  Py_INCREF(made);
  held = made;
  Py_XDECREF(old);
}

void set_slot_text(KeySlot& slot, std::string_view s) {
  slot.size = static_cast<std::uint32_t>(s.size());
  std::memcpy(slot.text, s.data(), s.size());
}

bool slot_holds(const KeySlot& slot, std::string_view s) {
  return slot.obj && slot.size == s.size() && std::memcmp(slot.text, s.data(), s.size()) == 0;
}

nb::str dict_key(std::string_view s) {
  constexpr std::size_t kMaxKeys = 1 << 14;
  const std::size_t index = key_slot_index(s);
  KeySlot& first = g_key_slots[index];
  if (slot_holds(first, s)) return nb::borrow<nb::str>(first.obj);
  KeySlot& second = g_key_slots[index ^ 1];
  if (slot_holds(second, s)) return nb::borrow<nb::str>(second.obj);
  if (!g_key_cache) {
    g_key_cache = new KeyCache();
    forget_tables_at_exit();
  }
  PyObject* owned = nullptr;
  nb::str key;
  if (auto it = g_key_cache->find(s); it != g_key_cache->end()) {
    owned = it->second;
    key = nb::borrow<nb::str>(owned);
  } else {
    key = text(s);
    if (g_key_cache->size() < kMaxKeys) {
      owned = key.inc_ref().ptr();
      g_key_cache->emplace(std::string(s), owned);
    }
  }
  if (owned && s.size() <= sizeof(first.text)) {
    // An empty slot first; otherwise the newcomer replaces the second way.
    KeySlot& slot = !first.obj ? first : second;
    slot.obj = owned;
    set_slot_text(slot, s);
  }
  return key;
}

// Short string values recur too (backends, kernels, kinds), and so do counts
// beyond the interpreter's own small ints (shapes, sizes): the last ones met
// are reused from direct-mapped tables whose entries hold their own
// reference, a newcomer replacing the occupant of its slot, which bounds them.
nb::object value_text(std::string_view s) {
  if (s.size() > sizeof(KeySlot::text)) return text(s);
  KeySlot& slot = g_value_slots[key_slot_index(s) >> (kKeySlotBits - kValueSlotBits)];
  if (slot_holds(slot, s)) return nb::borrow(slot.obj);
  nb::str made = text(s);
  occupy(slot.obj, made.ptr());
  set_slot_text(slot, s);
  return made;
}

// A new reference to the int v (null with the error pending when it fails).
PyObject* count_object(std::uint64_t v) {
  if (v < 256) return PyLong_FromUnsignedLongLong(v);
  IntSlot& slot = g_int_slots[(v * 0x9E3779B97F4A7C15ull) >> (64 - kIntSlotBits)];
  if (slot.obj && slot.value == v) {
    Py_INCREF(slot.obj);
    return slot.obj;
  }
  PyObject* made = PyLong_FromUnsignedLongLong(v);
  if (!made) return nullptr;
  occupy(slot.obj, made);
  slot.value = v;
  return made;
}

// A new dict with room for n items, so filling it never resizes it.
nb::dict presized_dict(std::size_t n) {
#if PY_VERSION_HEX < 0x030D0000
  PyObject* d = _PyDict_NewPresized(static_cast<Py_ssize_t>(n));
#else
  (void)n;
  PyObject* d = PyDict_New();
#endif
  if (!d) throw_pending();
  return nb::steal<nb::dict>(d);
}

// A new reference as an object; a null one raises the pending error.
nb::object steal_or_raise(PyObject* o) {
  if (!o) throw_pending();
  return nb::steal(o);
}

nb::object shape_list(const std::vector<std::size_t>& shape) {
  nb::object out = nb::steal(PyList_New(static_cast<Py_ssize_t>(shape.size())));
  if (!out) throw_pending();
  for (std::size_t i = 0; i < shape.size(); ++i) {
    PyObject* d = count_object(shape[i]);
    if (!d) throw_pending();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), d);
  }
  return out;
}

// d[key] = value, the key text taken from the shared key objects.
void set_item(nb::dict& d, std::string_view key, nb::handle value) {
  if (!value.is_valid()) throw_pending();
  if (PyDict_SetItem(d.ptr(), dict_key(key).ptr(), value.ptr()) != 0) throw_pending();
}

double wall_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

[[noreturn]] void json_error(const char* message) { throw_value_error(message); }

// The text of a str (or subclass) as UTF-8.
std::string utf8_of(PyObject* s) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &size);
  if (!data) throw_pending();
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

nb::object plugin_event_to_dict(const PluginEvent& event) {
  nb::dict d = new_dict();
  set_item(d, "ts", nb::steal(PyFloat_FromDouble(wall_clock_seconds())));
  // Event type and op names recur like keys: they share the key objects.
  set_item(d, "type", dict_key(event.bus_name()));
  std::visit(util::Overloaded{
                 [](const PluginEvent::SystemInit&) {},
                 [](const PluginEvent::SystemShutdown&) {},
                 [&](const PluginEvent::PluginLoaded& e) { d["plugin_id"] = text(e.plugin_id); },
                 [&](const PluginEvent::PluginUnloaded& e) { d["plugin_id"] = text(e.plugin_id); },
                 [&](const PluginEvent::TensorOp& e) {
                   set_item(d, "op_name", dict_key(e.op_name));
                   set_item(d, "input_shape", shape_list(e.input_shape));
                   set_item(d, "output_shape", shape_list(e.output_shape));
                 },
                 [&](const PluginEvent::EpochStart& e) {
                   d["epoch"] = nb::steal(PyLong_FromUnsignedLongLong(e.epoch));
                 },
                 [&](const PluginEvent::EpochEnd& e) {
                   d["epoch"] = nb::steal(PyLong_FromUnsignedLongLong(e.epoch));
                   d["loss"] = nb::steal(PyFloat_FromDouble(static_cast<double>(e.loss)));
                 },
                 [&](const PluginEvent::BackendChanged& e) { d["backend"] = text(e.backend); },
                 [&](const PluginEvent::Telemetry& e) {
                   nb::dict data = new_dict();
                   for (const auto& [name, v] : e.data) data[dict_key(name)] = nb::steal(PyFloat_FromDouble(v));
                   d["data"] = data;
                 },
                 [&](const PluginEvent::Custom& e) {
                   set_item(d, "event_type", dict_key(e.event_type));
                   if (const MetaValue* json = e.data.get<MetaValue>()) set_item(d, "payload", json_to_py(*json));
                   else if (const std::string* s = e.data.get<std::string>()) set_item(d, "payload", text(*s));
                   else set_item(d, "payload", nb::none());
                 }},
             event.value);
  return std::move(d);
}

MetaValue py_to_json(nb::handle payload, std::size_t depth) {
  if (depth > kMaxJsonPayloadDepth) json_error("payload is too deeply nested to encode as JSON");
  PyObject* obj = payload.ptr();
  if (obj == Py_None) return MetaValue::null();
  if (Py_TYPE(obj) == &PyBool_Type) return MetaValue::boolean(obj == Py_True);
  if (PyLong_Check(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred()) throw_pending();
    if (overflow == 0) return v < 0 ? MetaValue::integer(v) : MetaValue::uint(static_cast<std::uint64_t>(v));
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return MetaValue::uint(u);
      PyErr_Clear();
    }
    json_error("int is out of range for JSON encoding");
  }
  if (PyFloat_Check(obj)) {
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) throw_pending();
    if (!std::isfinite(v)) json_error("float payload must be finite for JSON encoding");
    return MetaValue::f64(v);
  }
  if (PyUnicode_Check(obj)) {
    nb::object s = nb::steal(PyObject_Str(obj));
    if (!s) throw_pending();
    return MetaValue::string(utf8_of(s.ptr()));
  }
  if (PyDict_Check(obj)) {
    // A snapshot of the items: a key's or value's conversion may change the dict.
    nb::object items = nb::steal(PyDict_Items(obj));
    if (!items) throw_pending();
    MetaValue out = MetaValue::object();
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
      PyObject* key = PyTuple_GET_ITEM(pair, 0);
      if (!PyUnicode_Check(key)) json_error("dict keys must be strings for JSON encoding");
      std::string name = utf8_of(key);
      out.put(name, py_to_json(PyTuple_GET_ITEM(pair, 1), depth + 1));
    }
    return out;
  }
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    nb::object items = nb::steal(PySequence_Tuple(obj));  // a list may change while it converts
    if (!items) throw_pending();
    MetaValue out = MetaValue::array();
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out.push(py_to_json(PyTuple_GET_ITEM(items.ptr(), i), depth + 1));
    return out;
  }
  json_error("payload must be JSON-like (None/bool/int/float/str/dict/list/tuple)");
}

nb::object json_to_py(const MetaValue& value) {
  switch (value.kind()) {
    case MetaValue::Kind::Null: return nb::none();
    case MetaValue::Kind::Bool: return nb::bool_(value.as_bool());
    case MetaValue::Kind::UInt: return steal_or_raise(count_object(value.as_uint()));
    case MetaValue::Kind::Int:
      if (value.as_int() >= 0) return steal_or_raise(count_object(static_cast<std::uint64_t>(value.as_int())));
      return steal_or_raise(PyLong_FromLongLong(value.as_int()));
    case MetaValue::Kind::Float: return nb::steal(PyFloat_FromDouble(value.as_float()));
    case MetaValue::Kind::String: return value_text(value.as_string());
    case MetaValue::Kind::Array: {
      nb::list out = new_list();
      for (const MetaValue& item : value.items()) out.append(json_to_py(item));
      return std::move(out);
    }
    case MetaValue::Kind::Object: {
      nb::dict out = presized_dict(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) set_item(out, value.key_at(i), json_to_py(value.value_at(i)));
      return std::move(out);
    }
  }
  return nb::none();
}

SharedPyObject::~SharedPyObject() {
  if (interpreter_finalizing()) return;  // the interpreter is going away with its objects
  AnyThreadGil gil;
  Py_DECREF(obj_);
}

nb::object event_dict_or_report(const PluginEvent& event) {
  try {
    return plugin_event_to_dict(event);
  } catch (...) {
    set_current_exception();
    display_pending_exception();
    return nb::object();
  }
}

void call_with_event_dict(const SharedPyObject& callable, const PluginEvent& event) {
  if (interpreter_finalizing()) return;
  AnyThreadGil gil;
  nb::object dict = event_dict_or_report(event);
  if (!dict.is_valid()) return;
  nb::object fn = callable.get();
  PyObject* result = PyObject_CallOneArg(fn.ptr(), dict.ptr());
  if (!result) display_dropped_exception();
  else listener_returned();
  Py_XDECREF(result);
}

nb::object plugin_event_types(nb::handle, Args&) {
  static const char* const kTypes[][2] = {
      {"SystemInit", "System initialization event"},
      {"SystemShutdown", "System shutdown event"},
      {"PluginLoaded", "Plugin loaded event"},
      {"PluginUnloaded", "Plugin unloaded event"},
      {"TensorOp", "Tensor operation completed"},
      {"TensorOpMeta", "Tensor operation metadata emitted"},
      {"EpochStart", "Training epoch started"},
      {"EpochEnd", "Training epoch completed"},
      {"BackendChanged", "Backend changed"},
      {"Telemetry", "Telemetry data emitted"},
      {"ZSpaceTrace", "Z-space trace event"},
      {"*", "Wildcard subscription (all events)"},
  };
  nb::dict out = new_dict();
  for (const auto& row : kTypes) out[row[0]] = nb::str(row[1]);
  return std::move(out);
}

}  // namespace qn::py
