// Loading plugins from installed distributions (entry points) and from Python
// source files: discovery, the instantiation rule, and the batch step that
// checks, orders by dependencies and registers what was found.
//
// Everything runs on the caller's thread with the interpreter lock held. All
// checks happen before the first registry change; after that nothing is
// rolled back.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "plugin/registry.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/interrupt.h"
#include "python/plugin/loaders.h"
#include "python/plugin/python_plugin.h"
#include "util/file_save.h"
#include "util/rng.h"

namespace qn::py {

namespace {

namespace fs = std::filesystem;
using plugin::PluginMetadata;
using plugin::PluginRegistry;

// One discovered plugin waiting for registration. The loaders fill a whole vector of these, with
// their own source keys already written into `metadata`, before register_plugin_batch touches the
// registry; that step moves the metadata out, so a candidate serves for one registration.
struct PluginCandidate {
  PluginMetadata metadata;
  nb::object object;
};

nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

// Like the two helpers below, this wraps a C API call that returns either a new reference, which
// steal takes over, or null with a Python exception set, which throw_pending turns into the C++
// exception.
nb::object import_module(const char* name) {
  PyObject* m = PyImport_ImportModule(name);
  if (!m) throw_pending();
  return nb::steal(m);
}

nb::object call0(nb::handle fn) {
  PyObject* r = PyObject_CallNoArgs(fn.ptr());
  if (!r) throw_pending();
  return nb::steal(r);
}

nb::object attr_or_throw(nb::handle obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (!v) throw_pending();
  return nb::steal(v);
}

// The attribute, or nullopt when the lookup raises an Exception (the error is
// dropped); an interrupt it raises (KeyboardInterrupt, SystemExit) propagates.
std::optional<nb::object> attr_or_none(nb::handle obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (!v) {
    drop_pending_exception();
    return std::nullopt;
  }
  return nb::steal(v);
}

// The items of an iterable, each through `each`; `not_iterable` is raised as
// TypeError when the value cannot be iterated.
template <class Each>
void for_each_item(nb::handle value, const std::string& not_iterable, Each&& each) {
  nb::object it = nb::steal(PyObject_GetIter(value.ptr()));
  if (!it) {
    drop_pending_exception();
    throw_type_error(not_iterable);
  }
  while (PyObject* raw = PyIter_Next(it.ptr())) each(nb::steal(raw));
  // PyIter_Next returns null both at the end and when the iterator raises, so the pending error is
  // the only sign that the items were cut short.
  if (PyErr_Occurred()) throw_pending();
}

}  // namespace

// Turns a class or factory into a plugin by calling it without arguments; anything that is not
// callable comes back as a new reference to itself. With `def make()` the empty bind succeeds and
// the result of the call is returned, while `def handler(event)` fails to bind and is returned
// uncalled.
nb::object instantiate_plugin_object(nb::handle obj, bool instantiate) {
  if (!instantiate || !PyCallable_Check(obj.ptr())) return nb::borrow(obj);
  // When the signature shows that the object needs arguments it is the plugin
  // itself; otherwise it is called and its errors propagate. Objects without a
  // readable signature are called, and only their TypeError is taken as "needs
  // arguments".
  bool readable = false;
  {
    nb::object inspect = import_module("inspect");
    PyObject* sig = PyObject_CallOneArg(attr_or_throw(inspect, "signature").ptr(), obj.ptr());
    if (sig) {
      readable = true;
      nb::object signature = nb::steal(sig);
      // bind() with no arguments raises TypeError if a required parameter is left over. It tests
      // the call without running any of the plugin's code.
      PyObject* bound = PyObject_CallNoArgs(attr_or_throw(signature, "bind").ptr());
      if (!bound) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_pending();
        PyErr_Clear();
        return nb::borrow(obj);
      }
      Py_DECREF(bound);
    } else {
      // Some callables, certain builtins among them, have no signature to inspect. The error is
      // dropped and `readable` stays false, which selects the more lenient handling after the
      // call.
      drop_pending_exception();
    }
  }
  PyObject* r = PyObject_CallNoArgs(obj.ptr());
  if (r) return nb::steal(r);
  // When the signature was readable, bind has already accepted an empty call, so a TypeError here
  // counts as the plugin's own error and propagates instead of being taken for missing arguments.
  if (!readable && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    return nb::borrow(obj);
  }
  throw_pending();
}

namespace {

// Checks, orders and registers a batch; `duplicate` gets the offending id.
template <class Duplicate>
nb::object register_plugin_batch(std::vector<PluginCandidate>& batch, bool replace, Duplicate&& duplicate) {
  // The order comes from a topological sort in which an edge runs from a dependency to the plugin
  // that needs it. For the batch a (needs b), b, c the in-degrees are 1, 0, 0; b and c start in
  // the queue, placing b releases a, and the order becomes b, c, a.
  PluginRegistry& registry = PluginRegistry::global();
  const std::size_t n = batch.size();
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) {
    // emplace leaves the first entry in place and reports false for a repeated id, so two plugins
    // of one batch can't share an id even when `replace` is set.
    if (!index.emplace(batch[i].metadata.id, i).second) throw_value_error(duplicate(batch[i].metadata.id));
  }
  std::vector<std::vector<std::size_t>> dependents(n);
  std::vector<std::size_t> in_degree(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& id = batch[i].metadata.id;
    std::vector<std::string> deps;
    for (const auto& entry : batch[i].metadata.dependencies) deps.push_back(entry.first);
    // Sorting makes the error for a bad dependency independent of the order in which the metadata
    // holds its entries: the smallest offending id is reported.
    std::sort(deps.begin(), deps.end());
    for (const std::string& d : deps) {
      if (d == id) throw_value_error("plugin '" + id + "' depends on itself");
      // The batch is searched before the registry, so a dependency that is both loaded now and
      // already registered still creates an edge and is registered again ahead of its dependent.
      if (auto it = index.find(d); it != index.end()) {
        dependents[it->second].push_back(i);
        ++in_degree[i];
      } else if (!registry.get(d)) {
        throw_value_error("plugin '" + id + "' depends on '" + d + "' which is not registered");
      }
    }
  }
  std::deque<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i)
    if (in_degree[i] == 0) ready.push_back(i);
  std::vector<std::size_t> order;
  while (!ready.empty()) {
    const std::size_t i = ready.front();
    ready.pop_front();
    order.push_back(i);
    for (const std::size_t j : dependents[i]) {
      if (in_degree[j] > 0 && --in_degree[j] == 0) ready.push_back(j);
    }
  }
  // A plugin on a cycle never reaches in-degree 0, and neither does one that depends on it. If a
  // and b need each other and c needs a, the message lists a, b and c although c is not on the
  // cycle itself.
  if (order.size() < n) {
    std::vector<bool> placed(n, false);
    for (const std::size_t i : order) placed[i] = true;
    std::vector<std::string> left;
    for (std::size_t i = 0; i < n; ++i)
      if (!placed[i]) left.push_back(batch[i].metadata.id);
    std::sort(left.begin(), left.end());
    std::string joined;
    for (std::size_t i = 0; i < left.size(); ++i) joined += (i ? ", " : "") + left[i];
    throw_value_error("cyclic dependencies among loaded plugins: " + joined);
  }
  // Old registrations go in the reverse of the load order, so that a dependent is removed before
  // the plugin it depends on. Only ids present in this batch are touched.
  if (replace) {
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const std::string& id = batch[*it].metadata.id;
      if (registry.get(id)) unwrap(raising_kept_interrupt([&] { return registry.unregister(id); }));
    }
  }
  nb::list registered = new_list();
  // Dependencies are registered before the plugins that need them, and the returned list follows
  // this order rather than the order of discovery. The metadata is moved from here on, so the ids
  // in `batch` must not be read afterwards.
  for (const std::size_t i : order) {
    registered.append(text(PythonPlugin::register_object(batch[i].object, std::move(batch[i].metadata), false)));
  }
  return std::move(registered);
}

// ---------------------------------------------------------------------------
// Entry points

// load_entrypoints(group="quenlith.plugins", *, instantiate=True, replace=False)
nb::object load_entrypoints(nb::handle, Args& a) {
  const std::string group = a.given(0) ? to_string(a[0], "group") : std::string("quenlith.plugins");
  const bool instantiate = arg_bool(a, 1, true);
  const bool replace = arg_bool(a, 2, false);
  (void)PluginRegistry::global();
  nb::object metadata = import_module("importlib.metadata");
  nb::object all = call0(attr_or_throw(metadata, "entry_points"));
  nb::object selected;
  // entry_points() may return an object with select() or a plain dict from group to entry points.
  // select() is tried first because a dict subclass can offer it as well.
  if (auto select = attr_or_none(all, "select")) {
    nb::object kwargs = new_dict();
    PyDict_SetItemString(kwargs.ptr(), "group", text(group).ptr());
    // PyObject_Call needs a real tuple for the positional arguments, even when there are none.
    nb::object empty = nb::steal(PyTuple_New(0));
    PyObject* r = PyObject_Call(select->ptr(), empty.ptr(), kwargs.ptr());
    if (!r) throw_pending();
    selected = nb::steal(r);
  } else if (PyDict_Check(all.ptr())) {
    // The result is a borrowed reference, and null means either a missing key or an error, hence
    // the second test. A missing group becomes None and ends as an empty list.
    PyObject* v = PyDict_GetItemWithError(all.ptr(), text(group).ptr());
    if (!v && PyErr_Occurred()) throw_pending();
    selected = v ? nb::borrow(v) : nb::none();
  } else {
    throw_type_error("entry_points() returned an unsupported type (expected EntryPoints or dict)");
  }
  if (selected.is_none()) return new_list();
  std::vector<PluginCandidate> batch;
  for_each_item(selected, "entry_points() result is not iterable for the selected group", [&](nb::object ep) {
    // Loading an entry point imports its module and so runs plugin code. An exception here or in
    // the two steps below ends the whole load while the registry is still unchanged.
    nb::object loaded = call0(attr_or_throw(ep, "load"));
    nb::object obj = instantiate_plugin_object(loaded, instantiate);
    PluginMetadata md = plugin_metadata_from_object(obj);
    // These keys are assigned after the plugin's own metadata has been read, so they overwrite
    // values the plugin gave under the same names.
    md.metadata["quenlith.source"] = "entrypoint";
    md.metadata["quenlith.entrypoint_group"] = group;
    for (const auto& [attr, key] : {std::pair{"name", "quenlith.entrypoint_name"},
                                    std::pair{"value", "quenlith.entrypoint_value"}}) {
      auto v = attr_or_none(ep, attr);
      // Name and value are optional extras: if the attribute is missing, is not a str or can't be
      // encoded as UTF-8, its key is left out and the load goes on.
      if (v && PyUnicode_Check(v->ptr())) {
        Py_ssize_t size = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(v->ptr(), &size)) md.metadata[key] = std::string(s, size);
        else PyErr_Clear();
      }
    }
    batch.push_back({std::move(md), std::move(obj)});
  });
  if (batch.empty()) return new_list();
  return register_plugin_batch(batch, replace, [&](const std::string& id) {
    return "duplicate plugin id '" + id + "' discovered while loading entrypoints for group '" + group + "'";
  });
}

// ---------------------------------------------------------------------------
// Source paths

// The text after the last "." of the file name; none for a name whose only
// "." is its first character.
std::optional<std::string> extension_of(const fs::path& p) {
  // "a.py" and "a.b.py" give "py", "a." gives an empty extension, and ".py" gives none.
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string path_text(const fs::path& p) { return p.string(); }

// A directory by device and inode, as stat reports it after following links.
struct DirId {
  // Inode numbers are unique only within one filesystem, so the device is needed to tell
  // directories on different mounts apart.
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

// Returns nullopt if stat fails; the walk then goes on without the loop check for that directory
// instead of raising.
std::optional<DirId> dir_id(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

// `open` holds the directories being walked, outermost first: a link back to
// one of them would lead into the same tree again (endlessly, up to the
// system's link limit, and with two such links exponentially), so it is not
// entered.
void walk_plugin_directory(const fs::path& dir, bool recursive, std::vector<fs::path>& out,
                           std::vector<DirId>& open) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw_value_error("failed to read directory '" + path_text(dir) + "': " + util::os_error_text(ec.value()));
  const std::optional<DirId> self = dir_id(dir);
  // Pushed only once the directory has been opened, and popped at the end of this call, so `open`
  // holds just the chain of ancestors. A link to a sibling directory is therefore still entered,
  // and its files are listed under both paths.
  if (self) open.push_back(*self);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw_value_error("failed to read directory entry: " + util::os_error_text(ec.value()));
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    if (name.starts_with(".")) continue;
    std::error_code sec;
    // status follows links. A broken link or an entry that can't be examined is neither a
    // directory nor a regular file, so it is skipped without an error.
    const fs::file_status st = fs::status(entry, sec);
    if (fs::is_directory(st)) {
      if (!recursive || name == "__pycache__") continue;
      const std::optional<DirId> id = dir_id(entry);
      if (id && std::find(open.begin(), open.end(), *id) != open.end()) continue;
      walk_plugin_directory(entry, recursive, out, open);
    } else if (fs::is_regular_file(st) && extension_of(entry) == "py" && name != "__init__.py") {
      // The extension test is case-sensitive, so "x.PY" is not collected.
      out.push_back(entry);
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop as if the
  // listing were complete; the error code has to be tested once more here.
  if (ec) throw_value_error("failed to read directory entry: " + util::os_error_text(ec.value()));
  if (self) open.pop_back();
}

// Returns the files to load in a fixed order. A path that names a file directly only has to end in
// .py; the filters of the walk for hidden names and "__init__.py" do not apply to it.
std::vector<fs::path> collect_plugin_files(const std::string& path, bool recursive) {
  constexpr const char* kNoSuchPath = "load_path expects a filesystem path pointing to a .py file or directory";
  // No file has a NUL byte in its name; the system would see the name cut at
  // it and walk or load another path.
  if (util::holds_nul(path)) throw_value_error(kNoSuchPath);
  const fs::path p(path);
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (fs::is_regular_file(st)) {
    if (extension_of(p) != "py") throw_value_error("load_path expects a .py file or directory containing .py files");
    return {p};
  }
  if (fs::is_directory(st)) {
    std::vector<fs::path> out;
    std::vector<DirId> open;
    walk_plugin_directory(p, recursive, out, open);
    // Directory iteration has no defined order, so sorting makes the load order repeatable. The
    // comparison is bytewise: "d/B.py" comes before "d/a.py", and "d/a.py" before "d/a/b.py",
    // since "." sorts below "/".
    std::sort(out.begin(), out.end(), [](const fs::path& x, const fs::path& y) { return x.string() < y.string(); });
    out.erase(std::unique(out.begin(), out.end(), [](const fs::path& x, const fs::path& y) {
                return x.string() == y.string();
              }),
              out.end());
    return out;
  }
  throw_value_error(kNoSuchPath);
}

bool valid_utf8(std::string_view s) {
  nb::object u = nb::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
  if (!u) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// Builds prefix, stem and path hash, joined by underscores. The hash keeps files of the same name
// in different directories apart, and the same path text gives the same name each time, which is
// how import_plugin_module finds a module again. The path is hashed as written, so "a.py" and
// "./a.py" become two modules.
std::string plugin_module_name(const std::string& prefix, const fs::path& file) {
  std::string bytes = path_text(file);
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  // This byte is part of the hashed input; leaving it out would change the generated module names.
  data.push_back(0xFF);
  const std::uint64_t hash = util::siphash13(data, 0, 0);
  // Sixteen hex digits and the terminating NUL.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  std::string stem = "plugin";
  const std::string name = file.filename().string();
  // A file name that is not valid UTF-8 keeps the stem "plugin"; the hash still tells such files
  // apart.
  if (!name.empty() && valid_utf8(name)) {
    const auto dot = name.rfind('.');
    const std::string base = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    std::string s;
    for (const char c : base) {
      const auto u = static_cast<unsigned char>(c);
      // Each character outside ASCII letters and digits gives one underscore, however many bytes
      // it takes: "my-é.py" becomes "my__".
      if ((u & 0xC0) == 0x80) continue;  // continuation byte of the character already written
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      s.push_back(alnum ? c : '_');
    }
    // A leading digit gets an underscore in front, so "2fa.py" has the stem "_2fa".
    if (!s.empty()) stem = (s[0] >= '0' && s[0] <= '9') ? "_" + s : s;
  }
  return prefix + "_" + stem + "_" + hex;
}

// Python code can rebind sys.modules or sys.path to any object. The type is checked here because
// callers go on with dict and list calls, including PyList_GET_SIZE and PyList_GET_ITEM, which do
// no checking of their own.
nb::object sys_attr_of_type(const char* name, PyTypeObject* type, const char* type_name) {
  nb::object sys = import_module("sys");
  nb::object v = attr_or_throw(sys, name);
  if (!PyObject_TypeCheck(v.ptr(), type)) throw_type_error(conversion_text(v, type_name));
  return v;
}

nb::object import_plugin_module(const std::string& name, const fs::path& file, bool reload) {
  nb::object modules = sys_attr_of_type("modules", &PyDict_Type, "PyDict");
  nb::str key = text(name);
  PyObject* existing = PyDict_GetItemWithError(modules.ptr(), key.ptr());
  if (!existing && PyErr_Occurred()) throw_pending();
  // Without `reload`, a module already in sys.modules is returned without running its code again,
  // so edits to the file have no effect.
  if (!reload && existing) return nb::borrow(existing);
  // The dictionary lookup only borrowed the old module. This reference keeps it alive once its
  // entry is overwritten, so that `restore` can put it back.
  nb::object previous = existing ? nb::borrow(existing) : nb::object();
  nb::object util = import_module("importlib.util");
  nb::str file_text = text(path_text(file));
  nb::object spec = nb::steal(PyObject_CallFunctionObjArgs(attr_or_throw(util, "spec_from_file_location").ptr(),
                                                           key.ptr(), file_text.ptr(), nullptr));
  if (!spec) throw_pending();
  if (spec.is_none()) throw_value_error("failed to build import spec for '" + name + "'");
  nb::object module = nb::steal(PyObject_CallOneArg(attr_or_throw(util, "module_from_spec").ptr(), spec.ptr()));
  if (!module) throw_pending();
  // The module is entered before its code runs, as the import system does, so that code looking
  // itself up in sys.modules during execution finds it.
  if (PyDict_SetItem(modules.ptr(), key.ptr(), module.ptr()) != 0) throw_pending();
  // A module whose execution raises leaves sys.modules as it was before.
  auto restore = [&] {
    PyObject *t, *v, *tb;
    // The dictionary calls below must not run with an exception pending, so it is set aside and
    // put back afterwards. An error from those calls, such as a KeyError because the module
    // removed its own entry, is cleared and does not replace the original.
    PyErr_Fetch(&t, &v, &tb);
    if (previous.is_valid()) PyDict_SetItem(modules.ptr(), key.ptr(), previous.ptr());
    else PyDict_DelItem(modules.ptr(), key.ptr());
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
  };
  try {
    if (reload) {
      // A reload reads and compiles the source itself. exec_module could accept cached bytecode
      // that still matches the file's time and size, and so miss a quick edit of equal length.
      nb::object machinery = import_module("importlib.machinery");
      nb::object loader = nb::steal(PyObject_CallFunctionObjArgs(
          attr_or_throw(machinery, "SourceFileLoader").ptr(), key.ptr(), file_text.ptr(), nullptr));
      if (!loader) throw_pending();
      nb::object source = nb::steal(PyObject_CallOneArg(attr_or_throw(loader, "get_source").ptr(), key.ptr()));
      if (!source) throw_pending();
      if (source.is_none()) throw_value_error("failed to read plugin source for '" + name + "'");
      nb::object builtins = import_module("builtins");
      nb::object code = nb::steal(PyObject_CallFunctionObjArgs(attr_or_throw(builtins, "compile").ptr(), source.ptr(),
                                                               file_text.ptr(), nb::str("exec").ptr(), nullptr));
      if (!code) throw_pending();
      // The module's dictionary serves as both globals and locals, so top-level definitions become
      // module attributes and functions see them as globals.
      nb::object dict = attr_or_throw(module, "__dict__");
      nb::object done = nb::steal(PyObject_CallFunctionObjArgs(attr_or_throw(builtins, "exec").ptr(), code.ptr(),
                                                               dict.ptr(), dict.ptr(), nullptr));
      if (!done) throw_pending();
    } else {
      nb::object loader = attr_or_throw(spec, "loader");
      if (loader.is_none()) throw_value_error("import spec for '" + name + "' has no loader");
      nb::object done = nb::steal(PyObject_CallOneArg(attr_or_throw(loader, "exec_module").ptr(), module.ptr()));
      if (!done) throw_pending();
    }
  } catch (nb::python_error& e) {
    // The caught exception has to be pending again before `restore` runs, because `restore`
    // fetches it from the interpreter and sets it again for throw_pending.
    e.restore();
    restore();
    throw_pending();
  }
  return module;
}

// Tries the names in a fixed order, and the first attribute that is present and not None decides
// alone. An empty `__quenlith_plugins__` list therefore also ends the search: `plugin` is not
// looked at and the result is empty.
std::vector<nb::object> discover_module_plugins(nb::handle module, const fs::path& file, bool instantiate,
                                                bool strict) {
  std::vector<nb::object> out;
  auto add = [&](nb::object value) { out.push_back(instantiate_plugin_object(value, instantiate)); };
  bool decided = false;
  for (const char* name : {"__quenlith_plugins__", "quenlith_plugins", "plugins"}) {
    if (decided) break;
    auto v = attr_or_none(module, name);
    if (!v || v->is_none()) continue;
    decided = true;
    for_each_item(*v, std::string("module attribute '") + name + "' must be an iterable of plugins", add);
  }
  for (const char* name : {"create_plugins", "get_plugins"}) {
    if (decided) break;
    auto v = attr_or_none(module, name);
    if (!v || v->is_none()) continue;
    decided = true;
    if (!PyCallable_Check(v->ptr())) throw_type_error(std::string("module attribute '") + name + "' must be callable");
    nb::object result = call0(*v);
    // A factory that returns None yields no plugins, but it has still decided the search.
    if (!result.is_none())
      for_each_item(result, std::string("module factory '") + name + "()' must return an iterable of plugins", add);
  }
  for (const char* name : {"create_plugin", "get_plugin", "plugin", "PLUGIN"}) {
    if (decided) break;
    auto v = attr_or_none(module, name);
    if (!v || v->is_none()) continue;
    decided = true;
    // There is no test for a callable here, since `add` handles both cases: with `instantiate` a
    // `create_plugin` function is called, and without it the function object itself is taken as
    // the plugin.
    add(*v);
  }
  // `strict` applies to each file: a single helper file without plugins fails the whole load,
  // before anything is registered.
  if (out.empty() && strict) throw_value_error("no plugins discovered in '" + path_text(file) + "'");
  return out;
}

// Prefers the absolute path with links resolved. If that fails, a relative path is joined to the
// current directory, and if that is unknown too, the path is kept as given.
std::string source_path_of(const fs::path& file) {
  std::error_code ec;
  fs::path resolved = fs::canonical(file, ec);
  if (!ec) return path_text(resolved);
  if (file.is_absolute()) return path_text(file);
  fs::path cwd = fs::current_path(ec);
  return ec ? path_text(file) : path_text(cwd / file);
}

// Imports every file and collects its plugins before registering any. If a later file fails, the
// registry is unchanged, but modules already executed stay in sys.modules and added directories
// stay in sys.path.
nb::object load_path_impl(const std::string& path, bool recursive, bool instantiate, bool strict, bool reload,
                          bool replace, const std::string& prefix, bool add_sys_path) {
  (void)PluginRegistry::global();
  const std::vector<fs::path> files = collect_plugin_files(path, recursive);
  if (files.empty()) {
    if (strict) throw_value_error("no python files found under '" + path + "'. expected at least one .py file");
    return new_list();
  }
  nb::object sys_path = sys_attr_of_type("path", &PyList_Type, "PyList");
  if (add_sys_path) {
    std::vector<std::string> dirs;
    for (const fs::path& f : files) {
      // A bare name such as "a.py" has no parent path and adds an empty entry, which Python reads
      // as the current directory.
      if (f.has_parent_path()) dirs.push_back(path_text(f.parent_path()));
      else if (!f.filename().empty()) dirs.emplace_back();
    }
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    std::vector<std::string> present;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sys_path.ptr()); ++i) {
      PyObject* e = PyList_GET_ITEM(sys_path.ptr(), i);
      // Entries that are not str, or that can't be encoded as UTF-8, can't match a directory here
      // and are passed over.
      if (!PyUnicode_Check(e)) continue;
      Py_ssize_t size = 0;
      if (const char* s = PyUnicode_AsUTF8AndSize(e, &size)) present.emplace_back(s, size);
      else PyErr_Clear();
    }
    // Inserting at the front in reverse order leaves the new directories ascending: for a and b, b
    // goes in first and then a ahead of it. Directories already listed keep their position.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      if (std::find(present.begin(), present.end(), *it) != present.end()) continue;
      if (PyList_Insert(sys_path.ptr(), 0, text(*it).ptr()) != 0) throw_pending();
    }
  }
  // Import finders cache directory listings; without this, a helper module added since the last
  // import might not be found by a reloaded plugin.
  if (reload) (void)call0(attr_or_throw(import_module("importlib"), "invalidate_caches"));
  std::vector<PluginCandidate> batch;
  for (const fs::path& file : files) {
    const std::string module_name = plugin_module_name(prefix, file);
    nb::object module = import_plugin_module(module_name, file, reload);
    for (nb::object& obj : discover_module_plugins(module, file, instantiate, strict)) {
      PluginMetadata md = plugin_metadata_from_object(obj);
      md.metadata["quenlith.source"] = "path";
      md.metadata["quenlith.source_path"] = source_path_of(file);
      md.metadata["quenlith.source_module"] = module_name;
      batch.push_back({std::move(md), std::move(obj)});
    }
  }
  if (batch.empty()) return new_list();
  return register_plugin_batch(batch, replace, [&](const std::string& id) {
    return "duplicate plugin id '" + id + "' discovered while loading '" + path + "'";
  });
}

}  // namespace

// load_path(path, *, recursive=True, instantiate=True, strict=False, reload=False, replace=False,
//           module_prefix="quenlith_path_plugin", add_sys_path=True)
nb::object plugin_load_path(nb::handle, Args& a) {
  const std::string path = to_string(a[0], "path");
  const bool recursive = arg_bool(a, 1, true), instantiate = arg_bool(a, 2, true), strict = arg_bool(a, 3, false);
  const bool reload = arg_bool(a, 4, false), replace = arg_bool(a, 5, false);
  const std::string prefix = a.given(6) ? to_string(a[6], "module_prefix") : std::string("quenlith_path_plugin");
  const bool add_sys_path = arg_bool(a, 7, true);
  return load_path_impl(path, recursive, instantiate, strict, reload, replace, prefix, add_sys_path);
}

// reload_path(path, *, recursive=True, instantiate=True, strict=False,
//             module_prefix="quenlith_path_plugin", add_sys_path=True)
nb::object plugin_reload_path(nb::handle, Args& a) {
  const std::string path = to_string(a[0], "path");
  const bool recursive = arg_bool(a, 1, true), instantiate = arg_bool(a, 2, true), strict = arg_bool(a, 3, false);
  const std::string prefix = a.given(4) ? to_string(a[4], "module_prefix") : std::string("quenlith_path_plugin");
  const bool add_sys_path = arg_bool(a, 5, true);
  // The two fixed true values are `reload` and `replace`: the files are executed again, and
  // plugins registered under the same ids are unregistered before the new ones go in.
  return load_path_impl(path, recursive, instantiate, strict, true, true, prefix, add_sys_path);
}

// load_entrypoints sits in the unnamed namespace and can't be reached from other source files;
// this forwards to it under a name that can.
nb::object plugin_load_entrypoints(nb::handle self, Args& a) { return load_entrypoints(self, a); }

}  // namespace qn::py
