// quenlith.nn.MellinBasis, ZSpaceVaeState, ZSpaceVaeStats, ZSpaceVaeBatchStats,
// ZSpaceVae and ZSpaceTextVae. Each object owns its core value, belongs to the
// thread that made it and is guarded by one borrow flag; every call holds the
// interpreter lock throughout, except while a checkpoint file is read or
// written. Vector lengths are checked here, before the core runs, so a refused
// call changes nothing.
#include "python/nn/vae/vae.h"

#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "nn/vae/checkpoint.h"
#include "nn/vae/mellin_basis.h"
#include "nn/vae/text_vae.h"
#include "nn/vae/zspace_vae.h"
#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/gil.h"
#include "python/frame/interrupt.h"
#include "python/frame/thread_bound.h"
#include "python/vellixk/shared.h"
#include "util/fmt_float.h"

namespace qn::py {

namespace {

namespace vae = qn::nn::vae;
using tensor::TensorError;

// ---------------------------------------------------------------------------
// Objects

template <class T>
struct Owned {
  // Only the core value is passed in; the owner and the borrow flag are built by default with each
  // object, so two wrappers never share a flag even when one value was copied from the other.
  explicit Owned(T v) : value(std::move(v)) {}
  T value;
  // Checked by self_of and object_arg before the borrow flag is touched, so a call from another
  // thread is turned away first.
  ThreadBound owner;
  // Shared borrows are for members that read the value, exclusive ones for members that may change
  // it. A member holds its borrow until its result is built.
  BorrowFlag borrow;
};

struct PyMellinBasis : Owned<vae::MellinBasis> {
  using Owned::Owned;
  // The name that self_of and object_arg hand to the thread check, and that opens the "is not
  // initialised" message. The other wrappers below follow the same pattern.
  static constexpr const char* kType = "quenlith::nn::PyMellinBasis";
};
struct PyZSpaceVaeState : Owned<vae::ZSpaceVaeState> {
  using Owned::Owned;
  static constexpr const char* kType = "quenlith::nn::PyZSpaceVaeState";
};
struct PyZSpaceVaeStats : Owned<vae::ZSpaceVaeStats> {
  using Owned::Owned;
  static constexpr const char* kType = "quenlith::nn::PyZSpaceVaeStats";
};
struct PyZSpaceVaeBatchStats : Owned<vae::ZSpaceVaeBatchStats> {
  using Owned::Owned;
  static constexpr const char* kType = "quenlith::nn::PyZSpaceVaeBatchStats";
};
struct PyZSpaceVae : Owned<vae::ZSpaceVae> {
  using Owned::Owned;
  static constexpr const char* kType = "quenlith::nn::PyZSpaceVae";
};
struct PyZSpaceTextVae : Owned<vae::ZSpaceTextVae> {
  using Owned::Owned;
  static constexpr const char* kType = "quenlith::nn::PyZSpaceTextVae";
};

const ClassSpec kBasisSpec{"MellinBasis", "quenlith.nn", "(exponents)"};
// The three record classes carry no signature text, because they are registered with
// no_constructor_slots; Python receives their instances from model methods and from a state's
// stats property.
const ClassSpec kStateSpec{"ZSpaceVaeState", "quenlith.nn", nullptr};
const ClassSpec kStatsSpec{"ZSpaceVaeStats", "quenlith.nn", nullptr};
const ClassSpec kBatchSpec{"ZSpaceVaeBatchStats", "quenlith.nn", nullptr};
const ClassSpec kVaeSpec{"ZSpaceVae", "quenlith.nn", "(input_dim, latent_dim, seed=42)"};
const ClassSpec kTextSpec{"ZSpaceTextVae", "quenlith.nn",
                          "(window_chars, latent_dim, *, curvature=..., temperature=1.0, seed=42)"};

// The receiver after the thread check.
template <class T>
T& self_of(nb::handle self) {
  // A null result means the Python object holds no constructed value yet. It must be tested before
  // owner is read, since there is no wrapper to read it from.
  T* obj = instance_of<T>(self);
  if (!obj) throw_type_error(std::string(T::kType) + " is not initialised");
  obj->owner.check(T::kType);
  return *obj;
}

// An argument of class T (the class check, then the thread check).
template <class T>
T& object_arg(nb::handle value, const char* name, const char* class_name) {
  // The reference points into the caller's argument object and is not borrowed yet; each caller
  // takes a SharedBorrow on it before reading the value.
  T& obj = arg_as<T>(value, name, class_name);
  obj.owner.check(T::kType);
  return obj;
}

nb::object wrap_state(vae::ZSpaceVaeState s) { return make_instance<PyZSpaceVaeState>(std::move(s)); }
nb::object wrap_batch(vae::ZSpaceVaeBatchStats s) { return make_instance<PyZSpaceVaeBatchStats>(std::move(s)); }

// A batch argument: rows converted in order, then checked against `length`.
std::vector<std::vector<double>> batch_arg(nb::handle value, const char* name) {
  // This only converts. The row count and row lengths are checked later by vectors_from_batch,
  // once the remaining arguments have been converted too.
  return to_list_of(value, name, [](nb::handle row, const char* n) { return to_f64_sequence(row, n); });
}

std::vector<std::string> texts_arg(nb::handle value, const char* name) {
  return to_list_of(value, name, [](nb::handle item, const char* n) { return to_string(item, n); });
}

// Checks a converted batch: not empty, every row of `length` values.
void vectors_from_batch(const std::vector<std::vector<double>>& batch, uint64_t length, const char* name) {
  // An empty batch is refused on its own, because the loop below would pass it without looking at
  // anything.
  if (batch.empty()) throw_value_error(std::string(name) + " cannot be empty");
  // Stops at the first bad row and names its index. For length 2, the batch [[1, 2], [1]] gives
  // "batch[1] length mismatch (expected 2, got 1)".
  for (size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].size() != length) {
      throw_value_error(std::string(name) + "[" + std::to_string(i) + "] length mismatch (expected " +
                        std::to_string(length) + ", got " + std::to_string(batch[i].size()) + ")");
    }
  }
}

void check_length(const char* what, uint64_t expected, size_t got) {
  // For example, 3 values given to a model with input_dim 4 raise "input length mismatch (expected
  // 4, got 3)".
  if (got != expected) {
    throw_value_error(std::string(what) + " length mismatch (expected " + std::to_string(expected) + ", got " +
                      std::to_string(got) + ")");
  }
}

// The index differs by method: 2 in train_step, 1 in evaluate_batch, which has no learning rate,
// and a computed one in the text templates. The name for the error therefore comes from the
// argument table. The 0.001 must match the default written in the method signatures.
double kl_weight_arg(const Args& a, size_t i) { return a.given(i) ? to_f64(a[i], a.name(i)) : 0.001; }

// Sizes whose storage cannot be had are a MemoryError, not an abort.
template <class T>
T built_or_memory_error(tensor::Result<T>&& r) {
  // The tests must stay in this order: error() is read only when there is no value, and the label
  // is compared only for the InvalidValue kind. Every other failure falls through to unwrap and
  // keeps its usual exception.
  if (!r && r.error().kind() == TensorError::Kind::InvalidValue &&
      std::strcmp(r.error().label(), "zspace_vae_dims") == 0) {
    throw_error(PyExc_MemoryError, "cannot allocate the VAE's parameters: " + r.error().message());
  }
  return unwrap(std::move(r));
}

// The six keyword-only optimiser arguments, starting at index 0.
vae::ZSpaceVaeOptimizerSettings optimizer_settings(const Args& a, std::string& name) {
  // The name travels through the out parameter because the core takes it separately from the
  // settings. An omitted name means "sgd", not the current optimizer, so calling
  // configure_optimizer with only beta1 also selects sgd.
  name = a.given(0) ? to_string(a[0], "optimizer") : std::string("sgd");
  // Starts from the struct's own defaults on every call. An omitted value therefore falls back to
  // that default and is not carried over from an earlier configuration.
  vae::ZSpaceVaeOptimizerSettings s;
  if (a.given(1)) s.beta1 = to_f64(a[1], "beta1");
  if (a.given(2)) s.beta2 = to_f64(a[2], "beta2");
  if (a.given(3)) s.epsilon = to_f64(a[3], "epsilon");
  if (a.given(4)) s.rms_decay = to_f64(a[4], "rms_decay");
  // Uses present rather than given, because None is a legal value here: an explicit None leaves
  // the field as the struct sets it, instead of being converted to a number.
  if (a.present(5)) s.grad_clip = to_f64(a[5], "grad_clip");
  return s;
}

// Shared by both VAE classes. The defaults in this text are not what the code applies:
// optimizer_settings leaves omitted numbers to the settings struct, so a change there must be
// repeated here.
constexpr const char* kConfigureSig =
    "($self, *, optimizer=\"sgd\", beta1=0.9, beta2=0.999, epsilon=0.00000001, rms_decay=0.99, grad_clip=None)";

// Refuses a state the decoder update cannot take, before the core sees it.
void check_state_sizes(const vae::ZSpaceVae& v, const vae::ZSpaceVaeState& s) {
  // A state may come from a model of another size, so all three vectors the state carries for the
  // update are compared with this one. A state with 4 reconstruction and 2 latent values, given to
  // a 4 by 3 model, raises "expected reconstruction 4 and latent 3, got 4 and 2".
  if (s.reconstruction.size() != v.input_dim() || s.latent.size() != v.latent_dim() ||
      s.stats.target.size() != v.input_dim()) {
    throw_value_error("state length mismatch (expected reconstruction " + std::to_string(v.input_dim()) +
                      " and latent " + std::to_string(v.latent_dim()) + ", got " +
                      std::to_string(s.reconstruction.size()) + " and " + std::to_string(s.latent.size()) + ")");
  }
}

std::string path_arg(nb::handle value) { return to_string(value, "path"); }

// A checkpoint file is read or written without the interpreter lock
// (without_gil): a FIFO waits for its other end, which may be another thread
// of this process that needs the lock. The model itself is not used meanwhile.

// ---------------------------------------------------------------------------
// MellinBasis

nb::object basis_init(nb::handle self, Args& a) {
  // The exponents are converted before construction starts, so a bad sequence raises while the
  // object still holds no value.
  construct_in_place<PyMellinBasis>(self, vae::MellinBasis(to_f64_sequence(a[0], "exponents")));
  return nb::none();
}

nb::object basis_constant(nb::handle, Args& a) {
  // Arguments are converted one statement at a time in signature order, so when several are bad
  // the first one decides the exception. Conversions nested in a single call would leave that
  // order to the compiler.
  const uint64_t dim = to_usize(a[0], "dimension");
  const double exponent = to_f64(a[1], "exponent");
  // There is no receiver to reuse: the static method wraps a new basis, which gets its own owner
  // and borrow flag.
  return make_instance<PyMellinBasis>(vae::MellinBasis::constant(dim, exponent));
}

nb::object basis_ramp(nb::handle, Args& a) {
  const uint64_t dim = to_usize(a[0], "dimension");
  const double start = to_f64(a[1], "start");
  const double end = to_f64(a[2], "end");
  return make_instance<PyMellinBasis>(vae::MellinBasis::ramp(dim, start, end));
}

nb::object basis_project(nb::handle self, Args& a) {
  PyMellinBasis& b = self_of<PyMellinBasis>(self);
  SharedBorrow borrow(b.borrow);
  const std::vector<double> input = to_f64_sequence(a[0], "input");
  return py_f64_list(b.value.project(input));
}

nb::object basis_dimension(nb::handle self, Args&) {
  PyMellinBasis& b = self_of<PyMellinBasis>(self);
  SharedBorrow borrow(b.borrow);
  return uint_object(b.value.dimension());
}

PyObject* basis_repr(PyObject* self) {
  // The interpreter calls this slot directly, outside the method wrapper, so the body runs inside
  // text_slot_call, which receives the text the lambda returns. The thread check and the borrow
  // apply here as they do in the methods.
  return text_slot_call([&] {
    PyMellinBasis& b = self_of<PyMellinBasis>(self);
    SharedBorrow borrow(b.borrow);
    return "MellinBasis(dim=" + std::to_string(b.value.dimension()) + ")";
  });
}

void init_basis(nb::handle cls) {
  static_method<basis_constant>(cls, "constant", "(dimension, exponent)");
  static_method<basis_ramp>(cls, "ramp", "(dimension, start, end)");
  method<basis_project>(cls, "project", "($self, input)");
  property<basis_dimension>(cls, "dimension");
}

// ---------------------------------------------------------------------------
// Records

// A getter of record R returning conv(field) under a shared borrow.
template <class R, auto Get>
nb::object record_get(nb::handle self, Args&) {
  // Get is a captureless lambda passed as a template argument, so each property becomes a distinct
  // plain function that can itself be a template argument of property. The result is built while
  // the borrow is held.
  R& r = self_of<R>(self);
  SharedBorrow borrow(r.borrow);
  return Get(r.value);
}

template <class V>
nb::object list_of(const V& v) {
  return py_f64_list(v);
}

PyObject* state_repr(PyObject* self) {
  return text_slot_call([&] {
    PyZSpaceVaeState& s = self_of<PyZSpaceVaeState>(self);
    SharedBorrow borrow(s.borrow);
    // The sizes are read from the stored vectors, as the record keeps no separate dimensions and
    // no link to the model that made it.
    return "ZSpaceVaeState(input_dim=" + std::to_string(s.value.reconstruction.size()) +
           ", latent_dim=" + std::to_string(s.value.latent.size()) + ")";
  });
}

PyObject* stats_repr(PyObject* self) {
  return text_slot_call([&] {
    PyZSpaceVaeStats& s = self_of<PyZSpaceVaeStats>(self);
    SharedBorrow borrow(s.borrow);
    // Losses are printed with six decimals, so 0.5 appears as 0.500000. The label elbo stands for
    // the field evidence_lower_bound; the target vector is left out.
    return "ZSpaceVaeStats(recon_loss=" + util::format_fixed(s.value.recon_loss, 6) +
           ", kl_loss=" + util::format_fixed(s.value.kl_loss, 6) +
           ", elbo=" + util::format_fixed(s.value.evidence_lower_bound, 6) + ")";
  });
}

PyObject* batch_repr(PyObject* self) {
  return text_slot_call([&] {
    PyZSpaceVaeBatchStats& s = self_of<PyZSpaceVaeBatchStats>(self);
    SharedBorrow borrow(s.borrow);
    const vae::ZSpaceVaeBatchStats& v = s.value;
    // Only part of the record is shown; the learning rate, the norms and the optimizer step are
    // available through the properties.
    return "ZSpaceVaeBatchStats(batch_size=" + std::to_string(v.batch_size) +
           ", recon_loss=" + util::format_fixed(v.recon_loss, 6) + ", kl_loss=" + util::format_fixed(v.kl_loss, 6) +
           ", weighted_loss=" + util::format_fixed(v.weighted_loss, 6) +
           ", optimizer=" + vae::optimizer_kind_name(v.optimizer) + ")";
  });
}

using State = vae::ZSpaceVaeState;
using Stats = vae::ZSpaceVaeStats;
using Batch = vae::ZSpaceVaeBatchStats;

void init_state(nb::handle cls) {
  // Python gets a list built from the vector at each read, so changing that list does not change
  // the state that refine_decoder later uses.
  property<record_get<PyZSpaceVaeState, [](const State& s) { return py_f64_list(s.latent); }>>(cls, "latent");
  property<record_get<PyZSpaceVaeState, [](const State& s) { return py_f64_list(s.reconstruction); }>>(
      cls, "reconstruction");
  property<record_get<PyZSpaceVaeState, [](const State& s) { return py_f64_list(s.mu); }>>(cls, "mu");
  property<record_get<PyZSpaceVaeState, [](const State& s) { return py_f64_list(s.logvar); }>>(cls, "logvar");
  // Copies the stats into a separate Python object with its own owner and borrow flag. It stays
  // usable after the state is gone, and two reads give two distinct objects.
  property<record_get<PyZSpaceVaeState,
                      [](const State& s) { return make_instance<PyZSpaceVaeStats>(Stats(s.stats)); }>>(cls, "stats");
}

void init_stats(nb::handle cls) {
  property<record_get<PyZSpaceVaeStats, [](const Stats& s) { return float_object(s.recon_loss); }>>(cls,
                                                                                                    "recon_loss");
  property<record_get<PyZSpaceVaeStats, [](const Stats& s) { return float_object(s.kl_loss); }>>(cls, "kl_loss");
  property<record_get<PyZSpaceVaeStats, [](const Stats& s) { return float_object(s.evidence_lower_bound); }>>(
      cls, "evidence_lower_bound");
  property<record_get<PyZSpaceVaeStats, [](const Stats& s) { return py_f64_list(s.target); }>>(cls, "target");
}

// The argument serves as both the C++ member and, stringized, the Python name:
// QN_BATCH_FLOAT(kl_loss) reads b.kl_loss and registers "kl_loss". Renaming a core field therefore
// renames the Python property as well.
#define QN_BATCH_FLOAT(field) \
  property<record_get<PyZSpaceVaeBatchStats, [](const Batch& b) { return float_object(b.field); }>>(cls, #field)

void init_batch(nb::handle cls) {
  property<record_get<PyZSpaceVaeBatchStats, [](const Batch& b) { return uint_object(b.batch_size); }>>(
      cls, "batch_size");
  QN_BATCH_FLOAT(recon_loss);
  QN_BATCH_FLOAT(kl_loss);
  QN_BATCH_FLOAT(evidence_lower_bound);
  QN_BATCH_FLOAT(weighted_loss);
  QN_BATCH_FLOAT(kl_weight);
  QN_BATCH_FLOAT(learning_rate);
  QN_BATCH_FLOAT(gradient_l2);
  QN_BATCH_FLOAT(clipped_gradient_l2);
  QN_BATCH_FLOAT(update_l2);
  property<record_get<PyZSpaceVaeBatchStats, [](const Batch& b) { return uint_object(b.optimizer_step); }>>(
      cls, "optimizer_step");
  // The optimizer is stored as an enumerator and turned into text here. The explicit nb::object
  // gives the lambda the return type that record_get returns.
  property<record_get<PyZSpaceVaeBatchStats,
                      [](const Batch& b) { return nb::object(nb::str(vae::optimizer_kind_name(b.optimizer))); }>>(
      cls, "optimizer");
}

#undef QN_BATCH_FLOAT

// ---------------------------------------------------------------------------
// ZSpaceVae

nb::object vae_init(nb::handle self, Args& a) {
  const uint64_t input_dim = to_u64(a[0], "input_dim");
  const uint64_t latent_dim = to_u64(a[1], "latent_dim");
  // The 42 is written again in the class spec and in the init_slot signature at registration; the
  // three must agree.
  const uint64_t seed = a.given(2) ? to_u64(a[2], "seed") : 42;
  // The model is created completely before it is placed in self, so a failed creation raises
  // without leaving a half-built wrapper.
  construct_in_place<PyZSpaceVae>(self, built_or_memory_error(vae::ZSpaceVae::create(input_dim, latent_dim, seed)));
  return nb::none();
}

nb::object vae_load(nb::handle, Args& a) {
  // The path becomes a C++ string before the lock is given up, so the file work touches no Python
  // object.
  const std::string path = path_arg(a[0]);
  auto loaded = interruptible_io([&] { return vae::load_vae_checkpoint_file(path); });
  // The dimensions come from the file, so allocation can fail here just as in the constructor, and
  // the same MemoryError mapping applies. The new object belongs to the thread that called load.
  return make_instance<PyZSpaceVae>(built_or_memory_error(std::move(loaded)));
}

// A model's save: its record is taken while the model is borrowed, then the
// file is written without the interpreter lock or the borrow.
template <class Py, class Save>
nb::object save_record(nb::handle self, Args& a, Save save) {
  Py& v = self_of<Py>(self);
  // The optional lets the record be filled inside the borrow's block and outlive it. Its type
  // follows the model class, so one template serves both VAEs.
  std::optional<decltype(v.value.to_checkpoint())> record;
  std::string path;
  {
    // The inner block ends the borrow before the file is written. A slow write therefore does not
    // block other uses of the model, and changes made meanwhile do not reach the file, which is
    // written from the record.
    SharedBorrow borrow(v.borrow);
    // The path is converted first, so a bad path raises before the work of building a record is
    // done.
    path = path_arg(a[0]);
    record = v.value.to_checkpoint();
  }
  // The write reports failure as a value, and unwrap raises it once interruptible_io has returned.
  unwrap(interruptible_io([&] { return save(*record, path); }));
  return nb::none();
}

nb::object vae_save(nb::handle self, Args& a) {
  return save_record<PyZSpaceVae>(self, a, [](const vae::ZSpaceVaeCheckpoint& r, const std::string& p) {
    return vae::save_vae_checkpoint_file(r, p);
  });
}

template <auto Get>
nb::object vae_get(nb::handle self, Args&) {
  // The reading counterpart of record_get for the model itself: the same thread check and shared
  // borrow, with the value computed by the lambda at each access.
  PyZSpaceVae& v = self_of<PyZSpaceVae>(self);
  SharedBorrow borrow(v.borrow);
  return Get(v.value);
}

nb::object vae_configure(nb::handle self, Args& a) {
  PyZSpaceVae& v = self_of<PyZSpaceVae>(self);
  // The borrow is taken before the arguments are converted, so Python code run by a conversion
  // cannot change this model in between. The same order is used in the other model methods.
  ExclusiveBorrow borrow(v.borrow);
  std::string name;
  const vae::ZSpaceVaeOptimizerSettings s = optimizer_settings(a, name);
  // An unknown name or a refused setting comes back as an error in the result; without unwrap it
  // would be lost and the call would seem to succeed.
  unwrap(v.value.configure_optimizer(name, s));
  return nb::none();
}

nb::object vae_reset(nb::handle self, Args&) {
  PyZSpaceVae& v = self_of<PyZSpaceVae>(self);
  ExclusiveBorrow borrow(v.borrow);
  v.value.reset_optimizer();
  return nb::none();
}

nb::object vae_forward(nb::handle self, Args& a) {
  PyZSpaceVae& v = self_of<PyZSpaceVae>(self);
  // Exclusive, unlike forward_mean, although both return a state. Keep it so: the sampling members
  // of this class are the ones that need the model to themselves even when no training takes
  // place.
  ExclusiveBorrow borrow(v.borrow);
  const std::vector<double> input = to_f64_sequence(a[0], "input");
  // Must come before the core call, which is handed a vector already known to have input_dim
  // values.
  check_length("input", v.value.input_dim(), input.size());
  return wrap_state(unwrap(v.value.forward(input)));
}

nb::object vae_forward_mean(nb::handle self, Args& a) {
  PyZSpaceVae& v = self_of<PyZSpaceVae>(self);
  SharedBorrow borrow(v.borrow);
  const std::vector<double> input = to_f64_sequence(a[0], "input");
  check_length("input", v.value.input_dim(), input.size());
  return wrap_state(unwrap(v.value.forward_mean(input)));
}

nb::object vae_train_step(nb::handle self, Args& a) {
  PyZSpaceVae& v = self_of<PyZSpaceVae>(self);
  ExclusiveBorrow borrow(v.borrow);
  const std::vector<double> input = to_f64_sequence(a[0], "input");
  const double lr = to_f64(a[1], "learning_rate");
  const double kl = kl_weight_arg(a, 2);
  // Checked after all three conversions, so a learning rate that is no number is reported before a
  // wrong input length. Either way the core has not run and no parameter has moved.
  check_length("input", v.value.input_dim(), input.size());
  return wrap_state(unwrap(v.value.train_step(input, lr, kl)));
}

nb::object vae_train_batch(nb::handle self, Args& a) {
  PyZSpaceVae& v = self_of<PyZSpaceVae>(self);
  ExclusiveBorrow borrow(v.borrow);
  const auto batch = batch_arg(a[0], "batch");
  const double lr = to_f64(a[1], "learning_rate");
  const double kl = kl_weight_arg(a, 2);
  // Every row is checked before training begins, so a bad last row cannot leave the model updated
  // with the rows before it.
  vectors_from_batch(batch, v.value.input_dim(), "batch");
  return wrap_batch(unwrap(v.value.train_batch(batch, lr, kl)));
}

nb::object vae_evaluate_batch(nb::handle self, Args& a) {
  PyZSpaceVae& v = self_of<PyZSpaceVae>(self);
  // Evaluation needs only a shared borrow, yet returns the same record class as train_batch, so
  // callers can compare the two results field by field.
  SharedBorrow borrow(v.borrow);
  const auto batch = batch_arg(a[0], "batch");
  const double kl = kl_weight_arg(a, 1);
  vectors_from_batch(batch, v.value.input_dim(), "batch");
  return wrap_batch(unwrap(v.value.evaluate_batch(batch, kl)));
}

nb::object encoding_tuple(const vae::ZSpaceVaeEncoding& e) {
  // The order is mu, then logvar, the same as the parameters of sample_latent, so the tuple can be
  // unpacked straight into that call.
  return nb::make_tuple(py_f64_list(e.mu), py_f64_list(e.logvar));
}

nb::object vae_encode(nb::handle self, Args& a) {
  PyZSpaceVae& v = self_of<PyZSpaceVae>(self);
  SharedBorrow borrow(v.borrow);
  const std::vector<double> input = to_f64_sequence(a[0], "input");
  check_length("input", v.value.input_dim(), input.size());
  return encoding_tuple(unwrap(v.value.encode(input)));
}

nb::object vae_encode_with_mellin(nb::handle self, Args& a) {
  PyZSpaceVae& v = self_of<PyZSpaceVae>(self);
  SharedBorrow borrow(v.borrow);
  const std::vector<double> input = to_f64_sequence(a[0], "input");
  PyMellinBasis& basis = object_arg<PyMellinBasis>(a[1], "basis", "MellinBasis");
  // The basis has its own flag, so the model and the basis are both held as shared until the
  // result is built. Several models may read one basis at the same time.
  SharedBorrow read(basis.borrow);
  check_length("input", v.value.input_dim(), input.size());
  return encoding_tuple(unwrap(v.value.encode_with_mellin(input, basis.value)));
}

nb::object vae_sample_latent(nb::handle self, Args& a) {
  PyZSpaceVae& v = self_of<PyZSpaceVae>(self);
  ExclusiveBorrow borrow(v.borrow);
  const std::vector<double> mu = to_f64_sequence(a[0], "mu");
  const std::vector<double> logvar = to_f64_sequence(a[1], "logvar");
  const uint64_t l = v.value.latent_dim();
  // Both vectors are tested together so that the message can show both sizes. With latent_dim 8, a
  // mu of 8 and a logvar of 7 give "latent length mismatch (expected 8, got mu=8, logvar=7)".
  if (mu.size() != l || logvar.size() != l) {
    throw_value_error("latent length mismatch (expected " + std::to_string(l) + ", got mu=" +
                      std::to_string(mu.size()) + ", logvar=" + std::to_string(logvar.size()) + ")");
  }
  return py_f64_list(unwrap(v.value.sample_latent(mu, logvar)));
}

nb::object vae_mean_latent(nb::handle self, Args& a) {
  PyZSpaceVae& v = self_of<PyZSpaceVae>(self);
  SharedBorrow borrow(v.borrow);
  const std::vector<double> mu = to_f64_sequence(a[0], "mu");
  // The length message speaks of "latent", while a conversion error names the argument "mu"; code
  // that matches on the text must expect both.
  check_length("latent", v.value.latent_dim(), mu.size());
  return py_f64_list(unwrap(v.value.mean_latent(mu)));
}

nb::object vae_decode(nb::handle self, Args& a) {
  PyZSpaceVae& v = self_of<PyZSpaceVae>(self);
  SharedBorrow borrow(v.borrow);
  const std::vector<double> latent = to_f64_sequence(a[0], "latent");
  check_length("latent", v.value.latent_dim(), latent.size());
  return py_f64_list(unwrap(v.value.decode(latent)));
}

nb::object vae_decode_with_mellin(nb::handle self, Args& a) {
  PyZSpaceVae& v = self_of<PyZSpaceVae>(self);
  SharedBorrow borrow(v.borrow);
  const std::vector<double> latent = to_f64_sequence(a[0], "latent");
  PyMellinBasis& basis = object_arg<PyMellinBasis>(a[1], "basis", "MellinBasis");
  SharedBorrow read(basis.borrow);
  // The length is checked only after the basis argument is accepted, so a wrong basis type is
  // reported ahead of a wrong latent length.
  check_length("latent", v.value.latent_dim(), latent.size());
  return py_f64_list(unwrap(v.value.decode_with_mellin(latent, basis.value)));
}

// refine_decoder of either VAE class: the state is borrowed shared while the
// decoder moves.
void refine(vae::ZSpaceVae& v, Args& a) {
  // The caller must already hold the model's exclusive borrow, since this function sees only the
  // core value and cannot take one itself. The state is only read and can be used again for
  // further steps.
  PyZSpaceVaeState& state = object_arg<PyZSpaceVaeState>(a[0], "state", "ZSpaceVaeState");
  SharedBorrow read(state.borrow);
  const double lr = to_f64(a[1], "learning_rate");
  check_state_sizes(v, state.value);
  unwrap(v.refine_decoder(state.value, lr));
}

nb::object vae_refine(nb::handle self, Args& a) {
  PyZSpaceVae& v = self_of<PyZSpaceVae>(self);
  ExclusiveBorrow borrow(v.borrow);
  // The receiver is already checked and borrowed, so the shared helper reads the arguments from
  // index 0: the state, then the learning rate.
  refine(v.value, a);
  return nb::none();
}

PyObject* vae_repr(PyObject* self) {
  return text_slot_call([&] {
    PyZSpaceVae& v = self_of<PyZSpaceVae>(self);
    SharedBorrow borrow(v.borrow);
    return "ZSpaceVae(input_dim=" + std::to_string(v.value.input_dim()) +
           ", latent_dim=" + std::to_string(v.value.latent_dim()) + ")";
  });
}

void init_vae(nb::handle cls) {
  // In these tables the parameter order in a signature fixes the indices the handler reads, with
  // $self not counted: for train_step, input is a[0], learning_rate a[1] and kl_weight a[2].
  // Reordering a signature means changing its handler too.
  static_method<vae_load>(cls, "load", "(path)");
  method<vae_save>(cls, "save", "($self, path)");
  property<vae_get<[](const vae::ZSpaceVae& v) { return uint_object(v.input_dim()); }>>(cls, "input_dim");
  property<vae_get<[](const vae::ZSpaceVae& v) { return uint_object(v.latent_dim()); }>>(cls, "latent_dim");
  property<vae_get<[](const vae::ZSpaceVae& v) { return nb::object(nb::str(v.optimizer())); }>>(cls, "optimizer");
  property<vae_get<[](const vae::ZSpaceVae& v) { return uint_object(v.optimizer_step()); }>>(cls,
                                                                                             "optimizer_step");
  method<vae_configure>(cls, "configure_optimizer", kConfigureSig);
  method<vae_reset>(cls, "reset_optimizer", "($self)");
  method<vae_forward>(cls, "forward", "($self, input)");
  method<vae_forward_mean>(cls, "forward_mean", "($self, input)");
  method<vae_train_step>(cls, "train_step", "($self, input, learning_rate, kl_weight=0.001)");
  method<vae_train_batch>(cls, "train_batch", "($self, batch, learning_rate, kl_weight=0.001)");
  method<vae_evaluate_batch>(cls, "evaluate_batch", "($self, batch, kl_weight=0.001)");
  method<vae_encode>(cls, "encode", "($self, input)");
  method<vae_encode_with_mellin>(cls, "encode_with_mellin", "($self, input, basis)");
  method<vae_sample_latent>(cls, "sample_latent", "($self, mu, logvar)");
  method<vae_mean_latent>(cls, "mean_latent", "($self, mu)");
  method<vae_decode>(cls, "decode", "($self, latent)");
  method<vae_decode_with_mellin>(cls, "decode_with_mellin", "($self, latent, basis)");
  method<vae_refine>(cls, "refine_decoder", "($self, state, learning_rate)");
}

// ---------------------------------------------------------------------------
// ZSpaceTextVae

nb::object text_init(nb::handle self, Args& a) {
  const uint64_t window = to_u64(a[0], "window_chars");
  const uint64_t latent = to_u64(a[1], "latent_dim");
  // This is where the default of -1.0 is applied. The class spec prints it as "...", while the
  // init_slot text at registration spells it out and must follow any change.
  const float curvature = a.given(2) ? to_f32(a[2], "curvature") : -1.0f;
  const float temperature = a.given(3) ? to_f32(a[3], "temperature") : 1.0f;
  const uint64_t seed = a.given(4) ? to_u64(a[4], "seed") : 42;
  construct_in_place<PyZSpaceTextVae>(
      self, built_or_memory_error(vae::ZSpaceTextVae::create(window, latent, seed, curvature, temperature)));
  return nb::none();
}

nb::object text_load(nb::handle, Args& a) {
  const std::string path = path_arg(a[0]);
  // Uses the text model's own loader. Everything after it matches vae_load, including the
  // MemoryError for dimensions that cannot be allocated.
  auto loaded = interruptible_io([&] { return vae::load_text_vae_checkpoint_file(path); });
  return make_instance<PyZSpaceTextVae>(built_or_memory_error(std::move(loaded)));
}

nb::object text_save(nb::handle self, Args& a) {
  return save_record<PyZSpaceTextVae>(self, a, [](const vae::ZSpaceTextVaeCheckpoint& r, const std::string& p) {
    return vae::save_text_vae_checkpoint_file(r, p);
  });
}

template <auto Get>
nb::object text_get(nb::handle self, Args&) {
  PyZSpaceTextVae& v = self_of<PyZSpaceTextVae>(self);
  SharedBorrow borrow(v.borrow);
  return Get(v.value);
}

nb::object text_configure(nb::handle self, Args& a) {
  PyZSpaceTextVae& v = self_of<PyZSpaceTextVae>(self);
  ExclusiveBorrow borrow(v.borrow);
  std::string name;
  const vae::ZSpaceVaeOptimizerSettings s = optimizer_settings(a, name);
  unwrap(v.value.configure_optimizer(name, s));
  return nb::none();
}

nb::object text_reset(nb::handle self, Args&) {
  PyZSpaceTextVae& v = self_of<PyZSpaceTextVae>(self);
  ExclusiveBorrow borrow(v.borrow);
  v.value.reset_optimizer();
  return nb::none();
}

nb::object text_refine(nb::handle self, Args& a) {
  PyZSpaceTextVae& v = self_of<PyZSpaceTextVae>(self);
  ExclusiveBorrow borrow(v.borrow);
  // Works on the VAE inside the text model, so the state is compared with that VAE's dimensions.
  // The text model's exclusive borrow covers the inner one, which has no flag of its own.
  refine(v.value.vae(), a);
  return nb::none();
}

// The input forms of the text VAE's methods. Each reads its arguments from
// index 0 on and reports how many it took.
struct TextIn {
  std::string text;
  // The model parameter is unused, but every input form has the same read signature so that the
  // templates below can call any of them.
  static TextIn read(const Args& a, const vae::ZSpaceTextVae&) { return {to_string(a[0], "text")}; }
  // Tells the templates where their own arguments begin: the learning rate follows at index 1
  // here, and at index 2 for the forms that also take a basis.
  static constexpr size_t kArgs = 1;
};

struct TextMellinIn {
  std::string text;
  // Not owned: it points into the argument object, which the caller keeps alive for the length of
  // the call.
  PyMellinBasis* basis;
  // Holds the basis as shared for as long as the input form lives, which covers the core call.
  // Dropping this member would leave the basis open to change while it is being read.
  SharedBorrow read_basis;
  static TextMellinIn read(const Args& a, const vae::ZSpaceTextVae&) {
    std::string text = to_string(a[0], "text");
    PyMellinBasis& b = object_arg<PyMellinBasis>(a[1], "basis", "MellinBasis");
    // The borrow is constructed directly in the returned object, and that object directly in the
    // caller's variable, so it is neither copied nor released on the way.
    return {std::move(text), &b, SharedBorrow(b.borrow)};
  }
  static constexpr size_t kArgs = 2;
};

struct EncodedIn {
  std::vector<double> encoded;
  static EncodedIn read(const Args& a, const vae::ZSpaceTextVae&) { return {to_f64_sequence(a[0], "encoded")}; }
  static constexpr size_t kArgs = 1;
};

struct TextsIn {
  std::vector<std::string> texts;
  static TextsIn read(const Args& a, const vae::ZSpaceTextVae&) { return {texts_arg(a[0], "texts")}; }
  static constexpr size_t kArgs = 1;
};

struct TextsMellinIn {
  std::vector<std::string> texts;
  PyMellinBasis* basis;
  // Plays the same part as in TextMellinIn: the borrow lasts through the whole batch, so all texts
  // are projected with one unchanged basis.
  SharedBorrow read_basis;
  static TextsMellinIn read(const Args& a, const vae::ZSpaceTextVae&) {
    std::vector<std::string> texts = texts_arg(a[0], "texts");
    PyMellinBasis& b = object_arg<PyMellinBasis>(a[1], "basis", "MellinBasis");
    return {std::move(texts), &b, SharedBorrow(b.borrow)};
  }
  static constexpr size_t kArgs = 2;
};

struct EncodedBatchIn {
  std::vector<std::vector<double>> encoded;
  static EncodedBatchIn read(const Args& a, const vae::ZSpaceTextVae&) { return {batch_arg(a[0], "encoded")}; }
  static constexpr size_t kArgs = 1;
};

// Length checks after every argument is converted.
template <class In>
void check_in(const vae::ZSpaceTextVae& v, const In& in) {
  // Only the encoded forms carry vectors that Python sized itself. For the text forms both
  // branches drop out at compile time, and any refusal comes from the core through unwrap.
  if constexpr (std::is_same_v<In, EncodedIn>) check_length("encoded", v.input_dim(), in.encoded.size());
  if constexpr (std::is_same_v<In, EncodedBatchIn>) vectors_from_batch(in.encoded, v.input_dim(), "encoded");
}

using TV = vae::ZSpaceTextVae;

// Encoding members (shared borrow, a list back).
template <class In, auto Op>
nb::object text_encode(nb::handle self, Args& a) {
  PyZSpaceTextVae& v = self_of<PyZSpaceTextVae>(self);
  SharedBorrow borrow(v.borrow);
  // There is no check_in call, as the two forms used with this template hold text and have no
  // length to compare.
  In in = In::read(a, v.value);
  return py_f64_list(unwrap(Op(v.value, in)));
}

// Forward passes: Exclusive selects the borrow; a state back.
template <class In, bool Exclusive, auto Op>
nb::object text_forward(nb::handle self, Args& a) {
  PyZSpaceTextVae& v = self_of<PyZSpaceTextVae>(self);
  // The steps are shared by both borrow kinds. The input form lives inside the lambda, so a borrow
  // on the basis ends before the one on the model.
  auto run = [&] {
    In in = In::read(a, v.value);
    check_in(v.value, in);
    return wrap_state(unwrap(Op(v.value, in)));
  };
  // The two borrow types differ, so the choice is made at compile time and each branch keeps its
  // own guard alive until run has returned. A runtime flag would need both kinds in one variable.
  if constexpr (Exclusive) {
    ExclusiveBorrow borrow(v.borrow);
    return run();
  } else {
    SharedBorrow borrow(v.borrow);
    return run();
  }
}

// Training members: input form, then learning_rate, then kl_weight.
template <class In, auto Op>
nb::object text_train(nb::handle self, Args& a) {
  PyZSpaceTextVae& v = self_of<PyZSpaceTextVae>(self);
  ExclusiveBorrow borrow(v.borrow);
  In in = In::read(a, v.value);
  // The position depends on the input form. With TextIn, kArgs is 1, so the rate is a[1] and
  // kl_weight a[2]; with TextMellinIn, kArgs is 2 and they move to a[2] and a[3].
  const double lr = to_f64(a[In::kArgs], "learning_rate");
  const double kl = kl_weight_arg(a, In::kArgs + 1);
  check_in(v.value, in);
  // Op unwraps and wraps by itself, because single inputs return a state and batches return batch
  // stats. The evaluation template can do it centrally, since all its members return batch stats.
  return Op(v.value, in, lr, kl);
}

// Evaluation members: input form, then kl_weight; shared borrow.
template <class In, auto Op>
nb::object text_evaluate(nb::handle self, Args& a) {
  PyZSpaceTextVae& v = self_of<PyZSpaceTextVae>(self);
  SharedBorrow borrow(v.borrow);
  In in = In::read(a, v.value);
  // With no learning rate in between, kl_weight follows the input directly: index 1 for texts, 2
  // when a basis is given.
  const double kl = kl_weight_arg(a, In::kArgs);
  check_in(v.value, in);
  return wrap_batch(unwrap(Op(v.value, in, kl)));
}

PyObject* text_repr(PyObject* self) {
  return text_slot_call([&] {
    PyZSpaceTextVae& v = self_of<PyZSpaceTextVae>(self);
    SharedBorrow borrow(v.borrow);
    return "ZSpaceTextVae(window_chars=" + std::to_string(v.value.window_chars()) +
           ", input_dim=" + std::to_string(v.value.input_dim()) +
           ", latent_dim=" + std::to_string(v.value.latent_dim()) + ")";
  });
}

void init_text(nb::handle cls) {
  static_method<text_load>(cls, "load", "(path)");
  method<text_save>(cls, "save", "($self, path)");
  property<text_get<[](const TV& v) { return uint_object(v.window_chars()); }>>(cls, "window_chars");
  property<text_get<[](const TV& v) { return uint_object(v.input_dim()); }>>(cls, "input_dim");
  property<text_get<[](const TV& v) { return uint_object(v.latent_dim()); }>>(cls, "latent_dim");
  property<text_get<[](const TV& v) { return float_object(v.curvature()); }>>(cls, "curvature");
  property<text_get<[](const TV& v) { return float_object(v.temperature()); }>>(cls, "temperature");
  property<text_get<[](const TV& v) { return nb::object(nb::str(v.optimizer())); }>>(cls, "optimizer");
  method<text_configure>(cls, "configure_optimizer", kConfigureSig);
  method<text_reset>(cls, "reset_optimizer", "($self)");
  method<text_refine>(cls, "refine_decoder", "($self, state, learning_rate)");

  // The lambda takes a const model, which makes the compiler refuse a changing core method under
  // the shared borrow that text_encode holds.
  method<text_encode<TextIn, [](const TV& v, const TextIn& in) { return v.encode_text(in.text); }>>(
      cls, "encode_text", "($self, text)");
  method<text_encode<TextMellinIn, [](const TV& v, const TextMellinIn& in) {
    return v.encode_text_with_mellin(in.text, in.basis->value);
  }>>(cls, "encode_text_with_mellin", "($self, text, basis)");

  // The second template argument picks the borrow: true for the sampling forwards, false for the
  // forward_mean ones. The lambda takes a non-const model in both cases, so the compiler does not
  // catch a wrong flag; it has to match the core method by hand.
  method<text_forward<TextIn, true, [](TV& v, const TextIn& in) { return v.forward_text(in.text); }>>(
      cls, "forward_text", "($self, text)");
  method<text_forward<TextIn, false, [](TV& v, const TextIn& in) { return v.forward_mean_text(in.text); }>>(
      cls, "forward_mean_text", "($self, text)");
  method<text_forward<TextMellinIn, true, [](TV& v, const TextMellinIn& in) {
    return v.forward_text_with_mellin(in.text, in.basis->value);
  }>>(cls, "forward_text_with_mellin", "($self, text, basis)");
  method<text_forward<TextMellinIn, false, [](TV& v, const TextMellinIn& in) {
    return v.forward_mean_text_with_mellin(in.text, in.basis->value);
  }>>(cls, "forward_mean_text_with_mellin", "($self, text, basis)");
  method<text_forward<EncodedIn, true, [](TV& v, const EncodedIn& in) { return v.forward_encoded(in.encoded); }>>(
      cls, "forward_encoded", "($self, encoded)");
  method<text_forward<EncodedIn, false,
                      [](TV& v, const EncodedIn& in) { return v.forward_mean_encoded(in.encoded); }>>(
      cls, "forward_mean_encoded", "($self, encoded)");

  // Single inputs end in wrap_state, the batch members further down in wrap_batch. The signature
  // must list the input form's own arguments first, then learning_rate and kl_weight, because
  // text_train computes the indices in that order.
  method<text_train<TextIn, [](TV& v, const TextIn& in, double lr, double kl) {
    return wrap_state(unwrap(v.train_text(in.text, lr, kl)));
  }>>(cls, "train_text", "($self, text, learning_rate, kl_weight=0.001)");
  method<text_train<TextMellinIn, [](TV& v, const TextMellinIn& in, double lr, double kl) {
    return wrap_state(unwrap(v.train_text_with_mellin(in.text, in.basis->value, lr, kl)));
  }>>(cls, "train_text_with_mellin", "($self, text, basis, learning_rate, kl_weight=0.001)");
  method<text_train<EncodedIn, [](TV& v, const EncodedIn& in, double lr, double kl) {
    return wrap_state(unwrap(v.train_encoded(in.encoded, lr, kl)));
  }>>(cls, "train_encoded", "($self, encoded, learning_rate, kl_weight=0.001)");
  method<text_train<TextsIn, [](TV& v, const TextsIn& in, double lr, double kl) {
    return wrap_batch(unwrap(v.train_text_batch(in.texts, lr, kl)));
  }>>(cls, "train_text_batch", "($self, texts, learning_rate, kl_weight=0.001)");
  method<text_train<TextsMellinIn, [](TV& v, const TextsMellinIn& in, double lr, double kl) {
    return wrap_batch(unwrap(v.train_text_batch_with_mellin(in.texts, in.basis->value, lr, kl)));
  }>>(cls, "train_text_batch_with_mellin", "($self, texts, basis, learning_rate, kl_weight=0.001)");
  method<text_train<EncodedBatchIn, [](TV& v, const EncodedBatchIn& in, double lr, double kl) {
    return wrap_batch(unwrap(v.train_encoded_batch(in.encoded, lr, kl)));
  }>>(cls, "train_encoded_batch", "($self, encoded, learning_rate, kl_weight=0.001)");

  // Returns the core's result as it is; text_evaluate unwraps it. A lambda that unwrapped it here,
  // as the training ones do, would not fit the template.
  method<text_evaluate<TextsIn, [](const TV& v, const TextsIn& in, double kl) {
    return v.evaluate_text_batch(in.texts, kl);
  }>>(cls, "evaluate_text_batch", "($self, texts, kl_weight=0.001)");
  method<text_evaluate<TextsMellinIn, [](const TV& v, const TextsMellinIn& in, double kl) {
    return v.evaluate_text_batch_with_mellin(in.texts, in.basis->value, kl);
  }>>(cls, "evaluate_text_batch_with_mellin", "($self, texts, basis, kl_weight=0.001)");
  method<text_evaluate<EncodedBatchIn, [](const TV& v, const EncodedBatchIn& in, double kl) {
    return v.evaluate_encoded_batch(in.encoded, kl);
  }>>(cls, "evaluate_encoded_batch", "($self, encoded, kl_weight=0.001)");
}

}  // namespace

void register_vae_classes(nb::handle nn) {
  // The same function is named here and in the tp_init slot below, and the two must stay paired:
  // this line supplies the signature for the slot's arguments.
  init_slot<basis_init>("(exponents)");
  // The {0, nullptr} entry ends the array; the interpreter finds the end of a slot list by it.
  static const PyType_Slot basis_slots[] = {{Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<basis_init>)},
                                            {Py_tp_repr, reinterpret_cast<void*>(&basis_repr)},
                                            {0, nullptr}};
  // The last argument marks the class as final, so Python cannot subclass it. All six classes are
  // registered this way.
  add(nn, "MellinBasis", class_once<PyMellinBasis>(kBasisSpec, init_basis, basis_slots, true));

  static const PyType_Slot state_extra[] = {{Py_tp_repr, reinterpret_cast<void*>(&state_repr)}, {0, nullptr}};
  // no_constructor_slots adds to the repr slot what keeps Python from constructing the class; the
  // two record classes below use it as well.
  add(nn, "ZSpaceVaeState",
      class_once<PyZSpaceVaeState>(kStateSpec, init_state, no_constructor_slots(state_extra), true));
  static const PyType_Slot stats_extra[] = {{Py_tp_repr, reinterpret_cast<void*>(&stats_repr)}, {0, nullptr}};
  add(nn, "ZSpaceVaeStats",
      class_once<PyZSpaceVaeStats>(kStatsSpec, init_stats, no_constructor_slots(stats_extra), true));
  static const PyType_Slot batch_extra[] = {{Py_tp_repr, reinterpret_cast<void*>(&batch_repr)}, {0, nullptr}};
  add(nn, "ZSpaceVaeBatchStats",
      class_once<PyZSpaceVaeBatchStats>(kBatchSpec, init_batch, no_constructor_slots(batch_extra), true));

  init_slot<vae_init>("(input_dim, latent_dim, seed=42)");
  static const PyType_Slot vae_slots[] = {{Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<vae_init>)},
                                          {Py_tp_repr, reinterpret_cast<void*>(&vae_repr)},
                                          {0, nullptr}};
  add(nn, "ZSpaceVae", class_once<PyZSpaceVae>(kVaeSpec, init_vae, vae_slots, true));

  // The default values shown here are applied in text_init, not parsed from this text, so both
  // places must change together.
  init_slot<text_init>("(window_chars, latent_dim, *, curvature=-1.0, temperature=1.0, seed=42)");
  static const PyType_Slot text_slots[] = {{Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<text_init>)},
                                           {Py_tp_repr, reinterpret_cast<void*>(&text_repr)},
                                           {0, nullptr}};
  add(nn, "ZSpaceTextVae", class_once<PyZSpaceTextVae>(kTextSpec, init_text, text_slots, true));
}

}  // namespace qn::py
