/*
 * Runs entrywise arithmetic, relu, row broadcasts and a per-row hyperbolic rescaling on the GPU or
 * the CPU. An operation checks its arguments, reads its operands in row-major order, and offers
 * the work to try_gpu_path, which yields an error, GPU values, or nothing. Nothing means the CPU
 * kernels run, and the fallback text filled in on the way goes into the CPU metadata. The
 * operations that change their receiver validate all sums before writing, so a failure leaves the
 * receiver as it was. Op events and metadata come last, after the result exists, so a failed call
 * emits none from here.
 */
#include "tensor/elementwise.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/elementwise_kernels.h"
#include "tensor/gpu/wgpu_dense.h"
#include "tensor/layout_ops.h"
#include "tensor/observe.h"
#include "util/panic.h"

namespace qn::tensor {

namespace {

// Outputs are produced and checked in blocks that stay in L1.
constexpr std::size_t kBlock = 1024;
// Values below which an elementwise kernel stays on the calling thread.
constexpr std::size_t kParallelValues = std::size_t{1} << 18;

// The map kernels (elementwise_kernels.h) return bit 31 set when an output
// is NaN or infinite, so producing and checking take one pass.
using detail::k_add;
using detail::k_add_row;
using detail::k_add_scaled;
using detail::k_add_scaled_bad;
using detail::k_mul;
using detail::k_mul_row;
using detail::k_relu;
using detail::k_row_affine;
using detail::k_scale;
using detail::k_scale_checked;
using detail::k_sub;

// Wraps the offending value with the label of the quantity that produced it, so the error tells
// apart a bad factor, an intermediate product and a bad output.
TensorError non_finite(const char* label, float value) {
  return TensorError::non_finite_value(label, value);
}

// Fills a fresh buffer of n values block by block through `kernel(base, len,
// out)`, which reports whether its block holds a non-finite output, and stops
// at the first one.
template <class Kernel>
Result<AlignedVec> map_checked(std::size_t n, const char* label, Kernel&& kernel) {
  // For n = 0 there are no blocks, first_bad stays equal to n, and the empty buffer is returned as
  // success.
  AlignedVec out = AlignedVec::alloc(n);
  float* o = out.data();
  // Blocks run in chunks on the pool once the work is large; the value
  // reported is the first non-finite one in storage order, as in one pass.
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  // Holds the lowest bad flat position found so far; n lies past the last value and therefore
  // means "none found".
  std::atomic<std::size_t> first_bad{n};
  for_each_chunk(blocks, kBlock, kParallelValues, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      const std::size_t base = b * kBlock;
      // The last block may be short: n = 2500 gives 3 blocks, and the third starts at 2048 with
      // len 452. Without the min the kernel would run past both buffers.
      const std::size_t len = std::min(kBlock, n - base);
      // A zero return settles the block without reading its outputs again. The exact position is
      // searched for only in a flagged block.
      if (kernel(base, len, o + base) == 0) continue;
      if (auto i = first_non_finite_index({o + base, len})) {
        std::size_t seen = first_bad.load(std::memory_order_relaxed);
        // Lowers first_bad to this position unless another chunk already recorded a smaller one. A
        // failed exchange reloads seen, so the loop ends either with this position stored or with
        // an earlier one in place. That makes the reported value independent of how the chunks
        // were scheduled.
        while (base + *i < seen && !first_bad.compare_exchange_weak(seen, base + *i)) {
        }
        // Later blocks of this chunk have higher positions and could not lower first_bad, so the
        // chunk stops here. Other chunks keep going, since one of them may hold an earlier bad
        // value.
        return;
      }
    }
  });
  // The value is read back from the output buffer, so it is the one the kernel stored. This needs
  // for_each_chunk to return after its chunks have finished, which the captured locals need as
  // well.
  if (const std::size_t bad = first_bad.load(); bad < n) return fail(non_finite(label, o[bad]));
  return out;
}

// Row-broadcast form of map_checked (sequential): `kernel(row_offset, out)` fills one row;
// rows are checked in groups of about kBlock values.
template <class Kernel>
Result<AlignedVec> map_rows_checked(std::size_t rows, std::size_t cols, const char* label,
                                    Kernel&& kernel) {
  AlignedVec out = AlignedVec::alloc(rows * cols);
  float* o = out.data();
  // At least one row goes into a group, even when a row is longer than a block. With cols = 300 a
  // group is 3 rows (900 values); with cols = 5000 it is 1 row. Zero columns would divide by zero,
  // so they take the whole row count as one group.
  const std::size_t group = cols == 0 ? rows : std::max<std::size_t>(1, kBlock / cols);
  for (std::size_t r0 = 0; r0 < rows; r0 += group) {
    const std::size_t r1 = std::min(rows, r0 + group);
    for (std::size_t r = r0; r < r1; ++r) kernel(r * cols, o + r * cols);
    std::span<const float> done(o + r0 * cols, (r1 - r0) * cols);
    // The index is relative to the group, as is the span it is looked up in. Groups run in
    // ascending order, so this is the first bad value in storage order.
    if (auto i = first_non_finite_index(done)) return fail(non_finite(label, done[*i]));
  }
  return out;
}

// Validation pass of a row broadcast that stores nothing: `value(offset, j)`
// computes the output at flat position offset (column j).
template <class Value>
Status validate_rows(std::size_t rows, std::size_t cols, const char* label, Value&& value) {
  // Outputs go to a stack buffer that is overwritten block after block, so validating a large
  // tensor needs no second tensor of the same size.
  float tmp[kBlock];
  const std::size_t n = rows * cols;
  std::size_t j = 0;
  for (std::size_t base = 0; base < n; base += kBlock) {
    const std::size_t len = std::min(kBlock, n - base);
    for (std::size_t i = 0; i < len; ++i) {
      tmp[i] = value(base + i, j);
      // The column counter lives across blocks because a block need not end at a row boundary.
      // With cols = 300, the second block starts at position 1024, which is column 124. When cols
      // is 0, n is 0 too and this line is not reached.
      if (++j == cols) j = 0;
    }
    if (auto i = first_non_finite_index({tmp, len})) return fail(non_finite(label, tmp[*i]));
  }
  return {};
}

// Turns GPU output into the row-major result: every value finite (`label`,
// when given), then exactly rows x cols values.
Result<Tensor> gpu_tensor(const char* label, const std::vector<float>& values, std::size_t rows,
                          std::size_t cols) {
  // A null label skips the finiteness check altogether. The projection passes null; the arithmetic
  // operations pass the label of their output.
  if (label) {
    if (auto ok = check_finite(label, values); !ok) return fail(ok.error());
  }
  return Tensor::from_aligned(rows, cols, AlignedVec::from_span(values), Layout::row_major());
}

// The returned facts point at the layout of input rather than holding their own, so input must
// stay alive and unmodified until the facts have been emitted.
OpMetaFacts facts(std::string_view backend, std::string_view requested, std::string_view kernel,
                  std::string_view kind, const Tensor& input) {
  return OpMetaFacts{backend,      requested,    kernel,       kind, input.rows(), input.cols(),
                     input.rows(), input.cols(), &input.layout()};
}

// Records the backend the caller asked for next to the "cpu" that ran, so a call that asked for
// another backend and ended here remains visible in the metadata.
OpMetaFacts cpu_facts(TensorBackend backend, std::string_view kind, const Tensor& input) {
  return facts("cpu", tensor_backend_label(backend), "scalar", kind, input);
}

OpMetaFacts gpu_facts(std::string_view kernel, std::string_view kind, const Tensor& input) {
  return facts("wgpu_dense", "wgpu", kernel, kind, input);
}

// Shared by scale_with_backend and emit_scale_cpu_events, which keeps the events the same whether
// or not the scaling was computed here.
void scale_cpu_events(const Tensor& self, TensorBackend backend, float factor,
                      const std::optional<std::string>& fallback) {
  const std::size_t rows = self.rows(), cols = self.cols();
  emit_op_event("scale", {rows, cols}, {rows, cols});
  emit_scale_cpu_metadata("scale", cpu_facts(backend, "elementwise", self), factor, fallback);
}

void add_scaled_cpu_events(const Tensor& self, const Layout& layout_before, const Tensor& other,
                           TensorBackend backend, float factor, const std::optional<std::string>& fallback) {
  const std::size_t rows = self.rows(), cols = self.cols();
  OpMetaFacts f = cpu_facts(backend, "elementwise_inplace", self);
  // Replaces the pointer to self's present layout with the one saved before the update. The
  // caller's layout_before must outlive the emit call below.
  f.layout = &layout_before;
  emit_op_event("add_scaled", {rows, cols, rows, cols}, {rows, cols});
  emit_add_scaled_cpu_metadata("add_scaled", f, other, factor, fallback);
}

using GpuBinary = wgpu_dense::WgpuResult<wgpu_dense::Values> (*)(std::span<const float>,
                                                                 std::span<const float>,
                                                                 std::size_t, std::size_t);
// Everything that differs between add, sub and hadamard, so that binary() can hold the one control
// path. op names the event and the GPU attempt, output_label appears in non-finite errors, and cpu
// follows the kernel convention of returning zero for a block of finite outputs.
struct BinaryOp {
  const char* op;
  const char* gpu_kernel;
  const char* output_label;
  std::uint32_t (*cpu)(const float*, const float*, float*, std::size_t);
  GpuBinary gpu;
};

// The four-number shape list is the two operands' shapes one after the other, followed by the
// output shape.
void emit_binary_cpu_events(const char* op, const Tensor& self, const Tensor& other, TensorBackend backend,
                            const std::optional<std::string>& fallback) {
  const std::size_t rows = self.rows(), cols = self.cols();
  emit_op_event(op, {rows, cols, rows, cols}, {rows, cols});
  emit_elementwise_binary_cpu_metadata(op, cpu_facts(backend, "elementwise", self), other, fallback);
}

// Common path of the three two-operand operations. Shapes must match exactly, since there is no
// broadcasting here. GPU values and CPU values both pass a finiteness check before a tensor is
// returned.
Result<Tensor> binary(const BinaryOp& d, const Tensor& self, const Tensor& other,
                      TensorBackend backend) {
  if (self.shape() != other.shape()) {
    return fail(TensorError::shape_mismatch(self.shape(), other.shape()));
  }
  const std::size_t rows = self.rows(), cols = self.cols();
  // Two tensors of equal shape may store their values in different orders. Viewing both as
  // row-major makes equal flat positions mean equal row and column, which the kernels rely on.
  const Tensor a = detail::row_major_view(self);
  const Tensor b = detail::row_major_view(other);
  std::optional<std::string> fallback;
  // Tensors with no rows or no columns are marked as unfit for the GPU through the third argument.
  auto gpu = try_gpu_path(d.op, backend, rows != 0 && cols != 0, fallback,
                          [&] { return d.gpu(a.data(), b.data(), rows, cols); });
  // The outer result carries a hard failure, which ends the call. The inner one, tested next, is
  // empty when no GPU values were produced and the CPU should go on.
  if (!gpu) return fail(gpu.error());
  if (*gpu) {
    auto result = gpu_tensor(d.output_label, **gpu, rows, cols);
    if (!result) return result;
    emit_op_event(d.op, {rows, cols, rows, cols}, {rows, cols});
    emit_elementwise_binary_gpu_metadata(d.op, gpu_facts(d.gpu_kernel, "elementwise", self), other);
    return result;
  }
  const float* pa = a.data().data();
  const float* pb = b.data().data();
  auto out = map_checked(std::min(a.size(), b.size()), d.output_label,
                         [&](std::size_t base, std::size_t len, float* o) {
                           // The inputs are shifted by base here, while o already points at the
                           // block's own output, because map_checked adds the offset before the
                           // call.
                           return d.cpu(pa + base, pb + base, o, len);
                         });
  if (!out) return fail(out.error());
  auto result = Tensor::from_aligned(rows, cols, std::move(*out), Layout::row_major());
  if (!result) return result;
  emit_binary_cpu_events(d.op, self, other, backend, fallback);
  return result;
}

constexpr BinaryOp kAdd{"add", "tensor_util.add", "add_output", k_add, wgpu_dense::add};
constexpr BinaryOp kSub{"sub", "tensor_util.sub", "sub_output", k_sub, wgpu_dense::sub};
constexpr BinaryOp kHadamard{"hadamard", "tensor_util.hadamard", "hadamard_output", k_mul,
                             wgpu_dense::hadamard};

}  // namespace

// The backend-taking form of each operation does the work; the short forms below it pass
// TensorBackend::Auto.
Result<Tensor> add_with_backend(const Tensor& self, const Tensor& other, TensorBackend backend) {
  return binary(kAdd, self, other, backend);
}
Result<Tensor> sub_with_backend(const Tensor& self, const Tensor& other, TensorBackend backend) {
  return binary(kSub, self, other, backend);
}
Result<Tensor> hadamard_with_backend(const Tensor& self, const Tensor& other,
                                     TensorBackend backend) {
  return binary(kHadamard, self, other, backend);
}
Result<Tensor> add(const Tensor& self, const Tensor& other) {
  return add_with_backend(self, other, TensorBackend::Auto);
}
Result<Tensor> sub(const Tensor& self, const Tensor& other) {
  return sub_with_backend(self, other, TensorBackend::Auto);
}
Result<Tensor> hadamard(const Tensor& self, const Tensor& other) {
  return hadamard_with_backend(self, other, TensorBackend::Auto);
}
// Emits what the CPU path of hadamard would emit, without computing anything and with no fallback
// text. The name comes from kHadamard, so the two cannot drift apart.
void emit_hadamard_cpu_events(const Tensor& self, const Tensor& other, TensorBackend backend) {
  emit_binary_cpu_events(kHadamard.op, self, other, backend, std::nullopt);
}

Result<Tensor> scale_with_backend(const Tensor& self, TensorBackend backend, float factor) {
  // The factor is checked before any work, so an infinite or NaN factor is reported under its own
  // label and not as a bad output.
  if (auto ok = check_finite("scale_factor", factor); !ok) return fail(ok.error());
  const std::size_t rows = self.rows(), cols = self.cols();
  const Tensor a = detail::row_major_view(self);
  std::optional<std::string> fallback;
  auto gpu = try_gpu_path("scale", backend, rows != 0 && cols != 0, fallback,
                          [&] { return wgpu_dense::scale(a.data(), rows, cols, factor); });
  if (!gpu) return fail(gpu.error());
  if (*gpu) {
    auto result = gpu_tensor("scale_output", **gpu, rows, cols);
    if (!result) return result;
    emit_op_event("scale", {rows, cols}, {rows, cols});
    emit_scale_gpu_metadata("scale", gpu_facts("tensor_util.scale", "elementwise", self), factor);
    return result;
  }
  const float* pa = a.data().data();
  // Finite input and a finite factor can still overflow, for example 1e38 times 10, so the kernel
  // variant that reports bad outputs is used here.
  auto out = map_checked(a.size(), "scale_output", [&](std::size_t base, std::size_t len, float* o) {
    return k_scale_checked(pa + base, factor, o, len);
  });
  if (!out) return fail(out.error());
  auto result = Tensor::from_aligned(rows, cols, std::move(*out), Layout::row_major());
  if (!result) return result;
  scale_cpu_events(self, backend, factor, fallback);
  return result;
}

Result<Tensor> scale(const Tensor& self, float factor) {
  return scale_with_backend(self, TensorBackend::Auto, factor);
}

// Same route as scaling, but recorded as an "activation" with the unary metadata. There is no
// scalar argument to check, so a non-finite value is reported from the output.
Result<Tensor> relu_with_backend(const Tensor& self, TensorBackend backend) {
  const std::size_t rows = self.rows(), cols = self.cols();
  const Tensor a = detail::row_major_view(self);
  std::optional<std::string> fallback;
  auto gpu = try_gpu_path("relu", backend, rows != 0 && cols != 0, fallback,
                          [&] { return wgpu_dense::relu(a.data(), rows, cols); });
  if (!gpu) return fail(gpu.error());
  if (*gpu) {
    auto result = gpu_tensor("relu_output", **gpu, rows, cols);
    if (!result) return result;
    emit_op_event("relu", {rows, cols}, {rows, cols});
    emit_unary_op_gpu_metadata("relu", gpu_facts("tensor_util.relu", "activation", self));
    return result;
  }
  const float* pa = a.data().data();
  auto out = map_checked(a.size(), "relu_output", [&](std::size_t base, std::size_t len, float* o) {
    return k_relu(pa + base, o, len);
  });
  if (!out) return fail(out.error());
  auto result = Tensor::from_aligned(rows, cols, std::move(*out), Layout::row_major());
  if (!result) return result;
  emit_op_event("relu", {rows, cols}, {rows, cols});
  emit_unary_op_cpu_metadata("relu", cpu_facts(backend, "activation", self), fallback);
  return result;
}

// Adds factor times other to self in place. The order matters: validate, try the GPU, then write.
// An error from any of these steps returns before self is touched. The CPU route keeps self's
// layout, while the GPU route replaces self with a row-major tensor.
Status add_scaled_with_backend(Tensor& self, const Tensor& other, TensorBackend backend,
                               float factor) {
  if (self.shape() != other.shape()) {
    return fail(TensorError::shape_mismatch(self.shape(), other.shape()));
  }
  if (auto ok = check_finite("add_scaled_factor", factor); !ok) return fail(ok.error());
  const std::size_t rows = self.rows(), cols = self.cols();
  // Copied now because the GPU route assigns a new tensor to self, after which the original layout
  // could no longer be reported.
  const Layout layout_before = self.layout();

  // The CPU path combines storage positions, so the other operand is brought
  // into self's layout first.
  Tensor rhs = other;
  if (!(other.layout() == self.layout())) {
    if (auto converted = to_layout(other, self.layout())) rhs = std::move(*converted);
  }
  const std::size_t n = std::min(self.size(), rhs.size());

  // Validation pass: nothing is written unless every value is finite. Blocks
  // run on the pool once the work is large; the value reported is the first
  // failing one in storage order (its delta before its sum), as in one pass.
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  {
    // These pointers are confined to the validation scope. make_data_mut further down may give
    // self another buffer, so they must not be used for the write.
    const float* s = self.data().data();
    const float* b = rhs.data().data();
    // Counts blocks, not values, unlike the counter in map_checked; the value blocks means that no
    // block failed.
    std::atomic<std::size_t> first_bad{blocks};
    for_each_chunk(blocks, kBlock, kParallelValues, [&](std::size_t b0, std::size_t b1) {
      // A chunk gives up once an earlier block is known to be bad, since its remaining blocks can
      // no longer be the first. A stale relaxed read costs some extra work but does not change the
      // answer, because first_bad only moves downward.
      for (std::size_t blk = b0; blk < b1 && blk < first_bad.load(std::memory_order_relaxed); ++blk) {
        const std::size_t base = blk * kBlock;
        if (k_add_scaled_bad(s + base, b + base, factor, std::min(kBlock, n - base)) == 0) continue;
        std::size_t seen = first_bad.load(std::memory_order_relaxed);
        while (blk < seen && !first_bad.compare_exchange_weak(seen, blk)) {
        }
        return;
      }
    });
    if (const std::size_t blk = first_bad.load(); blk < blocks) {
      // The kernel tells that a block is bad, not where, so the first bad block is walked again
      // one value at a time.
      for (std::size_t i = blk * kBlock; i < std::min(n, (blk + 1) * kBlock); ++i) {
        const float delta = b[i] * factor;
        // The product is tested before the sum so the label names the step that failed. With
        // factor 10, b = 1e38 overflows in the delta. With factor 1, s = 3e38 and b = 3e38 give a
        // finite delta but an infinite sum, reported as add_scaled_output.
        if (!std::isfinite(delta)) return fail(non_finite("add_scaled_delta", delta));
        const float sum = s[i] + delta;
        if (!std::isfinite(sum)) return fail(non_finite("add_scaled_output", sum));
      }
    }
  }

  std::optional<std::string> fallback;
  auto gpu = try_gpu_path("add_scaled", backend, rows != 0 && cols != 0, fallback, [&] {
    // The GPU call takes row-major values, so it views the original operands again and does not
    // use rhs, which follows self's layout.
    const Tensor a = detail::row_major_view(self);
    const Tensor b = detail::row_major_view(other);
    return wgpu_dense::add_scaled(factor, a.data(), b.data(), rows, cols);
  });
  if (!gpu) return fail(gpu.error());
  if (*gpu) {
    auto result = gpu_tensor("add_scaled_output", **gpu, rows, cols);
    // The GPU values are checked before the assignment below, so a non-finite GPU output still
    // leaves self unchanged.
    if (!result) return fail(result.error());
    self = std::move(*result);
    OpMetaFacts f = gpu_facts("tensor_util.add_scaled", "elementwise_inplace", self);
    f.layout = &layout_before;
    emit_op_event("add_scaled", {rows, cols, rows, cols}, {rows, cols});
    emit_add_scaled_gpu_metadata("add_scaled", f, other, factor);
    return {};
  }

  // Obtains a writable buffer for self. If rhs shares the buffer, as when a tensor is added to
  // itself, the write must not show through rhs, so src is taken from rhs and not from dst.
  std::span<float> dst = self.make_data_mut();
  const std::size_t written = std::min(n, dst.size());
  const float* src = rhs.data().data();
  for_each_chunk((written + kBlock - 1) / kBlock, kBlock, kParallelValues, [&](std::size_t b0, std::size_t b1) {
    // Chunk bounds are in blocks and are turned into value positions here. The end is capped
    // because the last block may be partial: with written = 2500, block 2 covers 2048 to 2500.
    const std::size_t i0 = b0 * kBlock, i1 = std::min(written, b1 * kBlock);
    k_add_scaled(dst.data() + i0, src + i0, factor, i1 - i0);
  });
  add_scaled_cpu_events(self, layout_before, other, backend, factor, fallback);
  return {};
}

void emit_scale_cpu_events(const Tensor& self, TensorBackend backend, float factor) {
  scale_cpu_events(self, backend, factor, std::nullopt);
}

// Reports self's current layout as the one before the update, so it fits an update that left the
// layout alone.
void emit_add_scaled_cpu_events(const Tensor& self, const Tensor& other, TensorBackend backend, float factor) {
  add_scaled_cpu_events(self, self.layout(), other, backend, factor, std::nullopt);
}

Status add_scaled(Tensor& self, const Tensor& other, float factor) {
  return add_scaled_with_backend(self, other, TensorBackend::Auto, factor);
}

// Multiplies each row of self entry by entry with row, which must hold exactly cols finite values.
Result<Tensor> mul_row_with_backend(const Tensor& self, std::span<const float> row,
                                    TensorBackend backend) {
  const std::size_t rows = self.rows(), cols = self.cols();
  if (row.size() != cols) return fail(TensorError::data_length(cols, row.size()));
  if (auto ok = check_finite("mul_row_rhs", row); !ok) return fail(ok.error());
  const Tensor a = detail::row_major_view(self);
  const float* pa = a.data().data();
  const bool non_empty = rows != 0 && cols != 0;
  const bool may_try_gpu = backend == TensorBackend::Wgpu && non_empty;
  if (may_try_gpu) {
    // With an explicit Wgpu request the products are first computed on the CPU, so an overflow is
    // reported before the GPU is tried. For other backends the check is left to gpu_tensor or to
    // map_rows_checked.
    auto ok = validate_rows(rows, cols, "mul_row_output",
                            [&](std::size_t i, std::size_t j) { return row[j] * pa[i]; });
    if (!ok) return fail(ok.error());
  }
  std::optional<std::string> fallback;
  auto gpu = try_gpu_path("mul_row", backend, non_empty, fallback,
                          [&] { return wgpu_dense::mul_row(a.data(), row, rows, cols); });
  if (!gpu) return fail(gpu.error());
  if (*gpu) {
    auto result = gpu_tensor("mul_row_output", **gpu, rows, cols);
    if (!result) return result;
    // The broadcast row is reported as a 1 x cols operand next to the full tensor.
    emit_op_event("mul_row", {rows, cols, 1, cols}, {rows, cols});
    emit_mul_row_gpu_metadata("mul_row", gpu_facts("tensor_util.mul_row", "broadcast", self), row);
    return result;
  }
  // Without a GPU attempt this pass is also the validation pass.
  auto out = map_rows_checked(rows, cols, "mul_row_output", [&](std::size_t off, float* o) {
    k_mul_row(pa + off, row.data(), o, cols);
  });
  if (!out) return fail(out.error());
  Tensor result = detail::row_major_result(rows, cols, std::move(*out));
  emit_op_event("mul_row", {rows, cols, 1, cols}, {rows, cols});
  emit_mul_row_cpu_metadata("mul_row", cpu_facts(backend, "broadcast", self), row, fallback);
  return result;
}

// Computes x * scale[j] + bias[j] for column j. Both spans need cols finite entries; scale's
// length is checked against the tensor and bias's against scale.
Result<Tensor> row_affine_with_backend(const Tensor& self, std::span<const float> scale,
                                       std::span<const float> bias, TensorBackend backend) {
  const std::size_t rows = self.rows(), cols = self.cols();
  if (scale.size() != cols) return fail(TensorError::data_length(cols, scale.size()));
  if (bias.size() != scale.size()) return fail(TensorError::data_length(scale.size(), bias.size()));
  if (auto ok = check_finite("row_affine_scale", scale); !ok) return fail(ok.error());
  if (auto ok = check_finite("row_affine_bias", bias); !ok) return fail(ok.error());
  const Tensor a = detail::row_major_view(self);
  const float* pa = a.data().data();
  const bool non_empty = rows != 0 && cols != 0;
  if (backend == TensorBackend::Wgpu && non_empty) {
    auto ok = validate_rows(rows, cols, "row_affine_output", [&](std::size_t i, std::size_t j) {
      const float scaled = pa[i] * scale[j];
      // Testing this sum alone also catches an overflowing product: bias is finite, so an infinite
      // product stays infinite after the addition.
      return scaled + bias[j];
    });
    if (!ok) return fail(ok.error());
  }
  std::optional<std::string> fallback;
  auto gpu = try_gpu_path("row_affine", backend, non_empty, fallback, [&] {
    return wgpu_dense::row_affine(a.data(), scale, bias, rows, cols);
  });
  if (!gpu) return fail(gpu.error());
  if (*gpu) {
    auto result = gpu_tensor("row_affine_output", **gpu, rows, cols);
    if (!result) return result;
    emit_op_event("row_affine", {rows, cols, 1, cols, 1, cols}, {rows, cols});
    emit_row_affine_gpu_metadata("row_affine",
                                 gpu_facts("tensor_util.row_affine", "broadcast", self), scale,
                                 bias);
    return result;
  }
  auto out = map_rows_checked(rows, cols, "row_affine_output", [&](std::size_t off, float* o) {
    k_row_affine(pa + off, scale.data(), bias.data(), o, cols);
  });
  if (!out) return fail(out.error());
  Tensor result = detail::row_major_result(rows, cols, std::move(*out));
  emit_op_event("row_affine", {rows, cols, 1, cols, 1, cols}, {rows, cols});
  emit_row_affine_cpu_metadata("row_affine", cpu_facts(backend, "broadcast", self), scale, bias,
                               fallback);
  return result;
}

// Adds bias to each row of self. Unlike the row operations that return a new tensor, it validates
// for every backend, because the CPU code below writes with a kernel whose outcome is not checked.
Status add_row_inplace_with_backend(Tensor& self, std::span<const float> bias,
                                    TensorBackend backend) {
  const std::size_t rows = self.rows(), cols = self.cols();
  if (bias.size() != cols) return fail(TensorError::data_length(cols, bias.size()));
  if (auto ok = check_finite("add_row_bias", bias); !ok) return fail(ok.error());
  // Serves two purposes: it is the layout reported in the metadata, and the one the CPU route
  // converts back to after working in row-major order.
  const Layout layout_before = self.layout();
  Tensor a = detail::row_major_view(self);
  const float* pa = a.data().data();
  {
    auto ok = validate_rows(rows, cols, "add_row_output",
                            [&](std::size_t i, std::size_t j) { return bias[j] + pa[i]; });
    if (!ok) return fail(ok.error());
  }
  std::optional<std::string> fallback;
  auto gpu = try_gpu_path("add_row_inplace", backend, rows != 0 && cols != 0, fallback,
                          [&] { return wgpu_dense::add_row(a.data(), bias, rows, cols); });
  if (!gpu) return fail(gpu.error());
  if (*gpu) {
    auto result = gpu_tensor("add_row_output", **gpu, rows, cols);
    if (!result) return fail(result.error());
    self = std::move(*result);
    OpMetaFacts f = gpu_facts("tensor_util.add_row", "broadcast_inplace", self);
    f.layout = &layout_before;
    emit_op_event("add_row_inplace", {rows, cols, 1, cols}, {rows, cols});
    emit_add_row_inplace_gpu_metadata("add_row_inplace", f, bias);
    return {};
  }

  if (cols == 0) {
    // No values: nothing to add (the row count alone may be huge).
  } else if (a.layout().is_row_major() && !layout_before.is_row_major()) {
    // The values were converted to row-major: add there and convert back, so
    // the receiver keeps its layout.
    AlignedVec out = AlignedVec::alloc(rows * cols);
    // pa still points into the converted copy held by a, so a must stay alive through this loop.
    // Its counterpart below drops a first and does not use pa again.
    for (std::size_t r = 0; r < rows; ++r) {
      k_add_row(pa + r * cols, bias.data(), out.data() + r * cols, cols);
    }
    Tensor updated = detail::row_major_result(rows, cols, std::move(out));
    if (auto back = to_layout(updated, layout_before)) updated = std::move(*back);
    self = std::move(updated);
  } else {
    // `a` is self itself here: dropped first, its share of the buffer would
    // make the write below copy all of it as if another tensor held it.
    a = Tensor();
    std::span<float> dst = self.make_data_mut();
    // The bound on (r + 1) * cols keeps a whole row inside the writable span before it is touched.
    for (std::size_t r = 0; r < rows && (r + 1) * cols <= dst.size(); ++r) {
      float* row = dst.data() + r * cols;
      // Source and destination are the same row here, so k_add_row has to accept an output that
      // coincides with its input.
      k_add_row(row, bias.data(), row, cols);
    }
  }
  OpMetaFacts f = cpu_facts(backend, "broadcast_inplace", self);
  f.layout = &layout_before;
  emit_op_event("add_row_inplace", {rows, cols, 1, cols}, {rows, cols});
  emit_add_row_inplace_cpu_metadata("add_row_inplace", f, bias, fallback);
  return {};
}

Status add_row_inplace(Tensor& self, std::span<const float> bias) {
  return add_row_inplace_with_backend(self, bias, TensorBackend::Auto);
}

// Returns how many rows have a positive sum of squares and the largest row norm. The GPU
// projection uses it because that route yields only the projected values. A row {3, 4} gives q =
// 25, counts as positive and has norm 5.
RowNormStats row_norm_stats(std::span<const float> values, std::size_t rows, std::size_t cols) {
  std::size_t volume = 0;
  // The product of rows and cols is checked for overflow first. A wrapped product could look small
  // enough to pass the size test and let the loop read out of bounds.
  if (!checked_volume(rows, cols, &volume) || values.size() < volume) {
    qn::panic("row_norm_stats: storage holds fewer than rows x cols values");
  }
  RowNormStats stats;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* x = values.data() + r * cols;
    float q = -0.0f;
    for (std::size_t j = 0; j < cols; ++j) q += x[j] * x[j];
    const float norm = std::sqrt(q);
    // The counter stops at the largest 64-bit value instead of wrapping to zero. Zero rows, and
    // rows with no columns, are not counted.
    if (q > 0.0f && stats.positive_rows != std::numeric_limits<std::uint64_t>::max()) {
      ++stats.positive_rows;
    }
    if (norm > stats.max_norm) stats.max_norm = norm;
  }
  return stats;
}

using detail::k_row_group_squares;

// Rescales each row so that its direction stays and its norm becomes tanh(norm / s), which is
// below 1 before rounding. Curvature must be negative; zero is refused along with positive values.
// Neither route checks the output for non-finite values.
Result<Tensor> project_to_poincare_with_backend(const Tensor& self, TensorBackend backend,
                                                float curvature) {
  // A NaN curvature is rejected as well: it would silently turn rows into NaN.
  if (!(curvature < 0.0f)) return fail(TensorError::non_hyperbolic_curvature(curvature));
  const float s = std::sqrt(-curvature);
  const std::size_t rows = self.rows(), cols = self.cols();
  const Tensor a = detail::row_major_view(self);
  std::optional<std::string> fallback;
  auto gpu = try_gpu_path("project_to_poincare", backend, rows != 0 && cols != 0, fallback, [&] {
    return wgpu_dense::project_to_poincare(a.data(), rows, cols, curvature);
  });
  if (!gpu) return fail(gpu.error());
  if (*gpu) {
    auto result = gpu_tensor(nullptr, **gpu, rows, cols);
    if (!result) return result;
    // The statistics describe the input rows, as on the CPU route, so they are computed from a and
    // not from the GPU result.
    const RowNormStats stats = row_norm_stats(a.data(), rows, cols);
    emit_op_event("project_to_poincare", {rows, cols}, {rows, cols});
    emit_project_to_poincare_gpu_metadata(
        "project_to_poincare",
        gpu_facts("tensor_util.project_to_poincare", "hyperbolic_projection", self),
        PoincareFacts{curvature, s, stats.positive_rows, stats.max_norm});
    return result;
  }

  AlignedVec out = AlignedVec::alloc(rows * cols);
  const float* pa = a.data().data();
  std::uint64_t projected = 0;
  float max_norm = 0.0f;
  // Each row's sum of squares runs in its own ascending order from -0.0;
  // eight rows are summed side by side so that their additions overlap.
  constexpr std::size_t kRowGroup = 8;
  float squares[kRowGroup];
  // Rows without values keep their (empty) values: no row is walked.
  for (std::size_t r0 = 0; cols != 0 && r0 < rows; r0 += kRowGroup) {
    // Rows left over after the groups of eight are summed one at a time: 19 rows run as 8, 8 and
    // 3. The plain loop uses the same start value and order as the grouped sum, so a row's norm
    // should not depend on where it falls.
    const std::size_t group = std::min(kRowGroup, rows - r0);
    if (group == kRowGroup) {
      k_row_group_squares(pa + r0 * cols, cols, squares);
    } else {
      for (std::size_t g = 0; g < group; ++g) {
        const float* x = pa + (r0 + g) * cols;
        float q = -0.0f;
        for (std::size_t j = 0; j < cols; ++j) q += x[j] * x[j];
        squares[g] = q;
      }
    }
    for (std::size_t g = 0; g < group; ++g) {
      const float* x = pa + (r0 + g) * cols;
      float* o = out.data() + (r0 + g) * cols;
      const float q = squares[g];
      const float norm = std::sqrt(q);
      if (norm > max_norm) max_norm = norm;
      // A zero row has no direction, and the factor below would be 0 / 0, so the row is copied
      // unchanged. The same happens to rows so small that their squares underflow to zero, such as
      // entries near 1e-30.
      if (q <= 0.0f) {
        std::copy(x, x + cols, o);
        continue;
      }
      if (projected != std::numeric_limits<std::uint64_t>::max()) ++projected;
      // With curvature -1, s is 1. The row {3, 4} has norm 5, so factor is tanh(5) / 5, about
      // 0.19998, and the output is about {0.59995, 0.79993}. Dividing by norm makes the row a unit
      // vector, and tanh sets its new length.
      const float factor = std::tanh(norm / s) / norm;
      k_scale(x, factor, o, cols);
    }
  }
  Tensor result = detail::row_major_result(rows, cols, std::move(out));
  emit_op_event("project_to_poincare", {rows, cols}, {rows, cols});
  // The number of projected rows and the largest norm were gathered in the loop above, so this
  // route needs no second pass over the input.
  emit_project_to_poincare_cpu_metadata(
      "project_to_poincare", cpu_facts(backend, "hyperbolic_projection", self),
      PoincareFacts{curvature, s, projected, max_norm}, fallback);
  return result;
}

Result<Tensor> project_to_poincare(const Tensor& self, float curvature) {
  return project_to_poincare_with_backend(self, TensorBackend::Auto, curvature);
}

}  // namespace qn::tensor
