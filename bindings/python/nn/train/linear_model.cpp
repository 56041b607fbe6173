// Top-level LinearModel, ModuleTrainer and mean_squared_error: argument
// conversion, the checks made before the core model is reached, the batching
// loop of an epoch and result conversion. Every core error is raised as
// ValueError. Nothing here releases the interpreter lock.
#include <algorithm>
#include <string>
#include <vector>

#include "python/areas.h"
#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/thread_bound.h"
#include "nn/layers/linear_model.h"
#include "nn/layers/zrelativity_module.h"
#include "python/nn/layers/zrelativity.h"
#include "python/tensor/object.h"

namespace qn::py {

namespace {

using nn::LinearModel;
using tensor::Tensor;

// The two type paths label the owner-thread check and the "is not initialised" error in self_as.
// They are separate from the public class names held in the ClassSpec constants.
constexpr const char* kLinearModelType = "quenlith::trainer::PyLinearModel";
constexpr const char* kModuleTrainerType = "quenlith::trainer::PyModuleTrainer";

const ClassSpec kLinearModelSpec{"LinearModel", "quenlith", "(input_dim, output_dim)"};
const ClassSpec kModuleTrainerSpec{"ModuleTrainer", "quenlith", "(input_dim, output_dim)"};

// One Python instance: the core model and the two guards each method goes through. lm() checks
// owner first, then the method takes borrow as shared for reading or exclusive for training, and
// holds it until it returns.
struct PyLinearModel {
  explicit PyLinearModel(LinearModel m) : model(std::move(m)) {}
  LinearModel model;
  ThreadBound owner;
  BorrowFlag borrow;
};

// Keeps its own copy of the two dimensions given to the constructor. The row checks and the
// dimension getters read these copies, while LinearModel's methods ask the core model, so the
// copies must continue to match the model.
struct PyModuleTrainer {
  PyModuleTrainer(LinearModel m, uint64_t in, uint64_t out)
      : model(std::move(m)), input_dim(in), output_dim(out) {}
  LinearModel model;
  uint64_t input_dim;
  uint64_t output_dim;
  ThreadBound owner;
  BorrowFlag borrow;
};

using Rows = std::vector<std::vector<float>>;

// A sequence of sequences of numbers (strings refused at either level).
Rows to_rows(nb::handle value, const char* name) {
  // The outer conversion hands each item to to_f32_list together with the name it was given, so
  // errors from both levels can refer to the same argument. Row lengths are not compared here:
  // ragged input such as [[1, 2], [3]] converts and is refused later by the callers' width checks.
  return to_list_of(value, name, [](nb::handle item, const char* n) { return to_f32_list(item, n); });
}

// Being noreturn, this lets value_or_raise go straight on to the dereference after the error
// branch.
[[noreturn]] void raise_value(const tensor::TensorError& e) { throw_tensor_error_as_value_error(e); }

// Turns a core Result into a plain value or a Python ValueError. It takes the Result as an rvalue
// and moves the value out, so tensors and models pass through without a copy made here.
template <class T>
T value_or_raise(tensor::Result<T>&& r) {
  if (!r) raise_value(r.error());
  return std::move(*r);
}

// Validates and flattens in one call for callers that have made no width check of their own. Rows
// are laid end to end: [[1, 2, 3], [4, 5, 6]] with expected 3 becomes 1..6 in a 2 x 3 tensor. The
// label opens each message, so a short second row reads "inputs row 1 expected 3 values, got 2".
Tensor rows_to_tensor(const Rows& rows, size_t expected, const char* label) {
  if (rows.empty()) throw_value_error(std::string(label) + " cannot be empty");
  std::vector<float> flat;
  // All widths are checked before anything is copied, because from_vec is told a size of rows
  // times expected and the flat buffer has to hold exactly that many values.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != expected) {
      throw_value_error(std::string(label) + " row " + std::to_string(i) + " expected " +
                        std::to_string(expected) + " values, got " + std::to_string(rows[i].size()));
    }
  }
  flat.reserve(rows.size() * expected);
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return value_or_raise(Tensor::from_vec(rows.size(), expected, std::move(flat)));
}

// Concatenated rows [begin, end) as a (end - begin) x cols tensor.
Tensor slice_to_tensor(const Rows& rows, size_t begin, size_t end, size_t cols) {
  // No width check happens here: callers must have run check_row_widths first and must keep begin
  // <= end <= rows.size(). A ragged row would make the buffer disagree with the declared shape.
  std::vector<float> flat;
  flat.reserve((end - begin) * cols);
  for (size_t i = begin; i < end; ++i) flat.insert(flat.end(), rows[i].begin(), rows[i].end());
  return value_or_raise(Tensor::from_vec(end - begin, cols, std::move(flat)));
}

LinearModel new_model(uint64_t input_dim, uint64_t output_dim) {
  // Zero is refused here so that both constructors give the same message, before the core is asked
  // to build anything.
  if (input_dim == 0 || output_dim == 0) throw_value_error("input_dim and output_dim must be positive");
  return value_or_raise(LinearModel::create(input_dim, output_dim));
}

// The common entry for a method's receiver. A null pointer means there is no T behind the Python
// object, and that has to be settled before owner can be read. The thread check comes before the
// caller touches the borrow flag or the model.
template <class T>
T& self_as(nb::handle self, const char* type_name) {
  T* obj = instance_of<T>(self);
  if (!obj) throw_type_error(std::string(type_name) + " is not initialised");
  obj->owner.check(type_name);
  return *obj;
}

PyLinearModel& lm(nb::handle self) { return self_as<PyLinearModel>(self, kLinearModelType); }
PyModuleTrainer& mt(nb::handle self) { return self_as<PyModuleTrainer>(self, kModuleTrainerType); }

nb::object py_float(float v) { return nb::float_(static_cast<double>(v)); }

nb::object bias_list(const LinearModel& m) { return float_list(m.bias()); }

// ---------------------------------------------------------------- LinearModel

nb::object init_linear_model(nb::handle self, Args& a) {
  // Both dimensions are converted and the model is built before construct_in_place is entered, so
  // a bad argument raises with no PyLinearModel constructed in self.
  const uint64_t input_dim = to_u64(a[0], "input_dim");
  const uint64_t output_dim = to_u64(a[1], "output_dim");
  construct_in_place<PyLinearModel>(self, new_model(input_dim, output_dim));
  return nb::none();
}

// Accepts either a Tensor or nested sequences. The Tensor path goes directly to the core, whose
// error reports a wrong width; the sequence path checks widths here and can name the offending
// row.
nb::object lm_forward(nb::handle self, Args& a) {
  PyLinearModel& m = lm(self);
  SharedBorrow borrow(m.borrow);
  nb::handle inputs = a[0];
  if (PyTensor* t = as_tensor(inputs)) {
    // The caller's tensor is used in place, not copied, so its own flag is held as shared for as
    // long as forward reads it.
    SharedBorrow read(t->borrow);
    return wrap_tensor(value_or_raise(m.model.forward(t->tensor)));
  }
  Rows rows;
  // A conversion failure of any ordinary kind is replaced by one TypeError naming both accepted
  // forms. KeyboardInterrupt and SystemExit do not derive from Exception, so they fail the match
  // and are rethrown unchanged. Width errors are raised after this block and keep their own
  // ValueError text.
  try {
    rows = to_rows(inputs, "inputs");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;  // an interrupt passes
    throw_type_error("inputs must be a Tensor or a sequence of sequences of floats");
  }
  Tensor x = rows_to_tensor(rows, m.model.input_dim(), "inputs");
  return wrap_tensor(value_or_raise(m.model.forward(x)));
}

nb::object lm_train_batch(nb::handle self, Args& a) {
  PyLinearModel& m = lm(self);
  // Training changes the model, so the borrow is exclusive. It is taken before the arguments are
  // converted, which means it is already held while Python code behind a custom sequence runs.
  ExclusiveBorrow borrow(m.borrow);
  const Rows inputs = to_rows(a[0], "inputs");
  const Rows targets = to_rows(a[1], "targets");
  const float lr = arg_f32(a, 2, 1e-2f);
  // The row counts are compared before either tensor is built, so a mismatch is reported ahead of
  // a wrong row width. With equal counts, testing inputs for emptiness covers targets too.
  if (inputs.size() != targets.size()) throw_value_error("inputs/targets length mismatch");
  if (inputs.empty()) throw_value_error("inputs cannot be empty");
  Tensor x = rows_to_tensor(inputs, m.model.input_dim(), "inputs");
  Tensor y = rows_to_tensor(targets, m.model.output_dim(), "targets");
  return py_float(value_or_raise(m.model.train_batch(x, y, lr)));
}

// The Tensor counterpart of lm_train_batch: the same order of borrow and conversion, but the data
// is read in place and the shapes are checked on the tensors themselves.
nb::object lm_train_batch_tensor(nb::handle self, Args& a) {
  PyLinearModel& m = lm(self);
  ExclusiveBorrow borrow(m.borrow);
  PyTensor& inputs = tensor_arg(a[0], "inputs");
  PyTensor& targets = tensor_arg(a[1], "targets");
  const float lr = arg_f32(a, 2, 1e-2f);
  // Both read borrows last until train_batch returns, since x and y below are references into the
  // Python objects. Passing the same tensor as inputs and targets takes two shared borrows on one
  // flag.
  SharedBorrow read_inputs(inputs.borrow);
  SharedBorrow read_targets(targets.borrow);
  const Tensor& x = inputs.tensor;
  const Tensor& y = targets.tensor;
  // Column counts are checked before row counts, so a tensor that is wrong in both reports its
  // columns. No test for zero rows is made here; that case is left to train_batch.
  if (x.cols() != m.model.input_dim()) {
    throw_value_error("input tensor expected " + std::to_string(m.model.input_dim()) + " columns, got " +
                      std::to_string(x.cols()));
  }
  if (y.cols() != m.model.output_dim()) {
    throw_value_error("target tensor expected " + std::to_string(m.model.output_dim()) + " columns, got " +
                      std::to_string(y.cols()));
  }
  if (x.rows() != y.rows()) throw_value_error("inputs/targets length mismatch");
  return py_float(value_or_raise(m.model.train_batch(x, y, lr)));
}

void init_linear_model_class(nb::handle cls) {
  method<lm_forward>(cls, "forward", "($self, inputs)");
  method<lm_train_batch>(cls, "train_batch", "($self, inputs, targets, learning_rate=1e-2)");
  method<lm_train_batch_tensor>(cls, "train_batch_tensor", "($self, inputs, targets, learning_rate=1e-2)");
  method<[](nb::handle self, Args&) -> nb::object {
    PyLinearModel& m = lm(self);
    SharedBorrow borrow(m.borrow);
    return wrap_tensor(m.model.weights());
  }>(cls, "weights", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    PyLinearModel& m = lm(self);
    SharedBorrow borrow(m.borrow);
    return bias_list(m.model);
  }>(cls, "bias", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    PyLinearModel& m = lm(self);
    SharedBorrow borrow(m.borrow);
    return nb::int_(m.model.input_dim());
  }>(cls, "input_dim", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    PyLinearModel& m = lm(self);
    SharedBorrow borrow(m.borrow);
    return nb::int_(m.model.output_dim());
  }>(cls, "output_dim", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    PyLinearModel& m = lm(self);
    SharedBorrow borrow(m.borrow);
    // Weights and bias are read under a single shared borrow, so both entries describe the same
    // state of the model.
    nb::dict d = new_dict();
    d["weights"] = wrap_tensor(m.model.weights());
    d["bias"] = bias_list(m.model);
    return d;
  }>(cls, "state_dict", "($self)");
}

// -------------------------------------------------------------- ModuleTrainer

nb::object init_module_trainer(nb::handle self, Args& a) {
  const uint64_t input_dim = to_u64(a[0], "input_dim");
  const uint64_t output_dim = to_u64(a[1], "output_dim");
  // The dimensions are passed twice on purpose: new_model consumes them to build the model, and
  // the wrapper stores them for its row checks.
  construct_in_place<PyModuleTrainer>(self, new_model(input_dim, output_dim), input_dim, output_dim);
  return nb::none();
}

// Every input row must hold input_dim values, then every target row
// output_dim values.
void check_row_widths(const PyModuleTrainer& t, const Rows& inputs, const Rows& targets) {
  // Inputs are scanned in full before targets, so when both hold a bad row the input error is the
  // one raised. The messages carry no row index, unlike those of rows_to_tensor.
  for (const auto& r : inputs) {
    if (r.size() != t.input_dim) throw_value_error("input row dimension mismatch");
  }
  for (const auto& r : targets) {
    if (r.size() != t.output_dim) throw_value_error("target row dimension mismatch");
  }
}

nb::object mt_train_epoch(nb::handle self, Args& a) {
  PyModuleTrainer& t = mt(self);
  ExclusiveBorrow borrow(t.borrow);
  const Rows inputs = to_rows(a[0], "inputs");
  const Rows targets = to_rows(a[1], "targets");
  const float lr = arg_f32(a, 2, 1e-2f);
  const size_t batch_size = arg_usize(a, 3, 32);
  if (inputs.size() != targets.size()) throw_value_error("inputs/targets length mismatch");
  // An empty epoch is not an error: it returns 0.0 and leaves the model alone. The test comes
  // before the batch_size check, so empty data with batch_size 0 also returns 0.0. It also keeps
  // the final division away from a zero count.
  if (inputs.empty()) return py_float(0.0f);
  // A zero batch_size would never advance start, and the loop below would not end.
  if (batch_size == 0) throw_value_error("batch_size must be positive");
  // Every row is checked before the first batch, so a bad row near the end cannot stop the epoch
  // after part of the data has been trained on. It is also what slice_to_tensor depends on.
  check_row_widths(t, inputs, targets);

  const size_t n = inputs.size();
  float total = 0.0f;
  float count = 0.0f;
  // Batches follow the input order without shuffling, and the last one may be short: 70 rows with
  // batch_size 32 give 32, 32 and 6. An error or interrupt in a later batch leaves the earlier
  // training steps in the model, as nothing here rolls them back.
  for (size_t start = 0; start < n; start += batch_size) {
    // A signal handler's exception (Ctrl-C) ends the epoch between batches.
    if (PyErr_CheckSignals() != 0) throw_pending();
    // Taking the minimum against the rows left, instead of clamping start + batch_size, keeps the
    // sum from wrapping when a caller passes a huge batch_size to mean "everything at once".
    const size_t end = start + std::min(batch_size, n - start);
    Tensor x = slice_to_tensor(inputs, start, end, t.input_dim);
    Tensor y = slice_to_tensor(targets, start, end, t.output_dim);
    const float loss = value_or_raise(t.model.train_batch(x, y, lr));
    const float b = static_cast<float>(end - start);
    // Each batch loss is weighted by its row count so that a short last batch does not count as
    // much as a full one. With 48 rows in batches of 32 and 16 and losses 0.5 and 0.2, the result
    // is (16 + 3.2) / 48 = 0.4, where a plain mean would give 0.35.
    total = total + b * loss;
    count = count + b;
  }
  return py_float(total / count);
}

nb::object mt_evaluate(nb::handle self, Args& a) {
  PyModuleTrainer& t = mt(self);
  SharedBorrow borrow(t.borrow);
  const Rows inputs = to_rows(a[0], "inputs");
  const Rows targets = to_rows(a[1], "targets");
  if (inputs.size() != targets.size()) throw_value_error("inputs/targets length mismatch");
  // Unlike train_epoch, evaluation of no rows raises, as there is no loss to report.
  if (inputs.empty()) throw_value_error("empty inputs");
  check_row_widths(t, inputs, targets);
  // The whole data set goes through forward as one tensor, without batching or signal checks, so
  // memory use grows with the number of rows. Only a shared borrow is needed because the model is
  // not trained.
  Tensor x = slice_to_tensor(inputs, 0, inputs.size(), t.input_dim);
  Tensor y = slice_to_tensor(targets, 0, targets.size(), t.output_dim);
  Tensor predictions = value_or_raise(t.model.forward(x));
  return py_float(value_or_raise(nn::tensor_mean_squared_error(predictions, y)));
}

nb::object mt_predict(nb::handle self, Args& a) {
  PyModuleTrainer& t = mt(self);
  SharedBorrow borrow(t.borrow);
  const Rows inputs = to_rows(a[0], "inputs");
  // rows_to_tensor does both the empty and the width check, so this method does not call
  // check_row_widths.
  Tensor x = rows_to_tensor(inputs, t.input_dim, "inputs");
  return wrap_tensor(value_or_raise(t.model.forward(x)));
}

nb::object mt_predict_tensor(nb::handle self, Args& a) {
  PyModuleTrainer& t = mt(self);
  SharedBorrow borrow(t.borrow);
  PyTensor& inputs = tensor_arg(a[0], "inputs");
  SharedBorrow read(inputs.borrow);
  // The column count is not checked here; a mismatch comes back as the core's error, raised as
  // ValueError.
  return wrap_tensor(value_or_raise(t.model.forward(inputs.tensor)));
}

// One step on the row of the module's parameter values, computed from a 1 x 1
// zero input: the row is the feature batch, targets the 1 x output_dim target.
nb::object mt_train_zrelativity_step(nb::handle self, Args& a) {
  PyModuleTrainer& t = mt(self);
  ExclusiveBorrow borrow(t.borrow);
  // The module read is kept in a named local so that it lasts through the forward call below. The
  // trainer's exclusive borrow is already held at this point.
  ZRelativityModuleRead module = read_zrelativity_module(a[0], "module");
  PyTensor& targets = tensor_arg(a[1], "targets");
  // The learning rate is required here, whereas train_epoch falls back to 1e-2.
  const float lr = to_f32(a[2], "learning_rate");
  SharedBorrow read_targets(targets.borrow);
  // The 1 x 1 zero tensor only gives forward an input to run on. The feature width is not compared
  // with input_dim here, nor the target shape with output_dim, so a module of the wrong size
  // surfaces as an error from train_batch.
  const Tensor features = value_or_raise(module.module.forward(value_or_raise(Tensor::zeros(1, 1))));
  return py_float(value_or_raise(t.model.train_batch(features, targets.tensor, lr)));
}

void init_module_trainer_class(nb::handle cls) {
  method<mt_train_epoch>(cls, "train_epoch", "($self, inputs, targets, learning_rate=1e-2, batch_size=32)",
                         "1 epoch 学習。inputs/targets は [[f32]] (row-major) を想定。");
  method<mt_evaluate>(cls, "evaluate", "($self, inputs, targets)", "MSE を返す");
  method<mt_predict>(cls, "predict", "($self, inputs)",
                     "Convenience helper to run inference from nested Python lists.");
  method<mt_predict_tensor>(cls, "predict_tensor", "($self, inputs)",
                            "Run inference using an existing Tensor without additional allocations.");
  method<mt_train_zrelativity_step>(cls, "train_zrelativity_step", "($self, module, targets, learning_rate)");
  method<[](nb::handle self, Args&) -> nb::object {
    PyModuleTrainer& t = mt(self);
    SharedBorrow borrow(t.borrow);
    return wrap_tensor(t.model.weights());
  }>(cls, "weights", "($self)", "Return a snapshot of the current model weights.");
  method<[](nb::handle self, Args&) -> nb::object {
    PyModuleTrainer& t = mt(self);
    SharedBorrow borrow(t.borrow);
    return bias_list(t.model);
  }>(cls, "bias", "($self)", "Return a copy of the current bias vector.");
  method<[](nb::handle self, Args&) -> nb::object {
    PyModuleTrainer& t = mt(self);
    SharedBorrow borrow(t.borrow);
    // Answered from the stored copy, not from the model as LinearModel does it.
    return nb::int_(t.input_dim);
  }>(cls, "input_dim", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    PyModuleTrainer& t = mt(self);
    SharedBorrow borrow(t.borrow);
    return nb::int_(t.output_dim);
  }>(cls, "output_dim", "($self)");
}

nb::object mean_squared_error(nb::handle, Args& a) {
  PyTensor& predictions = tensor_arg(a[0], "predictions");
  PyTensor& targets = tensor_arg(a[1], "targets");
  // Both tensors are borrowed for reading until the loss has been computed. Shapes are not
  // compared here; the core's error is raised as ValueError.
  SharedBorrow read_p(predictions.borrow);
  SharedBorrow read_t(targets.borrow);
  return py_float(value_or_raise(nn::tensor_mean_squared_error(predictions.tensor, targets.tensor)));
}

}  // namespace

// The only function of this source with external linkage. The ModuleTrainer added here, with input
// and output dimensions, is a different class from the one of the same name in quenlith.nn.
void register_trainer_bindings(nb::handle m) {
  add(m, "LinearModel",
      class_once<PyLinearModel>(kLinearModelSpec, init_linear_model_class,
                                init_slot<init_linear_model>("(input_dim, output_dim)")));
  add(m, "ModuleTrainer",
      class_once<PyModuleTrainer>(kModuleTrainerSpec, init_module_trainer_class,
                                  init_slot<init_module_trainer>("(input_dim, output_dim)")));
  def<mean_squared_error>(m, "mean_squared_error", "(predictions, targets)");
}

}  // namespace qn::py
