// save_json, load_json, save_bincode and load_bincode of the nn submodule: a
// state dict or a module's state to a file and back, in the JSON or binary
// form of nn/state_files.h. The path must be a str and is read first; a save
// takes the module argument as a state dict when it is one, else dispatches
// it as a module (borrowed shared); a load with None returns the file's
// entries as (name, Tensor) pairs sorted by name, else loads the file into
// the dispatched module (borrowed exclusively).
#include "python/nn/state/state_files.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "nn/state/state_files.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/gil.h"
#include "python/frame/interrupt.h"
#include "python/nn/module/dispatch.h"
#include "python/nn/state/state_dict.h"
#include "python/tensor/object.h"

namespace qn::py {

namespace {

// A file's read or write runs without the interpreter lock (without_gil):
// reading a FIFO waits for its writer, writing one for its reader, and either
// may be another thread of this process, which needs the lock to go on.

struct Form {
  tensor::Status (*write_state)(const nn::StateDict&, const std::string&);
  tensor::Result<nn::StateDict> (*read_state)(const std::string&);
};

constexpr Form kJson{nn::write_state_dict_json_file, nn::read_state_dict_json_file};
constexpr Form kBinary{nn::write_state_dict_binary_file, nn::read_state_dict_binary_file};

nb::object save(const Form& form, Args& a) {
  const std::string path = to_string(a[1], "path");
  if (std::optional<nn::StateDict> state = state_dict_from_py(a[0])) {
    // The state is the call's own copy: the write needs no interpreter lock.
    unwrap(interruptible_io([&] { return form.write_state(*state, path); }));
    return nb::none();
  }
  // A module's state is taken under its borrow, which is held over the write
  // (no call can change the module meanwhile), and written without the lock.
  dispatch_nn_module(a[0], ModuleBorrow::Shared, [&](nn::Module& m) {
    const nn::StateDict state = unwrap(m.state_dict());
    unwrap(interruptible_io([&] { return form.write_state(state, path); }));
  });
  return nb::none();
}

nb::object load(const Form& form, Args& a) {
  const std::string path = to_string(a[1], "path");
  if (a[0].is_none()) {
    nn::StateDict state = unwrap(interruptible_io([&] { return form.read_state(path); }));
    std::vector<nn::StateDict::value_type*> entries;
    entries.reserve(state.size());
    for (auto& entry : state) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* x, const auto* y) { return x->first < y->first; });
    nb::list out = new_list();
    for (auto* entry : entries) out.append(nb::make_tuple(nb::str(entry->first.data(), entry->first.size()),
                                                          wrap_tensor(std::move(entry->second))));
    return out;
  }
  // The argument is checked as a module first, then the file is read without
  // the module borrowed, then its state is loaded into the module.
  dispatch_nn_module(a[0], ModuleBorrow::Exclusive, [](nn::Module&) {});
  nn::StateDict state = unwrap(interruptible_io([&] { return form.read_state(path); }));
  dispatch_nn_module(a[0], ModuleBorrow::Exclusive, [&](nn::Module& m) { unwrap(m.load_state_dict(state)); });
  return nb::none();
}

nb::object save_json(nb::handle, Args& a) { return save(kJson, a); }
nb::object load_json(nb::handle, Args& a) { return load(kJson, a); }
nb::object save_bincode(nb::handle, Args& a) { return save(kBinary, a); }
nb::object load_bincode(nb::handle, Args& a) { return load(kBinary, a); }

}  // namespace

void register_state_file_functions(nb::handle nn) {
  def<save_json>(nn, "save_json", "(module, path)");
  def<load_json>(nn, "load_json", "(module, path)");
  def<save_bincode>(nn, "save_bincode", "(module, path)");
  def<load_bincode>(nn, "load_bincode", "(module, path)");
}

}  // namespace qn::py
