// Data sets and loaders in Python: the Dataset, DataLoader and DataLoaderIter
// classes and from_samples of quenlith.nn, and their twins in the quenlith.dataset
// submodule (Dataset, DataLoader, DataLoaderIterator).
//
// One implementation serves both families; a family names its classes and
// module path, says whether its loaders and iterators belong to the creating
// thread, and whether zero counts are refused. The families are distinct
// Python types: no method of one accepts an object of the other. Every call
// holds the interpreter lock; batches are built inside next() on the caller's
// thread.
#include "python/nn/data/dataset.h"

#include <optional>
#include <utility>
#include <vector>

#include "nn/data/dataset.h"
#include "python/areas.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/thread_bound.h"
#include "python/tensor/object.h"

namespace qn::py {

namespace {

// What tells the two families apart.
struct Family {
  ClassSpec dataset, loader, iter;
  const char* loader_path;  // type paths of the thread check's message
  const char* iter_path;
  bool thread_bound;        // loaders and iterators belong to the creating thread
  bool positive_counts;     // batched(0) / dynamic_batch_by_rows(0) raise instead of acting as 1
  bool submodule_face;      // from_samples(samples=None) on both classes; Dataset.samples() and iteration
};

// Fields: class specs, type paths, thread_bound, positive_counts, submodule_face.
constexpr Family kNnFamily{{"Dataset", "quenlith.nn", "()"}, {"DataLoader", "quenlith.nn", nullptr},
                           {"DataLoaderIter", "quenlith.nn", nullptr}, "quenlith::nn::PyDataLoader",
                           "quenlith::nn::PyDataLoaderIter", true, false, false};
constexpr Family kSubmoduleFamily{
    {"Dataset", "quenlith.dataset", "()"}, {"DataLoader", "quenlith.dataset", nullptr},
    {"DataLoaderIterator", "quenlith.dataset", nullptr}, "quenlith::dataset::PyDataLoader",
    "quenlith::dataset::PyDataLoaderIterator", false, true, true};

// Contents any thread may reach (the interface of ThreadOwned without the check).
template <class T>
class FreeOwned {
 public:
  template <class... A>
  explicit FreeOwned(const char* /*type_path*/, A&&... a) : value_(std::forward<A>(a)...) {}
  T& get(PyObject* /*exception*/) { return value_; }

 private:
  T value_;
};

template <const Family& F, class T>
using Owned = std::conditional_t<F.thread_bound, ThreadOwned<T>, FreeOwned<T>>;

template <const Family& F>
struct PyDataset {
  nn::Dataset native;
};

template <const Family& F>
struct PyLoader {
  explicit PyLoader(nn::DataLoader l) : loader(F.loader_path, std::move(l)) {}
  Owned<F, nn::DataLoader> loader;
};

// nullopt once exhausted: the iterator then holds no samples or order.
template <const Family& F>
struct PyIter {
  explicit PyIter(nn::BatchIter it) : state(F.iter_path, std::move(it)) {}
  Owned<F, std::optional<nn::BatchIter>> state;
};

template <const Family& F>
nn::Dataset& dataset_of(nb::handle self) {
  return instance_or_throw<PyDataset<F>>(self, F.dataset.name).native;
}

template <const Family& F>
nn::DataLoader& loader_of(nb::handle self) {
  return instance_or_throw<PyLoader<F>>(self, F.loader.name).loader.get(panic_exception_type());
}

template <const Family& F>
std::optional<nn::BatchIter>& iter_of(nb::handle self) {
  return instance_or_throw<PyIter<F>>(self, F.iter.name).state.get(panic_exception_type());
}

template <const Family& F>
nb::object wrap_loader(nn::DataLoader loader) {
  return make_instance<PyLoader<F>>(std::move(loader));
}

template <const Family& F>
nb::object wrap_iter(const nn::DataLoader& loader) {
  return make_instance<PyIter<F>>(loader.iter());
}

// A sequence (not a str) of (Tensor, Tensor) tuples: every item is checked
// first, then each tensor cloned (sharing storage). The tensor objects are held
// here: the items of a sequence built from an iterator live only as long as it.
std::vector<nn::Sample> samples_arg(nb::handle value, const char* name) {
  const std::vector<std::pair<nb::object, nb::object>> pairs =
      to_list_of(value, name, [](nb::handle item, const char* n) {
        PyObject* const* pair = pair_items(item, n);
        tensor_arg(pair[0], n);
        tensor_arg(pair[1], n);
        return std::pair{nb::borrow(pair[0]), nb::borrow(pair[1])};
      });
  std::vector<nn::Sample> samples;
  samples.reserve(pairs.size());
  for (const auto& [input, target] : pairs) {
    samples.emplace_back(clone_tensor(*as_tensor(input)), clone_tensor(*as_tensor(target)));
  }
  return samples;
}

// ---- shared by Dataset and DataLoader ----------------------------------------

// The loader a Dataset or a DataLoader starts its iterators from.
nn::DataLoader iteration_loader(const nn::Dataset& ds) { return ds.loader(); }
const nn::DataLoader& iteration_loader(const nn::DataLoader& loader) { return loader; }

// Of: the receiver's native value (dataset_of<F> or loader_of<F>).
template <auto Of>
nb::object len_method(nb::handle self, Args&) {
  return uint_object(Of(self).len());
}

template <auto Of>
nb::object is_empty_method(nb::handle self, Args&) {
  return nb::bool_(Of(self).is_empty());
}

template <const Family& F, auto Of>
nb::object iter_method(nb::handle self, Args&) {
  return wrap_iter<F>(iteration_loader(Of(self)));
}

template <auto Of>
Py_ssize_t length_slot(PyObject* self) {
  return length_slot_call([&] { return Of(self).len(); });
}

template <const Family& F, auto Of>
PyObject* iter_slot(PyObject* self) {
  return slot_call([&]() -> PyObject* { return wrap_iter<F>(iteration_loader(Of(self))).release().ptr(); });
}

// ---- Dataset -----------------------------------------------------------------

template <const Family& F>
nb::object dataset_init(nb::handle self, Args&) {
  construct_in_place<PyDataset<F>>(self);
  return nb::none();
}

template <const Family& F>
nb::object dataset_with(std::vector<nn::Sample> samples) {
  nb::object obj = make_instance<PyDataset<F>>();
  nn::Dataset& ds = nb::inst_ptr<PyDataset<F>>(obj)->native;
  for (nn::Sample& s : samples) ds.push(std::move(s.first), std::move(s.second));
  return obj;
}

// The samples argument of the static constructors (argument 0).
template <const Family& F>
std::vector<nn::Sample> samples_or_empty(Args& a) {
  if (F.submodule_face && !a.present(0)) return {};
  return samples_arg(a[0], a.name(0));
}

// nn: from_pairs(samples); dataset: from_samples(samples=None).
template <const Family& F>
nb::object dataset_from(nb::handle, Args& a) {
  return dataset_with<F>(samples_or_empty<F>(a));
}

template <const Family& F>
nb::object dataset_push(nb::handle self, Args& a) {
  nn::Dataset& ds = dataset_of<F>(self);
  tensor::Tensor input = clone_tensor(tensor_arg(a[0], a.name(0)));
  tensor::Tensor target = clone_tensor(tensor_arg(a[1], a.name(1)));
  ds.push(std::move(input), std::move(target));
  return nb::none();
}

template <const Family& F>
nb::object dataset_loader(nb::handle self, Args&) {
  return wrap_loader<F>(dataset_of<F>(self).loader());
}

template <const Family& F>
nb::object dataset_samples(nb::handle self, Args&) {
  const nn::Dataset& ds = dataset_of<F>(self);
  nb::object out = nb::steal(PyList_New(static_cast<Py_ssize_t>(ds.len())));
  if (!out.is_valid()) throw_pending();
  Py_ssize_t i = 0;
  for (const nn::Sample& s : ds.samples()) {
    nb::object pair = nb::make_tuple(wrap_tensor(s.first), wrap_tensor(s.second));
    PyList_SET_ITEM(out.ptr(), i++, pair.release().ptr());
  }
  return out;
}

// ---- DataLoader --------------------------------------------------------------

template <const Family& F>
nb::object loader_from(nb::handle, Args& a) {
  return wrap_loader<F>(nn::DataLoader::from_samples(samples_or_empty<F>(a)));
}

template <const Family& F>
nb::object loader_batch_size(nb::handle self, Args&) {
  return uint_object(loader_of<F>(self).batch_size());
}

template <const Family& F>
nb::object loader_prefetch_depth(nb::handle self, Args&) {
  return uint_object(loader_of<F>(self).prefetch_depth());
}

template <const Family& F>
nb::object loader_shuffle(nb::handle self, Args& a) {
  const nn::DataLoader& loader = loader_of<F>(self);
  return wrap_loader<F>(loader.shuffle(to_u64(a[0], a.name(0))));
}

// A count argument; the dataset family refuses 0 with "<name> must be positive".
template <const Family& F>
std::uint64_t count_arg(Args& a) {
  const std::uint64_t n = to_u64(a[0], a.name(0));
  if (F.positive_counts && n == 0) throw_value_error(std::string(a.name(0)) + " must be positive");
  return n;
}

template <const Family& F>
nb::object loader_batched(nb::handle self, Args& a) {
  const nn::DataLoader& loader = loader_of<F>(self);
  return wrap_loader<F>(loader.batched(count_arg<F>(a)));
}

template <const Family& F>
nb::object loader_by_rows(nb::handle self, Args& a) {
  const nn::DataLoader& loader = loader_of<F>(self);
  return wrap_loader<F>(loader.dynamic_batch_by_rows(count_arg<F>(a)));
}

template <const Family& F>
nb::object loader_prefetch(nb::handle self, Args& a) {
  const nn::DataLoader& loader = loader_of<F>(self);
  return wrap_loader<F>(loader.prefetch(to_u64(a[0], a.name(0))));
}

// ---- DataLoaderIter ----------------------------------------------------------

template <const Family& F>
PyObject* iter_tp_iter(PyObject* self) {
  return slot_call([&]() -> PyObject* {
    iter_of<F>(self);  // the thread check
    return Py_NewRef(self);
  });
}

// Null without a pending exception ends the iteration. A stacking error is
// raised with the iterator already past the failing batch.
template <const Family& F>
PyObject* iter_tp_next(PyObject* self) {
  return slot_call([&]() -> PyObject* {
    std::optional<nn::BatchIter>& state = iter_of<F>(self);
    if (!state) return nullptr;
    std::optional<tensor::Result<nn::Batch>> batch = state->next();
    if (!batch) {
      state.reset();
      return nullptr;
    }
    if (!*batch) throw_tensor_error(batch->error());
    nb::object inputs = wrap_tensor(std::move((*batch)->first));
    nb::object targets = wrap_tensor(std::move((*batch)->second));
    return nb::make_tuple(inputs, targets).release().ptr();
  });
}

// ---- classes -----------------------------------------------------------------

// The submodule's Dataset also iterates (one sample per batch) and lists its samples.
template <const Family& F>
const PyType_Slot* dataset_slots() {
  static const PyType_Slot slots[] = {
      {Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<dataset_init<F>>)},
      {Py_mp_length, reinterpret_cast<void*>(&length_slot<dataset_of<F>>)},
      // Slot 0 ends the table early: no iteration.
      {F.submodule_face ? Py_tp_iter : 0, reinterpret_cast<void*>(&iter_slot<F, dataset_of<F>>)},
      {0, nullptr}};
  return slots;
}

template <const Family& F>
nb::handle dataset_class() {
  init_slot<dataset_init<F>>("()");
  auto init = [](nb::handle cls) {
    if constexpr (!F.submodule_face) static_method<dataset_from<F>>(cls, "from_pairs", "(samples)");
    else static_method<dataset_from<F>>(cls, "from_samples", "(samples=None)");
    method<dataset_push<F>>(cls, "push", "($self, input, target)");
    method<len_method<dataset_of<F>>>(cls, "len", "($self)");
    method<is_empty_method<dataset_of<F>>>(cls, "is_empty", "($self)");
    if constexpr (F.submodule_face) {
      method<dataset_samples<F>>(cls, "samples", "($self)");
      method<iter_method<F, dataset_of<F>>>(cls, "iter", "($self)");
    }
    method<dataset_loader<F>>(cls, "loader", "($self)");
  };
  return class_once<PyDataset<F>>(F.dataset, init, dataset_slots<F>(), true);
}

template <const Family& F>
nb::handle loader_class() {
  static const PyType_Slot extra[] = {{Py_mp_length, reinterpret_cast<void*>(&length_slot<loader_of<F>>)},
                                      {Py_tp_iter, reinterpret_cast<void*>(&iter_slot<F, loader_of<F>>)},
                                      {0, nullptr}};
  return class_once<PyLoader<F>>(
      F.loader,
      [](nb::handle cls) {
        if constexpr (F.submodule_face) static_method<loader_from<F>>(cls, "from_samples", "(samples=None)");
        method<len_method<loader_of<F>>>(cls, "len", "($self)");
        method<is_empty_method<loader_of<F>>>(cls, "is_empty", "($self)");
        method<loader_batch_size<F>>(cls, "batch_size", "($self)");
        method<loader_prefetch_depth<F>>(cls, "prefetch_depth", "($self)");
        method<loader_shuffle<F>>(cls, "shuffle", "($self, seed)");
        method<loader_batched<F>>(cls, "batched", "($self, batch_size)");
        method<loader_by_rows<F>>(cls, "dynamic_batch_by_rows", "($self, max_rows)");
        method<loader_prefetch<F>>(cls, "prefetch", "($self, depth)");
        method<iter_method<F, loader_of<F>>>(cls, "iter", "($self)");
      },
      no_constructor_slots(extra), true);
}

template <const Family& F>
nb::handle iter_class() {
  static const PyType_Slot extra[] = {{Py_tp_iter, reinterpret_cast<void*>(&iter_tp_iter<F>)},
                                      {Py_tp_iternext, reinterpret_cast<void*>(&iter_tp_next<F>)},
                                      {0, nullptr}};
  return class_once<PyIter<F>>(F.iter, [](nb::handle) {}, no_constructor_slots(extra), true);
}

}  // namespace

void register_dataset_classes(nb::handle nn) {
  add(nn, "Dataset", dataset_class<kNnFamily>());
  add(nn, "DataLoader", loader_class<kNnFamily>());
  add(nn, "DataLoaderIter", iter_class<kNnFamily>());
  def<loader_from<kNnFamily>>(nn, "from_samples", "(samples)");
}

void register_dataset_module(nb::handle m) {
  nb::object sub = new_module("dataset");
  set(sub, "__doc__", nb::str("Datasets and data loaders backed by the native core"));
  add(sub, "Dataset", dataset_class<kSubmoduleFamily>());
  add(sub, "DataLoader", loader_class<kSubmoduleFamily>());
  add(sub, "DataLoaderIterator", iter_class<kSubmoduleFamily>());
  nb::list all = new_list();
  for (const char* name : {"Dataset", "DataLoader", "DataLoaderIterator"}) all.append(nb::str(name));
  set(sub, "__all__", all);
  add_submodule(m, sub);
}

}  // namespace qn::py
