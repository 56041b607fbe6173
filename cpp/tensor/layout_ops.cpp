/*
 * Rearranges, reinterprets, joins and transposes tensor values without arithmetic. Row-major is
 * the hub: to_layout first brings its input to row-major and then builds the target from that, so
 * a layout needs only one step in and one step out. Those steps all come down to transpose_into,
 * over the whole buffer for col-major and one row at a time for chimera, and wrap turns the filled
 * buffer into a tensor. reshape, cat_rows and the transposes read their input through the same
 * conversion and emit their events only once the result exists.
 */
#include "tensor/layout_ops.h"

#include <algorithm>
#include <limits>

#include "tensor/gpu/wgpu_dense.h"
#include "tensor/kernels/transpose.h"
#include "tensor/observe.h"
#include "util/panic.h"

namespace qn::tensor {

namespace {

constexpr const char* kConversionLabel = "layout conversion requires row- or col-major tensors";

// A fresh buffer always holds exactly rows x cols values, so this cannot fail.
Tensor wrap(std::size_t rows, std::size_t cols, AlignedVec buffer, Layout layout) {
  auto t = Tensor::from_aligned(rows, cols, std::move(buffer), layout);
  if (!t) qn::panic("tensor buffer does not match its shape: " + t.error().debug());
  return std::move(*t);
}

// The product is taken in 64 bits because two 32-bit factors can pass 32 bits: 65536 x 65536 would
// wrap to 0. With 64 columns, 4 stripes of 16 pass and 4 stripes of 15 (60) fail. Since both
// factors must be positive, a tensor without columns has no chimera form.
Status chimera_checks(std::size_t cols, std::uint32_t stripes, std::uint32_t tile) {
  if (stripes == 0 || tile == 0) {
    return fail(TensorError::unsupported_layout("chimera layout requires positive stripes and tile"));
  }
  if (static_cast<std::uint64_t>(stripes) * static_cast<std::uint64_t>(tile) != cols) {
    return fail(TensorError::unsupported_layout(
        "chimera layout expects stripes * tile to equal the column count"));
  }
  return {};
}

// Reading the cols x rows transpose in storage order gives the col-major form: a 2 x 3 tensor
// stored as 1 2 3 4 5 6 comes out as 1 4 2 5 3 6. The shape passed to wrap stays rows x cols,
// since only the storage order changes.
Tensor row_to_col(const Tensor& t) {
  AlignedVec out = AlignedVec::alloc(t.rows() * t.cols());
  transpose_into(t.data().data(), t.rows(), t.cols(), out.data());
  return wrap(t.rows(), t.cols(), std::move(out), Layout::col_major());
}

Tensor col_to_row(const Tensor& t) {
  // The col-major buffer is the row-major buffer of the cols x rows transpose.
  AlignedVec out = AlignedVec::alloc(t.rows() * t.cols());
  // Swapping the two counts undoes row_to_col: 1 4 2 5 3 6 read as 3 x 2 becomes 1 2 3 4 5 6
  // again.
  transpose_into(t.data().data(), t.cols(), t.rows(), out.data());
  return wrap(t.rows(), t.cols(), std::move(out), Layout::row_major());
}

// Value c of a row sits in stripe c / tile at offset c % tile, and moves to offset * stripes +
// stripe. With 2 stripes of 3, the row 0 1 2 3 4 5 is stored as 0 3 1 4 2 5. Rows stay in place,
// so row r still starts at r * cols.
Result<Tensor> row_to_chimera(const Tensor& t, std::uint32_t stripes, std::uint32_t tile) {
  if (auto ok = chimera_checks(t.cols(), stripes, tile); !ok) return fail(ok.error());
  const std::size_t rows = t.rows(), cols = t.cols();
  AlignedVec out = AlignedVec::alloc(rows * cols);
  const float* in = t.data().data();
  // Each row's stripes x tile block is stored transposed.
  for (std::size_t r = 0; r < rows; ++r) {
    transpose_into(in + r * cols, stripes, tile, out.data() + r * cols);
  }
  return wrap(rows, cols, std::move(out), Layout::chimera(stripes, tile));
}

}  // namespace

namespace detail {

Tensor row_major_result(std::size_t rows, std::size_t cols, AlignedVec buffer) {
  return wrap(rows, cols, std::move(buffer), Layout::row_major());
}

Tensor row_major_view(const Tensor& tensor) {
  const Layout& layout = tensor.layout();
  // Tiled is not tried because to_layout refuses it. A failed conversion is dropped here and not
  // reported, so a caller that must reject a layout has to test the tag itself.
  if (layout.tag == LayoutTag::ColMajor || layout.tag == LayoutTag::Chimera) {
    if (auto converted = to_layout(tensor, Layout::row_major())) return std::move(*converted);
  }
  return tensor;
}

}  // namespace detail

// Undoes row_to_chimera by transposing each row back with the two counts swapped: 0 3 1 4 2 5 with
// 2 stripes of 3 becomes 0 1 2 3 4 5.
Result<Tensor> chimera_to_row_major(std::span<const float> values, std::size_t rows,
                                    std::size_t cols, std::uint32_t stripes, std::uint32_t tile) {
  if (auto ok = chimera_checks(cols, stripes, tile); !ok) return fail(ok.error());
  std::size_t volume = 0;
  // A span longer than rows x cols is accepted and its tail ignored; a short span or an
  // overflowing count fails before anything is allocated.
  if (!checked_volume(rows, cols, &volume) || values.size() < volume) {
    return fail(TensorError::data_length(volume, values.size()));
  }
  AlignedVec out = AlignedVec::alloc(volume);
  for (std::size_t r = 0; r < rows; ++r) {
    transpose_into(values.data() + r * cols, tile, stripes, out.data() + r * cols);
  }
  return wrap(rows, cols, std::move(out), Layout::row_major());
}

Result<Tensor> to_layout(const Tensor& tensor, Layout target) {
  const Layout source = tensor.layout();
  // This comes before the Tiled refusal, so a tiled tensor asked for its own layout is returned
  // and not rejected.
  if (source == target) return tensor;
  if (source.tag == LayoutTag::Tiled || target.tag == LayoutTag::Tiled) {
    return fail(TensorError::unsupported_layout(kConversionLabel));
  }
  // Every remaining pair goes through row-major.
  Tensor row = tensor;
  if (source.tag == LayoutTag::ColMajor) {
    row = col_to_row(tensor);
  } else if (source.tag == LayoutTag::Chimera) {
    auto r = chimera_to_row_major(tensor.data(), tensor.rows(), tensor.cols(), source.p0, source.p1);
    if (!r) return fail(r.error());
    row = std::move(*r);
  }
  switch (target.tag) {
    case LayoutTag::RowMajor: return row;
    case LayoutTag::ColMajor: return row_to_col(row);
    case LayoutTag::Chimera: return row_to_chimera(row, target.p0, target.p1);
    case LayoutTag::Tiled: break;
  }
  return fail(TensorError::unsupported_layout(kConversionLabel));
}

Result<Tensor> reshape(const Tensor& tensor, std::size_t new_rows, std::size_t new_cols) {
  const std::size_t rows = tensor.rows(), cols = tensor.cols();
  std::size_t new_volume = 0;
  // An element count beyond 64 bits can never match a real buffer.
  const bool fits = checked_volume(new_rows, new_cols, &new_volume);
  // The error then reports the largest size_t as the requested count, whatever checked_volume left
  // behind.
  if (!fits) new_volume = std::numeric_limits<std::size_t>::max();
  if (!fits || new_volume != rows * cols) {
    return fail(TensorError::data_length(new_volume, rows * cols));
  }
  // Taken from the input before any conversion, because it also decides what the metadata says
  // below: a view for shared storage, a scalar CPU copy otherwise.
  const bool zero_copy = tensor.layout().is_row_major();
  Tensor source = tensor;
  if (!zero_copy) {
    auto converted = to_layout(tensor, Layout::row_major());
    if (!converted) return fail(converted.error());
    if (!converted->layout().is_row_major()) {
      return fail(TensorError::unsupported_layout("Tensor::view requires row-major storage"));
    }
    source = std::move(*converted);
  }
  // Row-major order does not depend on where the rows break, so a 2 x 6 buffer can be read as 3 x
  // 4 with its values in the same sequence. That holds for row-major only, hence the conversion
  // above.
  auto result = Tensor::from_storage(new_rows, new_cols, source.storage(), Layout::row_major());
  if (!result) return fail(result.error());

  emit_op_event("reshape", {rows, cols}, {new_rows, new_cols});
  emit_reshape_metadata("reshape",
                        OpMetaFacts{zero_copy ? "view" : "cpu", "auto",
                                    zero_copy ? "metadata" : "scalar", "layout", rows, cols,
                                    new_rows, new_cols, &tensor.layout()},
                        zero_copy);
  return result;
}

Result<Tensor> cat_rows(std::span<const Tensor> tensors) {
  if (tensors.empty()) return fail(TensorError::empty_input("Tensor::cat_rows"));
  const std::size_t cols = tensors.front().cols();
  std::size_t total_rows = 0;
  // Column counts are compared and rows summed before the allocation, so a mismatch in the last
  // tensor costs no copying.
  for (const Tensor& t : tensors) {
    if (t.cols() != cols) {
      return fail(TensorError::shape_mismatch({t.rows(), t.cols()}, {t.rows(), cols}));
    }
    if (__builtin_add_overflow(total_rows, t.rows(), &total_rows)) {
      qn::panic("AlignedVec capacity overflow (cat_rows row count exceeds 64 bits)");
    }
  }
  std::size_t volume = 0;
  if (!checked_volume(total_rows, cols, &volume)) {
    qn::panic("AlignedVec allocation overflow (cat_rows volume exceeds 64 bits)");
  }
  // The buffer starts empty and each extend appends to it, so the tensors land in order. The
  // appended values must add up to volume, or wrap panics.
  AlignedVec out = AlignedVec::with_capacity(volume);
  for (const Tensor& t : tensors) out.extend(detail::row_major_view(t).data());
  Tensor result = wrap(total_rows, cols, std::move(out), Layout::row_major());

  const Layout row_major = Layout::row_major();
  emit_op_event("cat_rows", {tensors.size(), total_rows, cols}, {total_rows, cols});
  emit_cat_rows_metadata(
      "cat_rows",
      OpMetaFacts{"cpu", "auto", "scalar", "copy", total_rows, cols, total_rows, cols, &row_major},
      tensors.size());
  return result;
}

Result<Tensor> transpose_with_backend(const Tensor& tensor, TensorBackend backend) {
  const std::size_t rows = tensor.rows(), cols = tensor.cols();
  const Tensor input = detail::row_major_view(tensor);
  std::optional<std::string> fallback;

  // Only an explicit Wgpu request goes to the GPU; Auto goes straight to the CPU kernel below.
  if (backend == TensorBackend::Wgpu && rows > 0 && cols > 0 && gpu_context_available()) {
    auto gpu = gpu_attempt([&] { return wgpu_dense::transpose(input.data(), rows, cols); });
    if (!gpu) {
      if (strict_gpu_flag()) return fail(strict_fallback_error("transpose", std::move(gpu.error())));
      // The error text travels to the CPU metadata, which is where a replaced GPU run shows up.
      fallback = std::move(gpu.error());
    } else {
      // The length of this buffer comes from the GPU, so a mismatch is returned as an error here,
      // where wrap would panic.
      auto result = Tensor::from_aligned(cols, rows, AlignedVec::from_span(*gpu), Layout::row_major());
      if (!result) return fail(result.error());
      emit_op_event("transpose", {rows, cols}, {cols, rows});
      emit_unary_op_gpu_metadata("transpose",
                                 OpMetaFacts{"wgpu_dense", "wgpu", "tensor_util.transpose",
                                             "layout", rows, cols, cols, rows, &tensor.layout()});
      return result;
    }
  }

  AlignedVec out = AlignedVec::alloc(rows * cols);
  transpose_into(input.data().data(), rows, cols, out.data());
  Tensor result = wrap(cols, rows, std::move(out), Layout::row_major());
  emit_op_event("transpose", {rows, cols}, {cols, rows});
  emit_unary_op_cpu_metadata("transpose",
                             OpMetaFacts{"cpu", tensor_backend_label(backend), "scalar", "layout",
                                         rows, cols, cols, rows, &tensor.layout()},
                             fallback);
  return result;
}

Tensor transpose(const Tensor& tensor) {
  auto result = transpose_with_backend(tensor, TensorBackend::Auto);
  // Each error return of transpose_with_backend lies in its GPU branch, which Auto does not enter.
  if (!result) qn::panic("CPU transpose is infallible: " + result.error().debug());
  return std::move(*result);
}

}  // namespace qn::tensor
