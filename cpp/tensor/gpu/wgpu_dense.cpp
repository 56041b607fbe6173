// Host side of the GPU dense operations: argument checks, buffers, one
// submission per call and the blocking read-back.
#include "tensor/gpu/wgpu_dense.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "tensor/gpu/context.h"
#include "tensor/observe.h"

namespace qn::tensor::wgpu_dense {
namespace {

// Held in 64 bits so that std::size_t values can be compared with it before they are narrowed for
// the 32-bit fields of the kernels' parameter blocks.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

WgpuDenseError err(std::string text) { return WgpuDenseError(std::move(text)); }

std::string length_mismatch(std::string_view what, std::size_t expected, std::size_t got) {
  return std::string(what) + " length mismatch: expected " + std::to_string(expected) +
         " elements, got " + std::to_string(got);
}

// Returns true on overflow, in which case out holds the wrapped product. Callers must test the
// result before they use out.
bool mul_overflows(std::size_t a, std::size_t b, std::size_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}

// Rounds up: 257 / 256 gives (257 + 255) / 256 = 2, 256 / 256 gives 1 and 0 gives 0. b must not be
// zero, and a + b - 1 must fit in 64 bits.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Values the lanes of a 256-wide reduction walk per dispatch: half the loop
// budget of an invocation, leaving room for the tree.
constexpr std::size_t kLaneLoopValues = std::size_t{256} * ((kLoopIterationBudget + 1) / 2);

// Copied byte for byte into a uniform buffer, so the field order is a contract with the shader.
// The four integers and four floats fill two 16-byte groups. The meaning of the floats depends on
// the kernel; even pad2 carries a real value for hypergrad_accumulate_wave.
struct alignas(4) TensorUtilParams {
  std::uint32_t rows, cols, values, flags;
  float scalar, saturation, porosity, pad2;
};
// Catches a field that was added or removed, but not two fields that were swapped.
static_assert(sizeof(TensorUtilParams) == 32);

// The returned span points into the temporary array behind the braces, which lives only until the
// end of the full expression. Use it directly as a call argument, as the callers here do, and
// never store it.
std::span<const api::Buffer> buffers_of(std::initializer_list<api::Buffer> list) {
  return std::span<const api::Buffer>(list.begin(), list.size());
}

}  // namespace

// ---- shared checks and driver ---------------------------------------------

WgpuResult<CheckedShape> check_matrix_input(std::string_view label, std::size_t values,
                                            std::size_t rows, std::size_t cols) {
  const std::string l(label);
  // Later code divides work by these dimensions and creates buffers from them, so empty matrices
  // end here as an error and not as an empty result.
  if (rows == 0 || cols == 0) return std::unexpected(err(l + " dimensions must be positive"));
  std::size_t volume = 0;
  // Must come before the length comparison: a wrapped product could happen to equal the number of
  // values.
  if (mul_overflows(rows, cols, volume)) return std::unexpected(err(l + " volume exceeds usize range"));
  if (values != volume) {
    return std::unexpected(err(l + " input length mismatch: expected " + std::to_string(volume) +
                               " elements, got " + std::to_string(values)));
  }
  // As both dimensions are at least 1, too many rows or columns would also make the volume too
  // large. Testing them first only gives the more precise message.
  if (rows > kU32Max) return std::unexpected(err(l + " rows exceed u32::MAX"));
  if (cols > kU32Max) return std::unexpected(err(l + " cols exceed u32::MAX"));
  // Not implied by the two tests above: 65536 x 65536 passes both, but its volume of 4294967296 is
  // one more than the limit.
  if (values > kU32Max) return std::unexpected(err(l + " volume exceeds u32::MAX"));
  // The checks above make all three narrowing casts lossless.
  return CheckedShape{values, static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(cols),
                      static_cast<std::uint32_t>(values)};
}

// Common path of the utility kernels: validate, pick the pipeline named by entry, upload the
// buffers, record one dispatch, submit and read back. label appears only in messages and buffer
// names, whereas entry must name a kernel. workgroups is a flat count that the caller derives from
// the way its kernel divides the work.
WgpuResult<Values> run_tensor_util(std::span<const float> input, OptSpan aux, std::size_t rows,
                                   std::size_t cols, std::size_t output_count, UtilScalars scalars,
                                   std::string_view entry, std::uint64_t workgroups,
                                   std::string_view label, std::uint32_t flags) {
  auto shape = check_matrix_input(label, input.size(), rows, cols);
  if (!shape) return std::unexpected(shape.error());
  // The output length is independent of the input length: 1 for a whole sum, cols for column sums
  // and rows * cols for elementwise kernels.
  if (output_count == 0) return std::unexpected(err(std::string(label) + " output dimensions must be positive"));
  // Applies to every slot, used or not. Public operations that hand over a factor unchecked, such
  // as scale and add_scaled, rely on this test to reject NaN and infinity.
  for (float s : {scalars.scalar, scalars.saturation, scalars.porosity, scalars.pad2}) {
    if (!std::isfinite(s)) return std::unexpected(err(std::string(label) + " scalar parameters must be finite"));
  }
  auto handle = context();
  if (!handle) return std::unexpected(handle.error());
  WgpuDenseContext& ctx = **handle;
  // A name that the module does not know comes back as null and is turned into an error before any
  // buffer exists.
  api::ComputePipeline pipeline = ctx.tensor_util_pipeline(entry);
  if (pipeline == nullptr) {
    return std::unexpected(err(std::string(label) + " kernel \"" + std::string(entry) + "\" is not in the tensor utility module"));
  }
  // Computed before the uploads, so that a workgroup count that cannot be dispatched fails without
  // creating buffers.
  auto grid = grid_for(ctx, workgroups, label);
  if (!grid) return std::unexpected(grid.error());
  // A missing aux counts as 0 bytes. The 4ull keeps the byte count of the output in 64 bits.
  if (auto e = check_storage_sizes(ctx, label, {input.size_bytes(), aux ? aux->size_bytes() : 0, output_count * 4ull})) {
    return std::unexpected(*e);
  }

  // Declared outside the block because it must survive until the read-back. The input, parameter
  // and bind group objects, and the error scope, end with the block.
  OwnedBuffer output;
  {
    // Opened before the first buffer is created, so that creation, recording and submission all
    // fall inside the scope that finish_and_submit receives.
    ErrorScope scope(ctx);
    OwnedBuffer in = create_buffer_init(ctx, label_of(label, "input"), input.data(), input.size_bytes(),
                                        api::buffer_usage::Storage);
    OwnedBuffer aux_buffer;
    if (aux) {
      aux_buffer = create_buffer_init(ctx, label_of(label, "aux"), aux->data(), aux->size_bytes(),
                                      api::buffer_usage::Storage);
    }
    // The layout has a fixed set of bindings and WebGPU requires each of them to be bound, so
    // kernels without a second operand get the context's shared zeros buffer.
    api::Buffer aux_handle = aux ? aux_buffer.get() : ctx.zeros_buffer();
    // Storage lets the kernel write the result and CopySrc lets the read-back copy it out. No
    // initial contents are uploaded.
    output = create_buffer(ctx, label_of(label, "output"), output_count * 4,
                           api::buffer_usage::Storage | api::buffer_usage::CopySrc);
    const TensorUtilParams p{shape->rows, shape->cols, shape->values_u32, flags, scalars.scalar,
                             scalars.saturation, scalars.porosity, scalars.pad2};
    OwnedBuffer params = create_buffer_init(ctx, label_of(label, "params"), &p, sizeof p,
                                            api::buffer_usage::Uniform);
    // The order input, aux, output, params has to agree with the layout. Swapping two storage
    // buffers here would not be noticed by the C++ compiler.
    OwnedBindGroup group = make_bind_group(ctx, label_of(label, "bind_group"),
                                           ctx.tensor_util_bind_group_layout.get(),
                                           buffers_of({in.get(), aux_handle, output.get(), params.get()}));
    OwnedEncoder encoder = create_encoder(ctx, label_of(label, "encoder"));
    record_dispatch(ctx, encoder.get(), label_of(label, "pass"), pipeline, group.get(), *grid);
    if (auto error = finish_and_submit(ctx, scope, std::move(encoder), label)) {
      return std::unexpected(err(*error));
    }
  }
  // Takes a number of floats, not bytes, and runs only after the submission was reported free of
  // errors.
  return readback(ctx, output.get(), output_count);
}

// ---- bind groups of the fixed kernels ---------------------------------------

OwnedBindGroup fused_attention_bind_group(WgpuDenseContext& ctx, const FusedAttentionKernel& kernel,
                                          api::Buffer queries, api::Buffer keys, api::Buffer values,
                                          api::Buffer z_bias, api::Buffer attn_bias, api::Buffer output,
                                          api::Buffer params) {
  // The handles follow the kernel's binding order. Both bias handles must be real buffers even
  // when the bias is unused; fused_attention passes the zeros buffer then.
  return make_bind_group(ctx, "qn.tensor.wgpu_dense.fused_attention.bind_group", kernel.layout.get(),
                         buffers_of({queries, keys, values, z_bias, attn_bias, output, params}));
}

OwnedBindGroup fused_gelu_back_bind_group(WgpuDenseContext& ctx, api::Buffer z, api::Buffer grad,
                                          api::Buffer grad_z, api::Buffer grad_residual, api::Buffer partials,
                                          api::Buffer uniforms) {
  // Binds the first of the two backward passes. partials is the buffer that reduce_db_bind_group
  // binds again for the second pass.
  return make_bind_group(ctx, "qn.tensor.wgpu_dense.fused_gelu_back.bind_group",
                         ctx.gelu_back_bind_group_layout.get(),
                         buffers_of({z, grad, grad_z, grad_residual, partials, uniforms}));
}

OwnedBindGroup reduce_db_bind_group(WgpuDenseContext& ctx, api::Buffer partials, api::Buffer db,
                                    api::Buffer uniforms) {
  // partials must be the same buffer that the GELU pass wrote, and uniforms must describe the same
  // tile counts.
  return make_bind_group(ctx, "qn.tensor.wgpu_dense.reduce_db.bind_group", ctx.reduce_db_bind_group_layout.get(),
                         buffers_of({partials, db, uniforms}));
}

// ---- utility operations ---------------------------------------------------

namespace {

// Runs a kernel with two operands of equal shape; rhs travels in the aux slot. Each workgroup
// covers 256 elements, so 1000 elements need (1000 + 255) / 256 = 4 workgroups.
WgpuResult<Values> elementwise(std::string_view label, std::string_view entry,
                               std::span<const float> lhs, std::span<const float> rhs,
                               std::size_t rows, std::size_t cols, float scalar = 0.0f) {
  auto shape = check_matrix_input(label, lhs.size(), rows, cols);
  if (!shape) return std::unexpected(shape.error());
  // run_tensor_util knows nothing about the length an aux buffer should have, so a mismatch has to
  // be caught here.
  if (rhs.size() != lhs.size()) {
    return std::unexpected(err(length_mismatch(std::string(label) + " rhs", lhs.size(), rhs.size())));
  }
  // Only tests that a device is available; run_tensor_util obtains the context itself.
  auto handle = context();
  if (!handle) return std::unexpected(handle.error());
  return run_tensor_util(lhs, rhs, rows, cols, lhs.size(), {scalar, 0, 0, 0}, entry,
                         ceil_div(lhs.size(), 256), label);
}

// Same division of work as elementwise, but without a second operand. The output has as many
// values as the input, which also holds for transpose.
WgpuResult<Values> unary(std::string_view label, std::string_view entry, std::span<const float> values,
                         std::size_t rows, std::size_t cols, float scalar = 0.0f) {
  auto shape = check_matrix_input(label, values.size(), rows, cols);
  if (!shape) return std::unexpected(shape.error());
  auto handle = context();
  if (!handle) return std::unexpected(handle.error());
  return run_tensor_util(values, std::nullopt, rows, cols, values.size(), {scalar, 0, 0, 0}, entry,
                         ceil_div(values.size(), 256), label);
}

// label is both the message prefix and the kernel's entry name, so it cannot be reworded freely.
// what only names the short operand in the length error, for example "mul_row row length mismatch:
// expected 4 elements, got 3".
WgpuResult<Values> row_broadcast(std::string_view label, std::string_view what, std::span<const float> values,
                                 std::span<const float> row, std::size_t rows, std::size_t cols) {
  auto shape = check_matrix_input(label, values.size(), rows, cols);
  if (!shape) return std::unexpected(shape.error());
  // The short operand must have one value per column; it is not checked anywhere further down.
  if (row.size() != cols) {
    return std::unexpected(err(length_mismatch(std::string(label) + " " + std::string(what), cols, row.size())));
  }
  auto handle = context();
  if (!handle) return std::unexpected(handle.error());
  return run_tensor_util(values, row, rows, cols, values.size(), {}, label,
                         ceil_div(values.size(), 256), label);
}

// Reduces the whole matrix to one number. label also serves as the kernel's entry name.
WgpuResult<float> whole_sum(std::string_view label, std::span<const float> values, std::size_t rows,
                            std::size_t cols) {
  auto shape = check_matrix_input(label, values.size(), rows, cols);
  if (!shape) return std::unexpected(shape.error());
  auto handle = context();
  if (!handle) return std::unexpected(handle.error());
  // One workgroup walks every value, so longer inputs run as consecutive
  // chunks (each a 1 x len block) whose totals are added here in order.
  const auto sum_of = [&](std::span<const float> part, std::size_t r, std::size_t c) -> WgpuResult<float> {
    // One output value and one workgroup: the 256 lanes of that workgroup share all the values of
    // the part.
    auto out = run_tensor_util(part, std::nullopt, r, c, 1, {}, label, 1, label);
    if (!out) return std::unexpected(out.error());
    // Keeps front() from being called on an empty vector.
    if (out->empty()) return std::unexpected(err(std::string(label) + " reduction produced no value"));
    return out->front();
  };
  // Short inputs go through in one dispatch with their real shape. Only the chunked path below
  // flattens them to a single row.
  if (values.size() <= kLaneLoopValues) return sum_of(values, rows, cols);
  float total = 0.0f;
  for (std::size_t start = 0; start < values.size(); start += kLaneLoopValues) {
    // The last chunk takes the remainder: 2 * kLaneLoopValues + 5 values give two full chunks and
    // one of 5. No chunk is ever empty.
    const std::size_t len = std::min(kLaneLoopValues, values.size() - start);
    // Every chunk is a separate submission with its own read-back, and the first failure ends the
    // sum without a partial total.
    auto part = sum_of(values.subspan(start, len), 1, len);
    if (!part) return part;
    // Float addition depends on the order, so the chunk size influences the last digits of the
    // result.
    total += *part;
  }
  return total;
}

// The column sums, times `factor` when one is given (the scaled operation).
WgpuResult<Values> column_sums(std::string_view label, std::span<const float> values, std::size_t rows,
                               std::size_t cols, std::optional<float> factor) {
  auto shape = check_matrix_input(label, values.size(), rows, cols);
  if (!shape) return std::unexpected(shape.error());
  auto handle = context();
  if (!handle) return std::unexpected(handle.error());
  const auto sums_of = [&](std::span<const float> part, std::size_t r, std::string_view entry,
                           float scale) -> WgpuResult<Values> {
    // cols appears three times in different roles: as the width of the part, as the number of
    // outputs and as the number of workgroups, one for each column.
    auto out = run_tensor_util(part, std::nullopt, r, cols, cols, {scale, 0, 0, 0}, entry, cols, label);
    if (!out) return std::unexpected(out.error());
    // The loop that adds the blocks reads cols values from every part and relies on this check.
    if (out->size() != cols) return std::unexpected(err(std::string(label) + " reduction produced no value"));
    return out;
  };
  // Each column's workgroup walks every row, so taller inputs run as blocks
  // of rows whose plain column sums are added here in order, then scaled.
  if (rows <= kLaneLoopValues) return sums_of(values, rows, label, factor.value_or(0.0f));
  Values sums(cols, 0.0f);
  for (std::size_t r0 = 0; r0 < rows; r0 += kLaneLoopValues) {
    const std::size_t block = std::min(kLaneLoopValues, rows - r0);
    // Rows are stored one after another, so a block of rows is one contiguous range: with 3
    // columns, the block that starts at row r0 starts at element 3 * r0. The plain kernel is used
    // even for the scaled operation, otherwise the factor would enter before the blocks are added.
    auto part = sums_of(values.subspan(r0 * cols, block * cols), block, "sum_axis0", 0.0f);
    if (!part) return part;
    for (std::size_t c = 0; c < cols; ++c) sums[c] += (*part)[c];
  }
  // Scales once, after all the blocks have been added.
  if (factor) {
    for (float& s : sums) s *= *factor;
  }
  return sums;
}

// Fails when `passes` walks over a row of `cols` values (plus `extra` loop
// iterations) exceed the loop budget of one invocation.
std::optional<WgpuDenseError> check_row_walks(std::string_view label, std::size_t cols, std::uint64_t passes,
                                              std::uint64_t extra) {
  if (row_walks_fit(cols, passes, extra)) return std::nullopt;
  // The limit in the message is the budget left after extra, divided by the passes and multiplied
  // by the 256 lanes. With an invented budget of 1000, 2 passes and 8 extra iterations it would be
  // 992 / 2 * 256 = 126976 values. passes must not be zero, and extra must not exceed the budget,
  // because the subtraction is unsigned.
  return err(std::string(label) + " rows of " + std::to_string(cols) +
             " values exceed what one workgroup can walk (at most " +
             std::to_string((kLoopIterationBudget - extra) / passes * 256) + ")");
}

}  // namespace

// rows and cols describe the input; the caller has to read the returned values with the dimensions
// exchanged.
WgpuResult<Values> transpose(std::span<const float> values, std::size_t rows, std::size_t cols) {
  return unary("transpose", "transpose", values, rows, cols);
}
WgpuResult<Values> add(std::span<const float> lhs, std::span<const float> rhs, std::size_t rows,
                       std::size_t cols) {
  return elementwise("add", "add", lhs, rhs, rows, cols);
}
WgpuResult<Values> sub(std::span<const float> lhs, std::span<const float> rhs, std::size_t rows,
                       std::size_t cols) {
  return elementwise("sub", "sub", lhs, rhs, rows, cols);
}
WgpuResult<Values> hadamard(std::span<const float> lhs, std::span<const float> rhs, std::size_t rows,
                            std::size_t cols) {
  return elementwise("hadamard", "hadamard", lhs, rhs, rows, cols);
}
WgpuResult<Values> scale(std::span<const float> values, std::size_t rows, std::size_t cols, float factor) {
  return unary("scale", "scale", values, rows, cols, factor);
}
WgpuResult<Values> relu(std::span<const float> values, std::size_t rows, std::size_t cols) {
  return unary("relu", "relu", values, rows, cols);
}
// The factor travels in the first scalar slot, next to the two operands. It must be finite, which
// run_tensor_util checks.
WgpuResult<Values> add_scaled(float factor, std::span<const float> lhs, std::span<const float> rhs,
                              std::size_t rows, std::size_t cols) {
  return elementwise("add_scaled", "add_scaled", lhs, rhs, rows, cols, factor);
}
// row holds one value per column and is applied to every row by a kernel that sees it as the aux
// buffer.
WgpuResult<Values> mul_row(std::span<const float> values, std::span<const float> row, std::size_t rows,
                           std::size_t cols) {
  return row_broadcast("mul_row", "row", values, row, rows, cols);
}
WgpuResult<Values> add_row(std::span<const float> values, std::span<const float> bias, std::size_t rows,
                           std::size_t cols) {
  return row_broadcast("add_row", "bias", values, bias, rows, cols);
}

// Takes two operands of one value per column. Both lengths are checked separately, since after
// joining them a surplus in one could hide a shortage in the other.
WgpuResult<Values> row_affine(std::span<const float> values, std::span<const float> scale_row,
                              std::span<const float> bias, std::size_t rows, std::size_t cols) {
  auto shape = check_matrix_input("row_affine", values.size(), rows, cols);
  if (!shape) return std::unexpected(shape.error());
  if (scale_row.size() != cols) return std::unexpected(err(length_mismatch("row_affine scale", cols, scale_row.size())));
  if (bias.size() != cols) return std::unexpected(err(length_mismatch("row_affine bias", cols, bias.size())));
  auto handle = context();
  if (!handle) return std::unexpected(handle.error());
  // The utility layout has a single aux binding, so both rows share one buffer, with the scale
  // first. For 3 columns, elements 0 to 2 are the scale and 3 to 5 the bias. The vector only has
  // to live until run_tensor_util returns.
  std::vector<float> aux(scale_row.begin(), scale_row.end());
  aux.insert(aux.end(), bias.begin(), bias.end());
  return run_tensor_util(values, std::span<const float>(aux), rows, cols, values.size(), {}, "row_affine",
                         ceil_div(values.size(), 256), "row_affine");
}

WgpuResult<Values> project_to_poincare(std::span<const float> values, std::size_t rows, std::size_t cols,
                                       float curvature) {
  // NaN gets past this comparison, but its square root below is NaN too and fails the finite check
  // in run_tensor_util. Negative infinity ends the same way.
  if (curvature >= 0.0f) return std::unexpected(err("project_to_poincare curvature must be negative"));
  auto shape = check_matrix_input("project_to_poincare", values.size(), rows, cols);
  if (!shape) return std::unexpected(shape.error());
  // Two walks over the row (sum of squares, scaling) around the 8-step tree.
  if (auto e = check_row_walks("project_to_poincare", cols, 2, 8)) return std::unexpected(*e);
  auto handle = context();
  if (!handle) return std::unexpected(handle.error());
  // The kernel receives the square root of the negated curvature, so a curvature of -4 arrives as
  // 2. There is one workgroup per row, because each row is scaled by its own sum of squares.
  return run_tensor_util(values, std::nullopt, rows, cols, values.size(), {std::sqrt(-curvature), 0, 0, 0},
                         "project_to_poincare", rows, "project_to_poincare");
}

// Combines a gradient with a wave of the same shape, elementwise in groups of 256, and returns the
// new values. The spans passed in are not modified.
WgpuResult<Values> hypergrad_accumulate_wave(std::span<const float> gradient, std::span<const float> wave,
                                             std::size_t rows, std::size_t cols, float curvature,
                                             float tolerance, float saturation, float porosity) {
  constexpr std::string_view label = "hypergrad_accumulate_wave";
  auto shape = check_matrix_input(label, gradient.size(), rows, cols);
  if (!shape) return std::unexpected(shape.error());
  if (wave.size() != gradient.size()) {
    return std::unexpected(err(length_mismatch("hypergrad_accumulate_wave wave", gradient.size(), wave.size())));
  }
  // Tolerance and saturation must be strictly positive, while curvature and porosity may be any
  // finite number, including zero and negative values.
  const bool ok = std::isfinite(curvature) && std::isfinite(tolerance) && tolerance > 0.0f &&
                  std::isfinite(saturation) && saturation > 0.0f && std::isfinite(porosity);
  if (!ok) {
    return std::unexpected(err("hypergrad_accumulate_wave parameters must be finite and positive where required"));
  }
  auto handle = context();
  if (!handle) return std::unexpected(handle.error());
  // The order of the scalars differs from that of the parameters: tolerance comes last and
  // occupies the slot called pad2.
  return run_tensor_util(gradient, wave, rows, cols, gradient.size(),
                         {curvature, saturation, porosity, tolerance}, label,
                         ceil_div(gradient.size(), 256), label);
}

// No factor means that column_sums skips the final scaling, which is not the same as passing a
// factor of 0.
WgpuResult<Values> sum_axis0(std::span<const float> values, std::size_t rows, std::size_t cols) {
  return column_sums("sum_axis0", values, rows, cols, std::nullopt);
}
// Short inputs are scaled by the kernel and tall ones on the host after the blocks are added, so
// the rounding may differ slightly between the two paths.
WgpuResult<Values> sum_axis0_scaled(float factor, std::span<const float> values, std::size_t rows,
                                    std::size_t cols) {
  return column_sums("sum_axis0_scaled", values, rows, cols, factor);
}
// The string selects the kernel as well as the error prefix. Chunked totals can simply be added
// because the sum of absolute values splits over parts of the input, as does the sum of squares
// below.
WgpuResult<float> sum_abs(std::span<const float> values, std::size_t rows, std::size_t cols) {
  return whole_sum("sum_abs", values, rows, cols);
}
WgpuResult<float> sum_squares(std::span<const float> values, std::size_t rows, std::size_t cols) {
  return whole_sum("sum_squares", values, rows, cols);
}

// ---- layer norm -------------------------------------------------------------

namespace {
// Uniform block of the layer norm kernel, copied as raw bytes. The padding fills both 16-byte
// groups, and flags is 1 when a residual is bound and 0 otherwise.
struct LayerNormParams {
  std::uint32_t rows, cols, flags, pad0;
  float epsilon, pad1, pad2, pad3;
};
static_assert(sizeof(LayerNormParams) == 32);
}  // namespace

// Answers from the dimensions and the availability of a device alone. The limits on row length,
// dispatch and storage size are applied by layer_norm itself, which can still return an error
// after a true result here.
bool supports_layer_norm(std::size_t rows, std::size_t cols) {
  if (rows == 0 || cols == 0 || rows > kU32Max || cols > kU32Max) return false;
  return is_available();
}

// Normalises each row with one workgroup per row. Unlike the utility operations it has its own
// pipeline and layout, so it repeats the checks and the submission steps instead of going through
// run_tensor_util.
WgpuResult<Values> layer_norm(std::span<const float> input, OptSpan residual, std::span<const float> gamma,
                              std::span<const float> beta, float epsilon, std::size_t rows, std::size_t cols) {
  if (rows == 0 || cols == 0) return std::unexpected(err("layer norm dimensions must be positive"));
  // Zero is accepted. NaN is caught by the finite test, since a comparison with zero alone would
  // let it pass.
  if (!std::isfinite(epsilon) || epsilon < 0.0f) {
    return std::unexpected(err("layer norm epsilon must be finite and non-negative"));
  }
  std::size_t volume = 0;
  if (mul_overflows(rows, cols, volume)) return std::unexpected(err("layer norm volume exceeds usize range"));
  if (input.size() != volume) return std::unexpected(err(length_mismatch("layer norm input", volume, input.size())));
  if (residual && residual->size() != volume) {
    return std::unexpected(err(length_mismatch("layer norm residual", volume, residual->size())));
  }
  if (gamma.size() != cols) return std::unexpected(err(length_mismatch("layer norm gamma", cols, gamma.size())));
  if (beta.size() != cols) return std::unexpected(err(length_mismatch("layer norm beta", cols, beta.size())));
  if (rows > kU32Max || cols > kU32Max) return std::unexpected(err("layer norm dimensions exceed u32 dispatch range"));
  // Up to four walks over the row (shifted sum, rescaled sum, deviations,
  // output) and three 8-step folds.
  if (auto e = check_row_walks("layer norm", cols, 4, 24)) return std::unexpected(*e);
  auto handle = context();
  if (!handle) return std::unexpected(handle.error());
  WgpuDenseContext& ctx = **handle;
  auto grid = grid_for(ctx, rows, "layer norm");
  if (!grid) return std::unexpected(grid.error());
  // One size is enough: input, residual and output all have this volume, and gamma and beta, with
  // one value per column, cannot be larger.
  if (auto e = check_storage_sizes(ctx, "layer norm", {volume * 4ull})) return std::unexpected(*e);

  OwnedBuffer output;
  {
    ErrorScope scope(ctx);
    OwnedBuffer in = create_buffer_init(ctx, "qn.tensor.wgpu_dense.layer_norm.input", input.data(),
                                        input.size_bytes(), api::buffer_usage::Storage);
    // Stays empty without a residual. It is declared outside the if so that an uploaded residual
    // lives until the work has been submitted.
    OwnedBuffer res;
    if (residual) {
      res = create_buffer_init(ctx, "qn.tensor.wgpu_dense.layer_norm.residual", residual->data(),
                               residual->size_bytes(), api::buffer_usage::Storage);
    }
    OwnedBuffer g = create_buffer_init(ctx, "qn.tensor.wgpu_dense.layer_norm.gamma", gamma.data(),
                                       gamma.size_bytes(), api::buffer_usage::Storage);
    OwnedBuffer b = create_buffer_init(ctx, "qn.tensor.wgpu_dense.layer_norm.beta", beta.data(),
                                       beta.size_bytes(), api::buffer_usage::Storage);
    output = create_buffer(ctx, "qn.tensor.wgpu_dense.layer_norm.output", volume * 4,
                           api::buffer_usage::Storage | api::buffer_usage::CopySrc);
    // The kernel learns only from flags whether the residual binding holds real data; without a
    // residual that binding is the shared zeros buffer.
    const LayerNormParams p{static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(cols),
                            residual ? 1u : 0u, 0, epsilon, 0, 0, 0};
    OwnedBuffer params = create_buffer_init(ctx, "qn.tensor.wgpu_dense.layer_norm.params", &p, sizeof p,
                                            api::buffer_usage::Uniform);
    const bool use_residual = residual.has_value();
    // Emitted before the submission, so a record says that the operation was set up and not that
    // it succeeded.
    emit_op_metadata("layer_norm", [&] {
      MetaValue d = MetaValue::object();
      d.put_str("backend", "wgpu_dense");
      d.put_uint("rows", rows);
      d.put_uint("cols", cols);
      d.put_f32("epsilon", epsilon);
      MetaValue flags = MetaValue::object();
      flags.put_bool("use_residual", use_residual);
      d.put("flags", std::move(flags));
      MetaValue kernel = MetaValue::object();
      // A plain literal that has to be kept equal to the workgroup size of the layer norm shader.
      kernel.put_uint("workgroup_size", 256);
      d.put("kernel", std::move(kernel));
      return d;
    });
    // The choice between residual and zeros buffer has to agree with the flag written into the
    // parameters above.
    OwnedBindGroup group = make_bind_group(
        ctx, "qn.tensor.wgpu_dense.layer_norm.bind_group", ctx.layer_norm_bind_group_layout.get(),
        buffers_of({in.get(), residual ? res.get() : ctx.zeros_buffer(), g.get(), b.get(), output.get(),
                    params.get()}));
    OwnedEncoder encoder = create_encoder(ctx, "qn.tensor.wgpu_dense.layer_norm.encoder");
    record_dispatch(ctx, encoder.get(), "qn.tensor.wgpu_dense.layer_norm.pass", ctx.layer_norm_pipeline.get(),
                    group.get(), *grid);
    if (auto error = finish_and_submit(ctx, scope, std::move(encoder), "layer norm")) {
      return std::unexpected(err(*error));
    }
  }
  return readback(ctx, output.get(), volume);
}

// ---- GELU backward ----------------------------------------------------------

namespace {
// Filled in below with rows, cols and again cols as the stride, then the tile counts in each
// direction and a flag that is 1 when a residual was given. Two padding words bring it to 32
// bytes.
struct GeluUniforms {
  std::uint32_t B, O, stride, num_wg_x, num_wg_y, add_dR, pad0, pad1;
};
// The second pass needs the number of columns and the same two tile counts, in order to find its
// way through the partial sums.
struct ReduceUniforms {
  std::uint32_t O, num_wg_x, num_wg_y, pad0;
};
static_assert(sizeof(GeluUniforms) == 32 && sizeof(ReduceUniforms) == 16);
}  // namespace

// Runs two passes in one submission. The first works on tiles of 16 x 16 values and writes grad_z,
// the residual gradient and one partial sum per tile and column; the second folds the partial sums
// into one bias gradient per column. Three read-backs follow.
WgpuResult<GeluBackward> gelu_backward(std::span<const float> z, std::span<const float> grad, OptSpan residual,
                                       std::size_t rows, std::size_t cols) {
  if (rows == 0 || cols == 0) return std::unexpected(err("tensor dimensions must be positive"));
  std::size_t volume = 0;
  if (mul_overflows(rows, cols, volume)) return std::unexpected(err("tensor volume exceeds usize range"));
  if (z.size() != volume) return std::unexpected(err(length_mismatch("z", volume, z.size())));
  if (grad.size() != volume) return std::unexpected(err(length_mismatch("grad", volume, grad.size())));
  if (residual && residual->size() != volume) {
    return std::unexpected(err(length_mismatch("residual gradient", volume, residual->size())));
  }
  if (rows > kU32Max) return std::unexpected(err("rows exceed u32::MAX"));
  if (cols > kU32Max) return std::unexpected(err("cols exceed u32::MAX"));
  auto handle = context();
  if (!handle) return std::unexpected(handle.error());
  WgpuDenseContext& ctx = **handle;

  // Partly filled tiles at the edges count in full: 40 rows and 100 columns give 7 tiles across
  // and 3 down.
  const std::uint64_t num_wg_x = ceil_div(cols, 16);
  const std::uint64_t num_wg_y = ceil_div(rows, 16);
  const std::uint32_t limit = ctx.max_workgroups_per_dimension();
  // The casts cannot lose bits, because the dimensions fit in 32 bits and were divided by 16.
  Grid tile_grid{static_cast<std::uint32_t>(num_wg_x), static_cast<std::uint32_t>(num_wg_y)};
  if (num_wg_x > limit || num_wg_y > limit) {
    // When one direction exceeds the device limit, only the total number of tiles is kept and
    // spread over another grid. The kernels still get the true tile counts through their uniforms,
    // so these must never be taken from tile_grid.
    auto g = grid_for(ctx, num_wg_x * num_wg_y, "gelu backward");
    if (!g) return std::unexpected(g.error());
    tile_grid = *g;
  }
  // The reduction handles 256 columns per workgroup, so 600 columns need 3 workgroups.
  auto reduce_grid = grid_for(ctx, ceil_div(cols, 256), "gelu backward");
  if (!reduce_grid) return std::unexpected(reduce_grid.error());
  // Every tile stores 16 sums, one for each of its columns, even at the right edge: 7 x 3 tiles
  // need 336 floats.
  const std::uint64_t partial_count = num_wg_x * num_wg_y * 16;
  // The partial sums are checked as well because rounding up to whole tiles can make them larger
  // than the input. A 1 x 1 input has 1 value but 16 partial sums.
  if (auto e = check_storage_sizes(ctx, "gelu backward", {volume * 4ull, partial_count * 4})) return std::unexpected(*e);

  OwnedBuffer gz, dr, db;
  {
    ErrorScope scope(ctx);
    OwnedBuffer zb = create_buffer_init(ctx, "qn.tensor.wgpu_dense.gelu_back.z", z.data(), z.size_bytes(),
                                        api::buffer_usage::Storage);
    OwnedBuffer gb = create_buffer_init(ctx, "qn.tensor.wgpu_dense.gelu_back.grad", grad.data(),
                                        grad.size_bytes(), api::buffer_usage::Storage);
    gz = create_buffer(ctx, "qn.tensor.wgpu_dense.gelu_back.gz", volume * 4,
                       api::buffer_usage::Storage | api::buffer_usage::CopySrc);
    // Buffers start zero-filled, which serves as the "no residual" content.
    if (residual) {
      // This buffer is read and written: it starts with the caller's residual gradient and is read
      // back as grad_residual, hence CopySrc on an uploaded buffer.
      dr = create_buffer_init(ctx, "qn.tensor.wgpu_dense.gelu_back.dr", residual->data(), residual->size_bytes(),
                              api::buffer_usage::Storage | api::buffer_usage::CopySrc);
    } else {
      dr = create_buffer(ctx, "qn.tensor.wgpu_dense.gelu_back.dr", volume * 4,
                         api::buffer_usage::Storage | api::buffer_usage::CopySrc);
    }
    OwnedBuffer partials = create_buffer(ctx, "qn.tensor.wgpu_dense.gelu_back.partials", partial_count * 4,
                                         api::buffer_usage::Storage);
    db = create_buffer(ctx, "qn.tensor.wgpu_dense.gelu_back.db", cols * 4,
                       api::buffer_usage::Storage | api::buffer_usage::CopySrc);
    // The stride equals the number of columns because the rows are packed without gaps.
    const GeluUniforms u{static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(cols),
                         static_cast<std::uint32_t>(cols), static_cast<std::uint32_t>(num_wg_x),
                         static_cast<std::uint32_t>(num_wg_y), residual ? 1u : 0u, 0, 0};
    const ReduceUniforms ru{static_cast<std::uint32_t>(cols), static_cast<std::uint32_t>(num_wg_x),
                            static_cast<std::uint32_t>(num_wg_y), 0};
    OwnedBuffer ub = create_buffer_init(ctx, "qn.tensor.wgpu_dense.gelu_back.uniforms", &u, sizeof u,
                                        api::buffer_usage::Uniform);
    OwnedBuffer rub = create_buffer_init(ctx, "qn.tensor.wgpu_dense.gelu_back.reduce_uniforms", &ru, sizeof ru,
                                         api::buffer_usage::Uniform);
    OwnedBindGroup g1 =
        fused_gelu_back_bind_group(ctx, zb.get(), gb.get(), gz.get(), dr.get(), partials.get(), ub.get());
    // Binds the partials buffer of the first group again; this is how the sums get from one pass
    // to the other without a trip to the host.
    OwnedBindGroup g2 = reduce_db_bind_group(ctx, partials.get(), db.get(), rub.get());
    OwnedEncoder encoder = create_encoder(ctx, "qn.tensor.wgpu_dense.gelu_back.encoder");
    record_dispatch(ctx, encoder.get(), "qn.tensor.wgpu_dense.gelu_back.pass", ctx.gelu_back_pipeline.get(),
                    g1.get(), tile_grid);
    // Has to be recorded after the tile pass. WebGPU runs the passes of an encoder in order and
    // makes the writes of the first visible to the second, so no separate submission is needed.
    record_dispatch(ctx, encoder.get(), "qn.tensor.wgpu_dense.gelu_back.reduce", ctx.reduce_db_pipeline.get(),
                    g2.get(), *reduce_grid);
    if (auto error = finish_and_submit(ctx, scope, std::move(encoder), "gelu backward")) {
      return std::unexpected(err(*error));
    }
  }
  GeluBackward out;
  // The three results are fetched one after another, and if any read-back fails the whole call
  // fails and no partly filled result is returned.
  auto gz_values = readback(ctx, gz.get(), volume);
  if (!gz_values) return std::unexpected(gz_values.error());
  auto dr_values = readback(ctx, dr.get(), volume);
  if (!dr_values) return std::unexpected(dr_values.error());
  auto db_values = readback(ctx, db.get(), cols);
  if (!db_values) return std::unexpected(db_values.error());
  // A software adapter ends the reduction's walk over a column's row tiles
  // after the loop budget, leaving the sums short; taller inputs get their
  // column sums here from grad_z, in the kernels' order (each 16-row tile,
  // then the tiles in turn).
  if (ctx.adapter_info.is_software && num_wg_y > kLoopIterationBudget) {
    const Values& gz_host = *gz_values;
    for (std::size_t c = 0; c < cols; ++c) {
      float sum = 0.0f;
      // For 40 rows the tiles cover rows 0 to 15, 16 to 31 and 32 to 39; the min in the inner loop
      // cuts the last one short. Adding each tile into part first keeps the rounding close to that
      // of the two passes.
      for (std::size_t r0 = 0; r0 < rows; r0 += 16) {
        float part = 0.0f;
        for (std::size_t r = r0; r < std::min(rows, r0 + 16); ++r) part += gz_host[r * cols + c];
        sum += part;
      }
      (*db_values)[c] = sum;
    }
  }
  // The moves come last because the host summation above still reads gz_values.
  out.grad_z = std::move(*gz_values);
  out.grad_residual = std::move(*dr_values);
  out.grad_bias = std::move(*db_values);
  return out;
}

// ---- fused attention --------------------------------------------------------

namespace {
// Uniform block of the attention kernel: four integers and four floats, of which only scale is
// used. In flags, bit 0 stands for the z-bias and bit 1 for the attention bias.
struct AttentionParams {
  std::uint32_t contexts, sequence, head_dim, flags;
  float scale, pad0, pad1, pad2;
};
static_assert(sizeof(AttentionParams) == 32);
}  // namespace

namespace {
constexpr std::uint64_t kAttentionLanes = 128;  // the kernel's workgroup size

// Loop iterations of one attention invocation: the query and output walks
// over the head (each lane takes every 128th dimension), and per key the key
// copy (heads held in workgroup memory), the dot product, the 7-round tree
// over the 128 partials, the accumulator update and the key loop itself.
std::uint64_t attention_loop_iterations(std::uint64_t sequence, std::uint64_t head_dim, std::uint64_t max_head_dim) {
  // Number of steps one lane takes over a head. A head of 200 dimensions gives 2, because some
  // lanes have a second dimension to visit.
  const std::uint64_t walk = ceil_div(head_dim, kAttentionLanes);
  // Wide heads skip the key copy because they are read from storage. For a walk of 2, a key costs
  // 2 + 2 + 7 + 2 + 1 = 14 iterations, or 12 for a wide head; 100 keys then give 1400 + 4 = 1404
  // or 1200 + 4 = 1204 in total.
  const std::uint64_t per_key = (head_dim > max_head_dim ? 0 : walk) + walk + 7 + walk + 1;
  std::uint64_t keys = 0;
  // On overflow the largest value is returned, which the comparison with the budget then treats as
  // too long, where a wrapped product could look short.
  if (__builtin_mul_overflow(sequence, per_key, &keys)) return std::numeric_limits<std::uint64_t>::max();
  return keys + 2 * walk;
}

// Software adapters stop the loops of an invocation after the loop budget,
// silently: a longer walk would leave the output partial.
bool attention_fits_loop_budget(const WgpuDenseContext& ctx, std::uint64_t sequence, std::uint64_t head_dim,
                                std::uint64_t max_head_dim) {
  // Hardware adapters are accepted without counting.
  return !ctx.adapter_info.is_software ||
         attention_loop_iterations(sequence, head_dim, max_head_dim) <= kLoopIterationBudget;
}
}  // namespace

// The question to ask before choosing the GPU. It is stricter than fused_attention, which also
// accepts heads wider than max_head_dim. Buffer lengths and storage limits are not part of the
// answer.
bool supports_fused_attention(std::size_t contexts, std::size_t sequence, std::size_t head_dim) {
  if (contexts == 0 || sequence == 0 || head_dim == 0) return false;
  if (contexts > kU32Max || sequence > kU32Max || head_dim > kU32Max) return false;
  auto handle = context();
  if (!handle) return false;
  const auto& kernel = (*handle)->fused_attention;
  // has_value() must stay first: the later terms dereference the optional, and a device without
  // this kernel leaves it empty.
  return kernel.has_value() && head_dim <= kernel->max_head_dim &&
         attention_fits_loop_budget(**handle, sequence, head_dim, kernel->max_head_dim);
}

// Queries, keys and values each hold contexts x sequence x head_dim floats, and the output has the
// same size. The optional z_bias has one value per context and key, and attn_bias one per context,
// query and key. Work is divided into one workgroup per query position.
WgpuResult<Values> fused_attention(float scale_factor, std::span<const float> queries,
                                   std::span<const float> keys, std::span<const float> values,
                                   std::size_t contexts, std::size_t sequence, std::size_t head_dim,
                                   OptSpan z_bias, OptSpan attn_bias) {
  if (contexts == 0 || sequence == 0 || head_dim == 0) {
    return std::unexpected(err("attention dimensions must be positive"));
  }
  // rows counts the query positions over all contexts: 2 contexts of 8 positions with heads of 64
  // give 16 rows and a volume of 1024.
  std::size_t rows = 0, volume = 0;
  if (mul_overflows(contexts, sequence, rows) || mul_overflows(rows, head_dim, volume)) {
    return std::unexpected(err("attention volume exceeds usize range"));
  }
  if (queries.size() != volume) return std::unexpected(err(length_mismatch("query buffer", volume, queries.size())));
  if (keys.size() != volume) return std::unexpected(err(length_mismatch("key buffer", volume, keys.size())));
  if (values.size() != volume) return std::unexpected(err(length_mismatch("value buffer", volume, values.size())));
  if (z_bias && z_bias->size() != rows) return std::unexpected(err(length_mismatch("z-bias", rows, z_bias->size())));
  if (attn_bias) {
    std::size_t bias_volume = 0;
    // Needs its own overflow test because sequence may be larger than head_dim, so the volume
    // check above does not cover it. With 16 rows and 8 positions the bias has 128 values.
    if (mul_overflows(rows, sequence, bias_volume)) {
      return std::unexpected(err("attention bias volume exceeds usize range"));
    }
    if (attn_bias->size() != bias_volume) {
      return std::unexpected(err(length_mismatch("attention bias", bias_volume, attn_bias->size())));
    }
  }
  if (contexts > kU32Max || sequence > kU32Max || head_dim > kU32Max) {
    return std::unexpected(err("attention dimensions exceed u32 dispatch range"));
  }
  auto handle = context();
  if (!handle) return std::unexpected(handle.error());
  WgpuDenseContext& ctx = **handle;
  if (!ctx.fused_attention) return std::unexpected(err("fused attention kernel unavailable on this device"));
  // Heads wider than the kernel's workgroup arrays run from storage memory
  // (slower; the probe above keeps automatic requests for them on the CPU).
  const FusedAttentionKernel& kernel = *ctx.fused_attention;
  // Returns an error where a software adapter would otherwise deliver an incomplete output without
  // any sign of failure.
  if (!attention_fits_loop_budget(ctx, sequence, head_dim, kernel.max_head_dim)) {
    return std::unexpected(err("fused attention over " + std::to_string(sequence) + " keys of head dimension " +
                               std::to_string(head_dim) + " needs more than " +
                               std::to_string(kLoopIterationBudget) +
                               " loop iterations per invocation on a software adapter"));
  }
  const std::uint32_t limit = ctx.max_workgroups_per_dimension();
  // x runs over the query positions and y over the contexts. The range check above makes both
  // casts lossless.
  Grid grid{static_cast<std::uint32_t>(sequence), static_cast<std::uint32_t>(contexts)};
  if (sequence > limit || contexts > limit) {
    // If either direction is over the limit, the flat number of query positions is spread over a
    // new grid, so x and y no longer correspond to position and context.
    auto g = grid_for(ctx, static_cast<std::uint64_t>(rows), "fused attention");
    if (!g) return std::unexpected(g.error());
    grid = *g;
  }
  // z_bias needs no entry, as it has one value per row and can never be larger than the volume.
  // attn_bias can, when the sequence is longer than the head.
  if (auto e = check_storage_sizes(ctx, "fused attention",
                                   {volume * 4ull, attn_bias ? attn_bias->size_bytes() : 0})) {
    return std::unexpected(*e);
  }

  OwnedBuffer output;
  {
    ErrorScope scope(ctx);
    OwnedBuffer q = create_buffer_init(ctx, "qn.tensor.wgpu_dense.attn.queries", queries.data(),
                                       queries.size_bytes(), api::buffer_usage::Storage);
    OwnedBuffer k = create_buffer_init(ctx, "qn.tensor.wgpu_dense.attn.keys", keys.data(), keys.size_bytes(),
                                       api::buffer_usage::Storage);
    OwnedBuffer v = create_buffer_init(ctx, "qn.tensor.wgpu_dense.attn.values", values.data(),
                                       values.size_bytes(), api::buffer_usage::Storage);
    output = create_buffer(ctx, "qn.tensor.wgpu_dense.attn.output", volume * 4,
                           api::buffer_usage::Storage | api::buffer_usage::CopySrc);
    // Either buffer stays empty when its bias is absent. Both must live until the submission, so
    // they are declared outside the conditions.
    OwnedBuffer zb, ab;
    if (z_bias) {
      zb = create_buffer_init(ctx, "qn.tensor.wgpu_dense.attn.z_bias", z_bias->data(), z_bias->size_bytes(),
                              api::buffer_usage::Storage);
    }
    if (attn_bias) {
      ab = create_buffer_init(ctx, "qn.tensor.wgpu_dense.attn.attn_bias", attn_bias->data(),
                              attn_bias->size_bytes(), api::buffer_usage::Storage);
    }
    // The two bits are independent: no bias gives 0, z-bias alone 1, attention bias alone 2 and
    // both 3.
    const std::uint32_t flags = (z_bias ? 1u : 0u) | (attn_bias ? 2u : 0u);
    const std::uint32_t max_head_dim = kernel.max_head_dim;
    emit_op_metadata("scaled_dot_attention", [&] {
      MetaValue d = MetaValue::object();
      d.put_str("backend", "wgpu_dense");
      d.put_uint("contexts", contexts);
      d.put_uint("sequence", sequence);
      d.put_uint("head_dim", head_dim);
      d.put_f32("scale", scale_factor);
      MetaValue f = MetaValue::object();
      f.put_bool("use_z_bias", (flags & 1u) != 0);
      f.put_bool("use_attn_bias", (flags & 2u) != 0);
      d.put("flags", std::move(f));
      MetaValue kmeta = MetaValue::object();
      // Has to stay equal to kAttentionLanes, on which the loop estimate is based.
      kmeta.put_uint("workgroup_size", 128);
      kmeta.put_uint("max_head_dim", max_head_dim);
      d.put("kernel", std::move(kmeta));
      return d;
    });
    const AttentionParams p{static_cast<std::uint32_t>(contexts), static_cast<std::uint32_t>(sequence),
                            static_cast<std::uint32_t>(head_dim), flags, scale_factor, 0, 0, 0};
    OwnedBuffer params = create_buffer_init(ctx, "qn.tensor.wgpu_dense.attn.params", &p, sizeof p,
                                            api::buffer_usage::Uniform);
    // An absent bias is replaced by the zeros buffer, which need not have the full bias length;
    // the cleared flag bit tells the kernel that the binding holds no bias.
    OwnedBindGroup group = fused_attention_bind_group(ctx, kernel, q.get(), k.get(), v.get(),
                                                      z_bias ? zb.get() : ctx.zeros_buffer(),
                                                      attn_bias ? ab.get() : ctx.zeros_buffer(), output.get(),
                                                      params.get());
    OwnedEncoder encoder = create_encoder(ctx, "qn.tensor.wgpu_dense.attn.encoder");
    record_dispatch(ctx, encoder.get(), "qn.tensor.wgpu_dense.attn.pass", kernel.pipeline.get(), group.get(), grid);
    // On failure the function returns here and output is never read, so a rejected submission
    // cannot show up as a result of zeros.
    if (auto error = finish_and_submit(ctx, scope, std::move(encoder), "fused attention")) {
      return std::unexpected(err(*error));
    }
  }
  return readback(ctx, output.get(), volume);
}

}  // namespace qn::tensor::wgpu_dense
