// Row-wise methods of the Python Tensor: the softmax and hardmax family, layer
// normalisation and scaled dot-product attention.
#include "tensor/norm.h"
#include "tensor/softmax.h"
#include "python/tensor/compute_common.h"
#include "python/frame/convert.h"

namespace qn::py::compute {
namespace {

using tensor::Tensor;
using tensor::TensorBackend;

// Handlers call this while the interpreter lock is still held, because it reads a Python argument
// and a rejected label has to raise. The op goes to the parser with the label, so each method
// states which operation its backend is requested for.
TensorBackend tensor_label(const Args& a, size_t i, LabelOp op) {
  return tensor_backend_request(opt_string(a, i), op);
}

// The 32-bit float nearest to 1e-5.
constexpr float kDefaultEpsilon = 1e-5f;

// row_softmax($self, *, backend=None)
nb::object row_softmax(nb::handle self, Args& a) {
  // x refers to the tensor inside the Python object, not to a copy. The borrow therefore has to be
  // a named local: it lasts until the function returns and covers the stretch where the lock is
  // released and other Python threads can run.
  PyTensor& x = self_tensor(self);
  SharedBorrow borrow(x.borrow);
  const TensorBackend request = tensor_label(a, 0, LabelOp::Softmax);
  // Only the core call belongs inside the lambda. wrap_tensor creates a Python object, so it must
  // run after the lock is held again.
  return wrap_tensor(without_gil([&] { return tensor::row_softmax_with_backend(x.tensor, request); }));
}

// row_hardmax($self, *, backend=None)
nb::object row_hardmax(nb::handle self, Args& a) {
  PyTensor& x = self_tensor(self);
  SharedBorrow borrow(x.borrow);
  const TensorBackend request = tensor_label(a, 0, LabelOp::Hardmax);
  return wrap_tensor(without_gil([&] { return tensor::row_hardmax_with_backend(x.tensor, request); }));
}

// row_softmax_hardmax($self, *, backend=None) -> (probabilities, mask)
nb::object row_softmax_hardmax(nb::handle self, Args& a) {
  PyTensor& x = self_tensor(self);
  SharedBorrow borrow(x.borrow);
  // The label is parsed as a softmax request even though a hardmax mask is returned too, since one
  // core call produces both.
  const TensorBackend request = tensor_label(a, 0, LabelOp::Softmax);
  // Unwrapping comes first, so a failed computation raises before either Python object is created.
  // The two tensors are then moved out of the pair.
  auto pair = unwrap(without_gil([&] { return tensor::row_softmax_hardmax_with_backend(x.tensor, request); }));
  nb::object probabilities = wrap_tensor(std::move(pair.first));
  nb::object mask = wrap_tensor(std::move(pair.second));
  return nb::make_tuple(probabilities, mask);
}

void set_float(nb::dict& d, const char* key, double value) { d[key] = nb::float_(value); }

// row_softmax_hardmax_vellix($self, *, backend=None)
//   -> (probabilities, mask, vellix, consensus dict)
nb::object row_softmax_hardmax_vellix(nb::handle self, Args& a) {
  PyTensor& x = self_tensor(self);
  SharedBorrow borrow(x.borrow);
  const TensorBackend request = tensor_label(a, 0, LabelOp::Softmax);
  auto result =
      unwrap(without_gil([&] { return tensor::row_softmax_hardmax_vellix_with_backend(x.tensor, request); }));
  // c refers into result, so result must outlive the dict filling. The moves further down take
  // other members and leave consensus alone.
  const auto& c = result.consensus;
  nb::dict consensus = new_dict();
  // The keys are what Python callers look up, so renaming one changes the interface even if the
  // C++ field keeps its name.
  set_float(consensus, "phi", c.phi);
  set_float(consensus, "phi_conjugate", c.phi_conjugate);
  set_float(consensus, "phi_bias", c.phi_bias);
  set_float(consensus, "ramanujan_ratio", c.ramanujan_ratio);
  set_float(consensus, "ramanujan_delta", c.ramanujan_delta);
  set_float(consensus, "average_enrichment", c.average_enrichment);
  set_float(consensus, "mean_entropy", c.mean_entropy);
  set_float(consensus, "mean_hardmass", c.mean_hardmass);
  set_float(consensus, "vellix_coherence", c.vellix_coherence);
  nb::object probabilities = wrap_tensor(std::move(result.softmax));
  nb::object mask = wrap_tensor(std::move(result.hardmax));
  nb::object vellix = wrap_tensor(std::move(result.vellix));
  // Probabilities and mask hold the same positions, 0 and 1, as in the row_softmax_hardmax tuple.
  return nb::make_tuple(probabilities, mask, vellix, consensus);
}

// layer_norm_affine($self, gamma, beta, *, epsilon=1e-5)
nb::object layer_norm_affine(nb::handle self, Args& a) {
  ReadTensor x(self, "self");
  ReadTensor gamma(a[0], "gamma");
  ReadTensor beta(a[1], "beta");
  // Positions do not count self: gamma is 0, beta 1, epsilon 2.
  const float epsilon = arg_f32(a, 2, kDefaultEpsilon);
  return wrap_tensor(
      without_gil([&] { return tensor::layer_norm_affine(x.tensor, gamma.tensor, beta.tensor, epsilon); }));
}

// layer_norm_affine_add($self, residual, gamma, beta, *, epsilon=1e-5)
nb::object layer_norm_affine_add(nb::handle self, Args& a) {
  // All three arguments are tensors, so a swapped index would still compile. The indexes must
  // follow the signature: residual 0, gamma 1, beta 2, which moves epsilon to 3.
  ReadTensor x(self, "self");
  ReadTensor residual(a[0], "residual");
  ReadTensor gamma(a[1], "gamma");
  ReadTensor beta(a[2], "beta");
  const float epsilon = arg_f32(a, 3, kDefaultEpsilon);
  return wrap_tensor(without_gil([&] {
    return tensor::layer_norm_affine_add(x.tensor, residual.tensor, gamma.tensor, beta.tensor, epsilon);
  }));
}

// scaled_dot_attention($self, keys, values, *, contexts, sequence, scale,
//                      z_bias=None, attn_bias=None, backend=None)
nb::object scaled_dot_attention(nb::handle self, Args& a) {
  ReadTensor query(self, "self");
  ReadTensor keys(a[0], "keys");
  ReadTensor values(a[1], "values");
  // These three have no default. If a conversion throws, unwinding releases the three borrows
  // already taken.
  const size_t contexts = to_usize(a[2], "contexts");
  const size_t sequence = to_usize(a[3], "sequence");
  const float scale = to_f32(a[4], "scale");
  PyTensor* z_bias = optional_tensor_arg(a, 5);
  // With a null pointer this holds no borrow, so an omitted bias needs no separate branch.
  OptionalShared z_bias_borrow(z_bias);
  PyTensor* attn_bias = optional_tensor_arg(a, 6);
  OptionalShared attn_bias_borrow(attn_bias);
  const TensorBackend request = tensor_label(a, 7, LabelOp::Attention);
  // Null tells the core that the bias was omitted. Otherwise the pointer leads into the argument
  // object itself, so both OptionalShared values must stay in scope until the core call ends.
  const Tensor* z = z_bias ? &z_bias->tensor : nullptr;
  const Tensor* bias = attn_bias ? &attn_bias->tensor : nullptr;
  return wrap_tensor(without_gil([&] {
    return tensor::scaled_dot_attention_with_backend(query.tensor, keys.tensor, values.tensor, contexts, sequence,
                                                     scale, z, bias, request);
  }));
}

}  // namespace

void register_rowwise_methods(nb::handle cls) {
  method<row_softmax>(cls, "row_softmax", "($self, *, backend=None)",
                      "Row-wise softmax with optional backend override.");
  method<row_softmax_hardmax>(cls, "row_softmax_hardmax", "($self, *, backend=None)",
                              "Row-wise softmax probabilities paired with hardmax mask.");
  method<row_softmax_hardmax_vellix>(cls, "row_softmax_hardmax_vellix", "($self, *, backend=None)",
                                     "Row-wise softmax, hardmax, and vellix consensus payload.");
  method<row_hardmax>(cls, "row_hardmax", "($self, *, backend=None)",
                      "Row-wise hardmax with optional backend override.");
  // Handlers read arguments by position, so signature and indexes must change together. The bare *
  // takes no position: keys is 0, scale 4, z_bias 5, attn_bias 6 and backend 7.
  method<scaled_dot_attention>(
      cls, "scaled_dot_attention",
      "($self, keys, values, *, contexts, sequence, scale, z_bias=None, attn_bias=None, backend=None)");
  method<layer_norm_affine>(cls, "layer_norm_affine", "($self, gamma, beta, *, epsilon=1e-5)",
                            "Layer normalisation with affine parameters.");
  method<layer_norm_affine_add>(cls, "layer_norm_affine_add", "($self, residual, gamma, beta, *, epsilon=1e-5)",
                                "Layer normalisation over `self + residual` with affine parameters.");
}

}  // namespace qn::py::compute
