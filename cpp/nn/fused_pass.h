// Support of the fused CPU passes of the layers and losses. A fused pass
// computes in one sweep, bit for bit, what a sequence of routed tensor
// utilities would, proves its values finite on the way (or leaves the work
// to the checked step-by-step road), and then emits the events those
// utilities emit on the CPU, so observers see the same events either way.
#pragma once

#include <bit>
#include <cstdint>

#include "tensor/backend.h"
#include "tensor/tensor.h"

namespace qn::nn {

// Bit 31 set when v is NaN or infinite (an or of these over a pass tells
// whether some value was not finite).
inline std::uint32_t non_finite_bit(float v) { return (std::bit_cast<std::uint32_t>(v) & 0x7f800000u) + 0x00800000u; }

// Whether t is row-major with exactly rows x cols values.
bool contiguous_row_major(const tensor::Tensor& t);

// `op` ("sub", "hadamard", ...) of self and other, both of one shape.
void emit_cpu_binary_events(const char* op, tensor::TensorBackend backend, const tensor::Tensor& self,
                            const tensor::Tensor& other);
// "scale" of a row-major tensor of like's shape.
void emit_cpu_scale_events(tensor::TensorBackend backend, const tensor::Tensor& like, float factor);
// "sum_axis0_scaled" of a row-major tensor of like's shape.
void emit_cpu_column_sum_events(tensor::TensorBackend backend, const tensor::Tensor& like, float factor);

}  // namespace qn::nn
