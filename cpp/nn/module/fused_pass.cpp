/*
 * Reports work done in a fused CPU sweep as the events of the separate tensor utilities. Each
 * emitter sends the op event with its shapes first and the CPU metadata second, and cpu_facts()
 * fills in the part they share. Nothing here computes or checks tensor values, so callers do that
 * beforehand.
 */
#include "nn/module/fused_pass.h"

#include <optional>
#include <string_view>

#include "tensor/observe.h"

namespace qn::nn {

using tensor::Tensor;

namespace {

// The result points at like's layout instead of copying it, so it must not outlive `like`; the
// emitters use it within a single call.
tensor::OpMetaFacts cpu_facts(tensor::TensorBackend backend, std::string_view kind, const Tensor& like,
                              std::size_t out_rows, std::size_t out_cols) {
  return tensor::OpMetaFacts{"cpu", tensor::tensor_backend_label(backend), "scalar", kind, like.rows(), like.cols(),
                             out_rows, out_cols, &like.layout()};
}

}  // namespace

bool contiguous_row_major(const Tensor& t) { return t.layout().is_row_major() && t.size() == t.rows() * t.cols(); }

void emit_cpu_binary_events(const char* op, tensor::TensorBackend backend, const Tensor& self, const Tensor& other) {
  const std::size_t r = self.rows(), c = self.cols();
  tensor::emit_op_event(op, {r, c, r, c}, {r, c});
  tensor::emit_elementwise_binary_cpu_metadata(op, cpu_facts(backend, "elementwise", self, r, c), other, std::nullopt);
}

void emit_cpu_scale_events(tensor::TensorBackend backend, const Tensor& like, float factor) {
  const std::size_t r = like.rows(), c = like.cols();
  tensor::emit_op_event("scale", {r, c}, {r, c});
  tensor::emit_scale_cpu_metadata("scale", cpu_facts(backend, "elementwise", like, r, c), factor, std::nullopt);
}

void emit_cpu_column_sum_events(tensor::TensorBackend backend, const Tensor& like, float factor) {
  const std::size_t r = like.rows(), c = like.cols();
  // Summing over the rows leaves one row, so a 3 x 4 input is reported as {3, 4} to {1, 4}.
  tensor::emit_op_event("sum_axis0_scaled", {r, c}, {1, c});
  tensor::emit_sum_axis0_scaled_cpu_metadata("sum_axis0_scaled", cpu_facts(backend, "reduction", like, 1, c), factor,
                                             std::nullopt);
}

}  // namespace qn::nn
