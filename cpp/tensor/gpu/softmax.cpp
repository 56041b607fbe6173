// Row softmax, hardmax and their combination on the GPU: layout checks, one
// dispatch of the softmax kernel and the read-back.
#include "tensor/gpu/softmax.h"

#include <limits>

#include "tensor/observe.h"
#include "tensor/tensor.h"

namespace qn::tensor::wgpu_dense {
namespace {

// Runs softmax, hardmax or both over the rows of a matrix on the GPU and reads the result back.
// The three public row functions share run_softmax, which validates the shape, turns the layout
// into kernel parameters, sizes the dispatch grid, binds the buffers and asks
// select_softmax_variant for a pipeline before it submits. Device work is recorded inside an error
// scope, and read-back follows once that scope's block has closed. supports_row_softmax repeats
// the same limits as a yes or no answer, and softmax_zspace_metrics dispatches a separate kernel
// that condenses each row of probabilities into four numbers.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

WgpuDenseError err(std::string text) { return WgpuDenseError(std::move(text)); }

// Copied byte for byte into the uniform buffer, so field order and width are part of the kernel
// interface. SoftmaxParamsBlock in softmax_tune.cpp has the same fields for the measuring runs;
// change both together.
struct SoftmaxParams {
  std::uint32_t rows, cols, in_stride, out_stride, chimera_tile, chimera_stripes, flags, mask_stride;
};
static_assert(sizeof(SoftmaxParams) == 32);

std::string layout_debug_text(const Layout& layout) {
  switch (layout.tag) {
    case LayoutTag::RowMajor: return "RowMajor";
    case LayoutTag::ColMajor: return "ColMajor";
    case LayoutTag::Tiled:
      return "Tiled { tm: " + std::to_string(layout.p0) + ", tn: " + std::to_string(layout.p1) +
             ", tk: " + std::to_string(layout.p2) + " }";
    case LayoutTag::Chimera:
      return "Chimera { stripes: " + std::to_string(layout.p0) + ", tile: " + std::to_string(layout.p1) + " }";
  }
  return "Unknown";
}

enum class Mode { Softmax, Hardmax, Both };

struct ModeNames {
  const char* op;
  const char* prefix;  // buffer, encoder and pass labels
  // ORed onto the layout's flags in run_softmax, so the kernel learns the layout and the operation
  // from one word.
  std::uint32_t flag;
};

ModeNames names_of(Mode mode) {
  switch (mode) {
    case Mode::Softmax: return {"row_softmax", "qn.tensor.wgpu_dense.softmax", 0};
    case Mode::Hardmax: return {"row_hardmax", "qn.tensor.wgpu_dense.hardmax", kSoftmaxFlagHardmaxOnly};
    case Mode::Both: return {"row_softmax_hardmax", "qn.tensor.wgpu_dense.softmax_hardmax", kSoftmaxFlagHardmaxMask};
  }
  // Reached just for a value outside the enumerators; it gives the function a result on that path
  // too.
  return {"row_softmax", "qn.tensor.wgpu_dense.softmax", 0};
}

void emit_softmax_metadata(const char* op, SoftmaxVariant variant, std::size_t rows, std::size_t cols,
                           const SoftmaxLayoutParams& layout, std::uint32_t flags) {
  // The flags are passed apart from the layout because run_softmax hands over the layout result
  // without the operation's bit.
  emit_op_metadata(op, [&] {
    MetaValue d = MetaValue::object();
    d.put_str("backend", "wgpu_dense");
    d.put_uint("rows", rows);
    d.put_uint("cols", cols);
    MetaValue l = MetaValue::object();
    l.put_uint("chimera_stripes", layout.chimera_stripes);
    l.put_uint("chimera_tile", layout.chimera_tile);
    l.put_uint("flags", flags);
    d.put("layout", std::move(l));
    d.put_str("variant", variant == SoftmaxVariant::Subgroup ? "subgroup" : "workgroup");
    return d;
  });
}

// A row's workgroup walks it up to five times (maximum, first maximum, mask,
// sum, output) around three 8-step trees.
constexpr std::uint64_t kSoftmaxRowWalks = 5;
constexpr std::uint64_t kSoftmaxTreeSteps = 24;

// The shared body of the three operations; `mask` receives the hardmax mask
// of the combined form.
WgpuResult<Values> run_softmax(Mode mode, std::span<const float> values, std::size_t rows, std::size_t cols,
                               const Layout& layout, Values* mask) {
  if (rows == 0 || cols == 0) return std::unexpected(err("matrix dimensions must be positive"));
  std::size_t volume = 0;
  // The overflow test comes first, so a wrapped product can't match the length of a short input by
  // accident.
  if (__builtin_mul_overflow(rows, cols, &volume) || values.size() != volume) {
    return std::unexpected(err("input length mismatch: expected " + std::to_string(rows * cols) + " elements, got " +
                               std::to_string(values.size())));
  }
  // Both dimensions are narrowed to 32 bits for the kernel parameters further down; these checks
  // keep the casts exact.
  if (rows > kU32Max) return std::unexpected(err("rows exceed u32::MAX"));
  if (cols > kU32Max) return std::unexpected(err("cols exceed u32::MAX"));
  if (!row_walks_fit(cols, kSoftmaxRowWalks, kSoftmaxTreeSteps)) {
    return std::unexpected(err("rows of " + std::to_string(cols) + " values exceed what one workgroup can walk"));
  }
  auto handle = context();
  if (!handle) return std::unexpected(handle.error());
  WgpuDenseContext& ctx = **handle;
  if (!ctx.softmax_pipeline) return std::unexpected(err("wgpu device lacks subgroup row softmax support"));
  auto lp = softmax_layout_params(layout, rows, cols);
  if (!lp) return std::unexpected(lp.error());
  const ModeNames names = names_of(mode);
  // For the combined form on a chimera layout this gives 1 | 4 = 5, while plain softmax on a
  // row-major layout gives 0.
  const std::uint32_t flags = lp->flags | names.flag;
  // The variant choice gets a copy that includes the operation's bit, so softmax, hardmax and the
  // combined form are measured and cached under separate keys.
  SoftmaxLayoutParams tuned = *lp;
  tuned.flags = flags;
  auto grid = grid_for(ctx, rows, names.op);
  if (!grid) return std::unexpected(grid.error());
  // Input, output and mask each hold one 4-byte value per element, so checking a single size
  // covers all three.
  if (auto e = check_storage_sizes(ctx, names.op, {volume * 4ull})) return std::unexpected(*e);
  const std::string prefix = names.prefix;

  // Declared outside the block because read-back needs them after it ends. The input, parameters
  // and bind group are released with the block.
  OwnedBuffer output, mask_buffer;
  {
    ErrorScope scope(ctx);
    OwnedBuffer input = create_buffer_init(ctx, prefix + ".input", values.data(), values.size_bytes(),
                                           api::buffer_usage::Storage);
    // CopySrc is what lets the read-back copy out of a storage buffer.
    const api::Flags out_usage = api::buffer_usage::Storage | api::buffer_usage::CopySrc;
    if (mode == Mode::Both) {
      output = create_buffer(ctx, prefix + ".softmax", volume * 4, out_usage);
      mask_buffer = create_buffer(ctx, prefix + ".mask", volume * 4, out_usage);
    } else {
      output = create_buffer(ctx, prefix + ".output", volume * 4, out_usage);
    }
    // The last field, mask_stride, takes the output stride, so the mask is laid out like the
    // softmax values.
    const SoftmaxParams p{static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(cols), lp->in_stride,
                          lp->out_stride, lp->chimera_tile, lp->chimera_stripes, flags, lp->out_stride};
    OwnedBuffer params = create_buffer_init(ctx, prefix + ".params", &p, sizeof p, api::buffer_usage::Uniform);
    OwnedBindGroup group = softmax_bind_group(ctx, input.get(), output.get(),
                                              mode == Mode::Both ? mask_buffer.get() : nullptr, params.get());
    // This may run timed dispatches of its own, whose error scopes nest inside the one opened
    // above. The metadata has to wait for it, since it reports the chosen variant.
    auto choice = select_softmax_variant(ctx, rows, cols, tuned);
    if (!choice) return std::unexpected(choice.error());
    emit_softmax_metadata(names.op, choice->second, rows, cols, *lp, flags);
    OwnedEncoder encoder = create_encoder(ctx, prefix + ".encoder");
    record_dispatch(ctx, encoder.get(), prefix + ".pass", choice->first, group.get(), *grid);
    if (auto error = finish_and_submit(ctx, scope, std::move(encoder), names.op)) {
      return std::unexpected(err(*error));
    }
  }
  auto out = readback(ctx, output.get(), volume);
  if (!out) return std::unexpected(out.error());
  // The mask pointer is dereferenced in the combined mode alone; the other two callers pass null.
  // The mask comes back as floats, one per element.
  if (mode == Mode::Both) {
    auto m = readback(ctx, mask_buffer.get(), volume);
    if (!m) return std::unexpected(m.error());
    *mask = std::move(*m);
  }
  return out;
}

}  // namespace

// Decides which layouts the kernel accepts and derives its strides. Column-major and tiled layouts
// are refused. Both accepted layouts use cols as input and output stride, so rows lie back to
// back.
WgpuResult<SoftmaxLayoutParams> softmax_layout_params(const Layout& layout, std::size_t rows, std::size_t cols) {
  switch (layout.tag) {
    case LayoutTag::ColMajor:
    case LayoutTag::Tiled:
      return std::unexpected(err("softmax does not support layout " + layout_debug_text(layout) + " for " +
                                 std::to_string(rows) + "x" + std::to_string(cols) + " tensors"));
    case LayoutTag::Chimera: {
      const std::uint64_t stripes = layout.p0, tile = layout.p1;
      if (stripes == 0 || tile == 0) return std::unexpected(err("chimera layout requires positive stripes and tile"));
      // The stripes must cover a row exactly. For 32 columns, 4 stripes of 8 pass, while 4 stripes
      // of 6 make 24 and are refused.
      if (stripes * tile != cols) return std::unexpected(err("chimera layout must satisfy stripes * tile == cols"));
      if (cols > kU32Max) return std::unexpected(err("cols exceed u32::MAX for softmax"));
      const auto c = static_cast<std::uint32_t>(cols);
      // 32 columns in 4 stripes of 8 give {32, 32, 8, 4, 1}: both strides, the tile, the stripes
      // and the chimera flag.
      return SoftmaxLayoutParams{c, c, static_cast<std::uint32_t>(tile), static_cast<std::uint32_t>(stripes),
                                 kSoftmaxFlagChimera};
    }
    case LayoutTag::RowMajor:
      break;
  }
  if (cols > kU32Max) return std::unexpected(err("cols exceed u32::MAX for softmax"));
  const auto c = static_cast<std::uint32_t>(cols);
  return SoftmaxLayoutParams{c, c, 0, 0, 0};
}

OwnedBindGroup softmax_bind_group(WgpuDenseContext& ctx, api::Buffer input, api::Buffer output, api::Buffer mask,
                                  api::Buffer params) {
  // The order is the binding order: input, output, params, mask. The layout has a fourth slot
  // whether or not a mask is wanted, so the output fills it when mask is null. measure_candidate
  // builds the same list by hand.
  const api::Buffer buffers[] = {input, output, params, mask != nullptr ? mask : output};
  return make_bind_group(ctx, "qn.tensor.wgpu_dense.softmax.bind_group", ctx.softmax_bind_group_layout.get(), buffers);
}

bool supports_row_softmax(std::size_t rows, std::size_t cols) {
  if (rows == 0 || cols == 0 || rows > kU32Max || cols > kU32Max) return false;
  if (!row_walks_fit(cols, kSoftmaxRowWalks, kSoftmaxTreeSteps)) return false;
  auto handle = context();
  // A missing context counts as unsupported here, whereas run_softmax returns its error.
  if (!handle || !(*handle)->softmax_pipeline) return false;
  // A matrix the device cannot bind, or whose rows exceed its dispatch grid,
  // is refused by the kernels; reporting it unsupported keeps the automatic
  // hardmax road, which returns GPU errors, on the CPU.
  const WgpuDenseContext& ctx = **handle;
  std::uint64_t bytes = 0;
  // Two 32-bit factors can't overflow 64 bits, but the extra factor of 4 can, so the last
  // multiplication is checked.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(rows) * cols, std::uint64_t{4}, &bytes)) return false;
  // The check returns an error when the size is refused, so a value here means no.
  if (check_storage_sizes(ctx, "row softmax", {bytes})) return false;
  return grid_for(ctx, rows, "row softmax").has_value();
}

WgpuResult<Values> row_softmax(std::span<const float> values, std::size_t rows, std::size_t cols,
                               const Layout& layout) {
  return run_softmax(Mode::Softmax, values, rows, cols, layout, nullptr);
}

WgpuResult<Values> row_hardmax(std::span<const float> values, std::size_t rows, std::size_t cols,
                               const Layout& layout) {
  return run_softmax(Mode::Hardmax, values, rows, cols, layout, nullptr);
}

WgpuResult<SoftmaxHardmax> row_softmax_hardmax(std::span<const float> values, std::size_t rows, std::size_t cols,
                                               const Layout& layout) {
  SoftmaxHardmax out;
  // The mask is written straight into the result. If either read-back fails, the half-filled pair
  // is dropped and the caller sees the error alone.
  auto soft = run_softmax(Mode::Both, values, rows, cols, layout, &out.mask);
  if (!soft) return std::unexpected(soft.error());
  out.softmax = std::move(*soft);
  return out;
}

WgpuResult<Values> softmax_zspace_metrics(std::span<const float> probabilities, std::size_t rows, std::size_t cols) {
  auto handle = context();
  if (!handle) return std::unexpected(handle.error());
  WgpuDenseContext& ctx = **handle;
  if (!ctx.softmax_zspace) return std::unexpected(err("softmax z-space kernel unavailable on this device"));
  if (probabilities.size() != rows * cols) {
    return std::unexpected(err("softmax z-space input length mismatch: expected " + std::to_string(rows * cols) +
                               " elements, got " + std::to_string(probabilities.size())));
  }
  // One workgroup per 128 rows, rounded up: 300 rows give 427 / 128 = 3 groups.
  auto grid = grid_for(ctx, (rows + 127) / 128, "softmax z-space");
  if (!grid) return std::unexpected(grid.error());
  // Uniform block of the metrics kernel. The pads bring each half to 16 bytes, and the assertion
  // below pins the total at 32.
  struct ZParams {
    std::uint32_t rows, cols, stride, pad0;
    float golden_ratio, golden_angle, min_energy, pad1;
  };
  static_assert(sizeof(ZParams) == 32);
  OwnedBuffer metrics;
  {
    ErrorScope scope(ctx);
    OwnedBuffer input = create_buffer_init(ctx, "qn.tensor.wgpu_dense.softmax_zspace.input", probabilities.data(),
                                           probabilities.size_bytes(), api::buffer_usage::Storage);
    // Four floats per row, 16 bytes, which matches the rows * 4 values read back at the end: 10
    // rows take 160 bytes and return 40 floats.
    metrics = create_buffer(ctx, "qn.tensor.wgpu_dense.softmax_zspace.metrics", rows * 16,
                            api::buffer_usage::Storage | api::buffer_usage::CopySrc);
    const ZParams p{static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(cols),
                    static_cast<std::uint32_t>(cols), 0, 1.618034f, 2.3999631f, 1e-6f, 0};
    OwnedBuffer params = create_buffer_init(ctx, "qn.tensor.wgpu_dense.softmax_zspace.params", &p, sizeof p,
                                            api::buffer_usage::Uniform);
    // This kernel has three bindings and its own layout, kept as a pair with its pipeline, so
    // softmax_bind_group doesn't fit it.
    const api::Buffer buffers[] = {input.get(), metrics.get(), params.get()};
    OwnedBindGroup group = make_bind_group(ctx, "qn.tensor.wgpu_dense.softmax_zspace.bind_group",
                                           ctx.softmax_zspace->first.get(), buffers);
    OwnedEncoder encoder = create_encoder(ctx, "qn.tensor.wgpu_dense.softmax_zspace.encoder");
    record_dispatch(ctx, encoder.get(), "qn.tensor.wgpu_dense.softmax_zspace.pass", ctx.softmax_zspace->second.get(),
                    group.get(), *grid);
    if (auto error = finish_and_submit(ctx, scope, std::move(encoder), "softmax z-space")) {
      return std::unexpected(err(*error));
    }
  }
  return readback(ctx, metrics.get(), rows * 4);
}

}  // namespace qn::tensor::wgpu_dense
