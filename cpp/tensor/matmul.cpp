/*
 * Computes matrix products: plain, against a packed right operand, fused with a bias, residual and
 * activation, or with a transposed and scaled left operand. The entry points check their operands,
 * pick a road (GPU, SIMD, dense library or plain kernel), check that the output is finite, and
 * only then hand it over and emit events. Auto steps down from one road to the next when a step
 * does not apply or fails; an explicit request returns the failure, apart from some Wgpu requests
 * that may fall back to the plain kernel. A Note carries the runtime, the fallback reason and the
 * position of the first bad value from the computation to the output check and the events.
 */
#include "tensor/matmul.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "tensor/kernels/cpu_matmul.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/gpu/wgpu_dense.h"
#include "tensor/kernels/kernel_choice.h"
#include "tensor/observe.h"

namespace qn::tensor {
namespace {

constexpr const char* kRuntimeUnavailable = "runtime_unavailable";
// Least rows x inner x cols at which an automatic chain tries the GPU: 32 x 32 x 32 is exactly
// 32768 and qualifies, 32 x 32 x 31 (31744) does not.
constexpr std::uint64_t kGpuVolume = 32768;

// What produced one call's values, and the explicit-GPU fallback note.
struct Note {
    const char* runtime = "naive";
    // Set only when an explicit GPU request was replaced by the CPU; without it
    // put_matmul_fallback writes a null fallback and ignores the message.
    std::optional<std::string> reason;
    std::optional<std::string> message;
    // Set when the road already located the output's first non-finite value
    // (kNoIndex: none), so the output check need not read the values again.
    std::optional<std::size_t> first_non_finite;
};

// Saturates where a plain product would wrap, so a huge product still passes the lower bounds
// below; a wrapped count could fall under them and pick the road meant for tiny inputs.
std::uint64_t volume(std::size_t a, std::size_t b, std::size_t c) {
    return saturating_product(saturating_product(a, b), c);
}

// The automatic chains try the GPU only when a context exists and may take
// automatic work; an injected failure (tests) counts as a present GPU.
bool auto_gpu_present() {
    if (injected_gpu_failure()) return true;
    return wgpu_dense::auto_routing_allowed();
}

// The size tests run first, so a product below kGpuVolume never asks whether a GPU is present.
bool gpu_step_applies(std::size_t rows, std::size_t inner, std::size_t cols) {
    return rows != 0 && inner != 0 && cols != 0 && volume(rows, inner, cols) >= kGpuVolume && auto_gpu_present();
}

// The smallest shape that passes, 4 x 4 x 12, has a volume of exactly 192, so the three shape
// bounds already imply the volume bound. Lowering one of them makes the volume test count.
bool simd_step_applies(std::size_t rows, std::size_t inner, std::size_t cols) {
    return cols >= 12 && rows >= 4 && inner >= 4 && volume(rows, inner, cols) >= 192;
}

// A 1 x 128 x 4 product has volume 512 and passes through its columns; 1 x 512 x 1 has the volume
// but neither 4 rows nor 4 columns, and is left to the plain kernel.
bool dense_step_applies(std::size_t rows, std::size_t inner, std::size_t cols) {
    return volume(rows, inner, cols) >= 512 && (rows >= 4 || cols >= 4);
}

void copy_values(std::span<float> out, const std::vector<float>& values) {
    std::copy_n(values.begin(), std::min(values.size(), out.size()), out.begin());
}

// GPU step of an automatic chain: true when the GPU filled `out`; strict mode
// turns a GPU error into the call's error.
template <class Run>
Result<bool> auto_gpu_step(const char* op, std::span<float> out, std::size_t rows, std::size_t inner, std::size_t cols,
                           Run&& run) {
    if (!gpu_step_applies(rows, inner, cols)) return false;
    auto gpu = gpu_attempt(run);
    if (gpu) {
        copy_values(out, *gpu);
        return true;
    }
    if (strict_gpu_flag()) return fail(strict_fallback_error(op, std::move(gpu.error())));
    // Outside strict mode the GPU's error text ends here: an automatic chain records no fallback
    // note, and only the runtime label shows which road ran.
    return false;
}

// Dense product with a packed (column-major) right operand; a bias is added
// to each tile while it is in cache, and `first_non_finite` locates the first
// non-finite value of the final values.
KernelStatus dense_packed(std::span<float> out, const Tensor& lhs, const PackedRhs& rhs, std::size_t rows,
                          std::optional<std::span<const float>> bias, std::size_t* first_non_finite) {
    // Cuts the left values to the rows x inner the kernel reads; the operand must hold at least
    // that many.
    const auto l = lhs.data().first(rows * rhs.inner);
    // The library may read the row-major order of the packed values instead.
    const std::span<const float> row_major = rhs.row_major ? rhs.row_major->span() : std::span<const float>();
    // The flags tell the kernel how the operands are stored. The right one is true because the
    // packed values are column-major, while callers with a row-major right operand pass false for
    // both.
    if (!bias)
        return dense_matmul_into(out, l, rhs.values(), false, true, rows, rhs.inner, rhs.cols, first_non_finite,
                                 row_major);
    // An empty residual and no activation leave the bias as the only epilogue step.
    return dense_matmul_epilogue_into(out, l, rhs.values(), true, rows, rhs.inner, rhs.cols,
                                      DenseEpilogue{*bias, {}, DenseActivation::None}, first_non_finite, row_major);
}

// Chain B: GPU prepacked kernel, dense library, plain packed kernel. With a
// bias the GPU adds it; the CPU roads add it afterwards.
Result<Note> matmul_packed_auto(std::span<float> out, const Tensor& lhs, const PackedRhs& rhs,
                                std::optional<std::span<const float>> bias) {
    const std::size_t rows = lhs.rows(), inner = rhs.inner, cols = rhs.cols;
    Note note;
    // The op name differs with the bias so that a strict-mode error names the product that failed.
    // Both forms return final values, so the GPU road leaves without touching the bias again.
    Result<bool> gpu = bias ? auto_gpu_step("matmul_prepacked_bias", out, rows, inner, cols,
                                            [&] {
                                                return wgpu_dense::matmul_prepacked_bias(lhs.data(), rhs, *bias, rows,
                                                                                         inner, cols);
                                            })
                            : auto_gpu_step("matmul_prepacked", out, rows, inner, cols, [&] {
                                  return wgpu_dense::matmul_prepacked(lhs.data(), rhs, rows, inner, cols);
                              });
    if (!gpu) return fail(gpu.error());
    if (*gpu) {
        note.runtime = "wgpu";
        return note;
    }
    std::size_t bad = kNoIndex;
    // A failure of the dense kernel is not reported in this chain. Control drops to the plain
    // kernel, which writes the whole output afresh, and the position in bad is discarded.
    if (dense_step_applies(rows, inner, cols) && dense_packed(out, lhs, rhs, rows, bias, &bad)) {
        note.runtime = "faer";  // the bias is added to each tile
        note.first_non_finite = bad;
        return note;
    }
    matmul_packed_naive(out, lhs.data(), rhs.values(), rows, inner, cols);
    note.runtime = "naive";
    // The bias changes the values after the product, and first_non_finite stays unset on this
    // road, so check_output reads the biased values themselves.
    if (bias) add_row_bias_inplace(out, rows, cols, *bias);
    return note;
}

// Chain A.
Result<Note> matmul_auto(std::span<float> out, const Tensor& lhs, const Tensor& rhs) {
    const std::size_t rows = lhs.rows(), inner = lhs.cols(), cols = rhs.cols();
    // The GPU and SIMD steps read the right operand as it lies, so only a row-major one may take
    // them; other layouts are packed below and continue in chain B.
    if (rhs.layout().is_row_major()) {
        auto gpu = auto_gpu_step("matmul", out, rows, inner, cols,
                                 [&] { return wgpu_dense::matmul(lhs.data(), rhs.data(), rows, inner, cols); });
        if (!gpu) return fail(gpu.error());
        if (*gpu) return Note{"wgpu", {}, {}, {}};
        std::size_t bad = kNoIndex;
        if (simd_step_applies(rows, inner, cols) &&
            cpu_simd_matmul(out, lhs.data(), rhs.data(), rows, inner, cols, &bad))
            return Note{"cpu_simd", {}, {}, bad};
    }
    // Where chain B would make no GPU attempt, a row-major operand goes to
    // its dense step as it is: the packed copy is only its transpose, which
    // the dense step reads back transposed, and for a product of one row the
    // copy alone took several times the product (1 x 512 x 512: 80 of 159 us
    // against 18 for the product read in place).
    if (rhs.layout().is_row_major() && !gpu_step_applies(rows, inner, cols) &&
        dense_step_applies(rows, inner, cols)) {
        std::size_t bad = kNoIndex;
        if (dense_matmul_into(out, lhs.data(), rhs.data(), false, false, rows, inner, cols, &bad))
            return Note{"faer", {}, {}, bad};
    }
    // Three kinds of product arrive here: those whose right operand is not row-major, those too
    // small for the dense step, and those whose earlier steps failed. When the GPU step applied
    // above and failed outside strict mode, chain B tries the GPU once more with the prepacked
    // kernel.
    auto packed = pack_rhs(rhs, PackSpec{1, 1, 1});
    if (!packed) return fail(packed.error());
    return matmul_packed_auto(out, lhs, *packed, std::nullopt);
}

// Explicit request of the plain product.
Result<Note> matmul_explicit(std::span<float> out, const Tensor& lhs, const Tensor& rhs, MatmulBackend backend) {
    const std::size_t rows = lhs.rows(), inner = lhs.cols(), cols = rhs.cols();
    // Unlike the automatic chain, a named backend does not step down: a kernel failure becomes the
    // call's error under that backend's name. Only the Wgpu case has a replacement.
    switch (backend) {
        case MatmulBackend::Auto: return matmul_auto(out, lhs, rhs);
        case MatmulBackend::Dense: {
            // A row-major operand goes to the library as it is: its packed copy
            // would only be its transpose, read back transposed. Other layouts
            // are packed (a column-major buffer is shared, not copied).
            KernelStatus st;
            std::size_t bad = kNoIndex;
            if (rhs.layout().is_row_major()) {
                st = dense_matmul_into(out, lhs.data(), rhs.data(), false, false, rows, inner, cols, &bad);
            } else {
                auto packed = pack_rhs(rhs, PackSpec{1, 1, 1});
                if (!packed) return fail(packed.error());
                st = dense_packed(out, lhs, *packed, rows, std::nullopt, &bad);
            }
            if (!st) return fail(TensorError::backend_failure("faer", st.error()));
            return Note{"faer", {}, {}, bad};
        }
        case MatmulBackend::CpuSimd: {
            if (!rhs.layout().is_row_major())
                return fail(TensorError::unsupported_layout("simd matmul expects row-major rhs"));
            std::size_t bad = kNoIndex;
            auto st = cpu_simd_matmul(out, lhs.data(), rhs.data(), rows, inner, cols, &bad);
            if (!st) return fail(TensorError::backend_failure("cpu_simd", st.error()));
            return Note{"cpu_simd", {}, {}, bad};
        }
        case MatmulBackend::Naive: {
            // The plain kernel reads the packed order, so even a row-major operand is packed
            // first. The Note leaves first_non_finite unset, which makes check_output scan the
            // values.
            auto packed = pack_rhs(rhs, PackSpec{1, 1, 1});
            if (!packed) return fail(packed.error());
            matmul_packed_naive(out, lhs.data(), packed->values(), rows, inner, cols);
            return Note{"naive", {}, {}, {}};
        }
        case MatmulBackend::Wgpu: {
            if (!rhs.layout().is_row_major())
                return fail(TensorError::unsupported_layout("wgpu matmul expects row-major rhs"));
            auto gpu = gpu_attempt([&] { return wgpu_dense::matmul(lhs.data(), rhs.data(), rows, inner, cols); });
            if (gpu) {
                copy_values(out, *gpu);
                return Note{"wgpu", {}, {}, {}};
            }
            // The error is wrapped before it is tested because is_gpu_unavailable_error takes a
            // TensorError. Only an unavailable GPU outside strict mode leads to the plain kernel;
            // a GPU that ran and failed is reported in either mode.
            TensorError err = TensorError::backend_failure("wgpu", std::move(gpu.error()));
            if (strict_gpu_flag() || !is_gpu_unavailable_error(err)) return fail(std::move(err));
            auto packed = pack_rhs(rhs, PackSpec{1, 1, 1});
            if (!packed) return fail(packed.error());
            matmul_packed_naive(out, lhs.data(), packed->values(), rows, inner, cols);
            // The reason is a fixed word for the metadata and the message is the text of the
            // wrapped error; the request still counts as successful.
            return Note{"naive", std::string(kRuntimeUnavailable), err.message(), {}};
        }
    }
    // Each case above returns, so this line serves only a value that no case names.
    return matmul_auto(out, lhs, rhs);
}

// Explicit request of the prepacked products (optional bias).
Result<Note> matmul_packed_explicit(std::span<float> out, const Tensor& lhs, const PackedRhs& rhs,
                                    std::optional<std::span<const float>> bias, MatmulBackend backend) {
    const std::size_t rows = lhs.rows(), inner = rhs.inner, cols = rhs.cols;
    Note note;
    // How a case leaves the switch decides who adds the bias. Cases that return (Auto, Dense, a
    // successful GPU run) already have it in their values; cases that break hold the bare product
    // and get the bias after the switch. A new case has to choose the matching exit, or the bias
    // is added twice or not at all.
    switch (backend) {
        case MatmulBackend::Auto: return matmul_packed_auto(out, lhs, rhs, bias);
        case MatmulBackend::Dense: {
            std::size_t bad = kNoIndex;
            auto st = dense_packed(out, lhs, rhs, rows, bias, &bad);
            if (!st) return fail(TensorError::backend_failure("faer", st.error()));
            note.runtime = "faer";  // the bias is added to each tile
            note.first_non_finite = bad;
            return note;
        }
        case MatmulBackend::CpuSimd: {
            if (rhs.layout != PackedLayout::ColMajor)
                return fail(TensorError::unsupported_layout("simd matmul expects col-major packed rhs"));
            std::size_t bad = kNoIndex;
            // With a bias the kernel gets no place to report a position, since it would describe
            // the values before the bias is added. A finite product can still overflow to infinity
            // in that addition, so first_non_finite stays unset and check_output reads the final
            // values.
            auto st = cpu_simd_matmul_prepacked(out, lhs.data().first(rows * inner), rhs.values(), rows, inner, cols,
                                                bias ? nullptr : &bad);
            if (!st) return fail(TensorError::backend_failure("cpu_simd", st.error()));
            note.runtime = "cpu_simd";
            if (!bias) note.first_non_finite = bad;
            break;
        }
        case MatmulBackend::Naive:
            matmul_packed_naive(out, lhs.data(), rhs.values(), rows, inner, cols);
            note.runtime = "naive";
            break;
        case MatmulBackend::Wgpu: {
            auto gpu = bias ? gpu_attempt([&] {
                return wgpu_dense::matmul_prepacked_bias(lhs.data(), rhs, *bias, rows, inner, cols);
            })
                            : gpu_attempt([&] { return wgpu_dense::matmul_prepacked(lhs.data(), rhs, rows, inner, cols); });
            if (gpu) {
                copy_values(out, *gpu);
                note.runtime = "wgpu";
                return note;  // the GPU added the bias
            }
            // The raw GPU text is tested here, before it is wrapped, and the same raw text goes
            // into the fallback note; matmul_explicit tests and stores the wrapped error.
            if (strict_gpu_flag() || !is_gpu_unavailable_message(gpu.error()))
                return fail(TensorError::backend_failure("wgpu", std::move(gpu.error())));
            matmul_packed_naive(out, lhs.data(), rhs.values(), rows, inner, cols);
            // Replaces the whole Note so that reason and message are set together, then breaks,
            // because the plain kernel has not added the bias.
            note = Note{"naive", std::string(kRuntimeUnavailable), std::move(gpu.error()), {}};
            break;
        }
    }
    if (bias) add_row_bias_inplace(out, rows, cols, *bias);
    return note;
}

// The function that ends a fused product. matmul_fused_compute translates it into a
// DenseActivation for the dense library and into a gelu flag for the GPU.
enum class Activation { Relu, Gelu };

// Picks one of four kernels by residual and activation, and that kernel does the whole epilogue in
// place. It must run exactly once on the bare product: a second call would add the bias again.
void apply_epilogue(std::span<float> out, std::size_t rows, std::size_t cols, std::span<const float> bias,
                    const Tensor* residual, Activation act) {
    if (residual) {
        auto res = residual->data().first(rows * cols);
        if (act == Activation::Relu) add_bias_residual_relu_inplace(out, rows, cols, bias, res);
        else add_bias_residual_gelu_inplace(out, rows, cols, bias, res);
    } else {
        if (act == Activation::Relu) add_bias_relu_inplace(out, rows, cols, bias);
        else add_bias_gelu_inplace(out, rows, cols, bias);
    }
}

// Chain C and the explicit requests of the fused products. Operand storage is
// read as row-major values whatever its layout tag.
// A road that checked its final values while they were in cache sets
// `first_non_finite` (kNoIndex: all finite).
Result<const char*> matmul_fused_compute(const char* op, std::span<float> out, const Tensor& lhs, const Tensor& rhs,
                                         std::span<const float> bias, const Tensor* residual, Activation act,
                                         MatmulBackend backend, std::optional<std::size_t>& first_non_finite) {
    const std::size_t rows = lhs.rows(), inner = lhs.cols(), cols = rhs.cols();
    auto l = lhs.data().first(rows * inner);
    auto r = rhs.data().first(inner * cols);
    const bool gelu = act == Activation::Gelu;
    // Shared by the Auto and Wgpu cases. An unset res tells the GPU kernel that there is no
    // residual.
    auto run_gpu = [&] {
        wgpu_dense::OptSpan res;
        if (residual) res = residual->data().first(rows * cols);
        return wgpu_dense::matmul_fused(l, r, bias, rows, inner, cols, gelu, res);
    };
    const char* runtime = "naive";
    switch (backend) {
        case MatmulBackend::Auto: {
            auto gpu = auto_gpu_step(op, out, rows, inner, cols, run_gpu);
            if (!gpu) return fail(gpu.error());
            if (*gpu) return "wgpu";
            // These kernels get no place to report a bad position, because the epilogue has yet to
            // change the values. Each step that does not apply or fails leads to the next, and
            // matmul_cpu ends the chain without a size condition.
            if (simd_step_applies(rows, inner, cols) && cpu_simd_matmul(out, l, r, rows, inner, cols)) {
                runtime = "cpu_simd";
            } else if (dense_step_applies(rows, inner, cols) && dense_matmul_rowmajor_into(out, l, r, rows, inner, cols)) {
                runtime = "faer";
            } else {
                matmul_cpu(out, l, r, rows, inner, cols);
                runtime = "naive";
            }
            break;
        }
        // Returns where the other CPU cases break, since the library has applied the bias,
        // residual and activation itself. An empty residual span stands for none.
        case MatmulBackend::Dense: {
            // The epilogue and the output check run on each tile while it is
            // in cache, on the thread that computed it.
            const DenseEpilogue ep{bias, residual ? residual->data().first(rows * cols) : std::span<const float>{},
                                   gelu ? DenseActivation::Gelu : DenseActivation::Relu};
            std::size_t bad = kNoIndex;
            auto st = dense_matmul_epilogue_into(out, l, r, false, rows, inner, cols, ep, &bad);
            if (!st) return fail(TensorError::backend_failure("faer", st.error()));
            // Set only on this road; after the others it stays unset and check_output scans the
            // buffer.
            first_non_finite = bad;
            return "faer";
        }
        case MatmulBackend::CpuSimd: {
            auto st = cpu_simd_matmul(out, l, r, rows, inner, cols);
            if (!st) return fail(TensorError::backend_failure("cpu_simd", st.error()));
            runtime = "cpu_simd";
            break;
        }
        case MatmulBackend::Naive:
            matmul_cpu(out, l, r, rows, inner, cols);
            runtime = "naive";
            break;
        case MatmulBackend::Wgpu: {
            auto gpu = gpu_attempt(run_gpu);
            // A fused Wgpu request has no fallback: an unavailable GPU is an error with or without
            // strict mode, unlike in the plain and prepacked products.
            if (!gpu) return fail(TensorError::backend_failure("wgpu", std::move(gpu.error())));
            copy_values(out, *gpu);
            return "wgpu";  // the GPU applied the whole epilogue
        }
    }
    // Reached only by roads that left the bare product in out; those that applied the epilogue
    // themselves have returned.
    apply_epilogue(out, rows, cols, bias, residual, act);
    return runtime;
}

// Shared argument checks of the fused products.
Status check_fused_args(const Tensor& lhs, const Tensor& rhs, std::span<const float> bias, const Tensor* residual,
                        const char* bias_label, const char* residual_label) {
    if (lhs.cols() != rhs.rows()) return fail(TensorError::shape_mismatch(lhs.shape(), rhs.shape()));
    // The bias holds one value per output column, so a product of 2 x 3 by 3 x 4 needs 4 values
    // however many rows it has.
    if (bias.size() != rhs.cols()) return fail(TensorError::data_length(rhs.cols(), bias.size()));
    // The bias is scanned before the residual's shape is looked at. This order decides which error
    // a caller sees when both are wrong, and it is why fused_with_backend tests shapes ahead for
    // ReLU.
    if (auto st = check_finite(bias_label, bias); !st) return st;
    if (residual) {
        Shape want{lhs.rows(), rhs.cols()};
        // The shape is settled before the values are read, so the first() below asks for no more
        // than a residual of that shape has.
        if (residual->shape() != want) return fail(TensorError::shape_mismatch(residual->shape(), want));
        if (auto st = check_finite(residual_label, residual->data().first(lhs.rows() * rhs.cols())); !st) return st;
    }
    return {};
}

// Returns a mismatch between buffer and shape as an error, where the function of the same name in
// layout_ops.cpp panics.
Result<Tensor> wrap(std::size_t rows, std::size_t cols, AlignedVec values) {
    return Tensor::from_aligned(rows, cols, std::move(values), Layout::row_major());
}

// The buffer of a new rows x cols product, or InvalidDimensions when the
// count passes 64 bits: the wrapped count would size the buffer (2^63 x 5
// asked for 2^63 values and failed as a buffer limit).
Result<AlignedVec> product_buffer(std::size_t rows, std::size_t cols, bool zeroed = false) {
    std::size_t volume = 0;
    if (!checked_volume(rows, cols, &volume)) return fail(TensorError::invalid_dimensions(rows, cols));
    // Zeros are asked for only by the transposed-left product on a GPU road; the other callers
    // rely on their kernel to write each value.
    return zeroed ? AlignedVec::zeroed(volume) : AlignedVec::alloc(volume);
}

// The checked buffer into the destination; large buffers are copied in
// chunks over the pool (one core's copy alone would cost a tenth of a
// 256 x 256 x 256 product on all cores).
void write_destination(Tensor& destination, const AlignedVec& values) {
    std::span<float> dst = destination.data_mut();
    constexpr std::size_t kBlock = 4096;
    const std::size_t n = std::min(values.size(), dst.size());
    // The block count is rounded up: 10000 values make 3 blocks, and the last one ends at
    // min(10000, 12288) = 10000. Block ranges do not overlap, so threads can copy their own ranges
    // without a lock.
    for_each_chunk((n + kBlock - 1) / kBlock, kBlock, std::size_t{1} << 16, [&](std::size_t b0, std::size_t b1) {
        const std::size_t begin = b0 * kBlock, end = std::min(n, b1 * kBlock);
        std::memcpy(dst.data() + begin, values.data() + begin, (end - begin) * sizeof(float));
    });
}

// Compares storage and not shape or layout, so a destination that is a reshape of a row-major
// operand counts as an alias of it.
bool aliases(const Tensor& a, const Tensor& b) { return a.storage_id() == b.storage_id(); }

// Output check of the plain and prepacked products: every value finite.
Status check_output(const char* label, std::span<const float> values, const Note& note) {
    // Unset means nobody looked, so the values are scanned; kNoIndex means the kernel looked and
    // found nothing; any other index is the bad value to report. A road may therefore set the
    // position only from its final values, since one taken before a bias or activation would hide
    // what that step produced.
    if (!note.first_non_finite) return check_finite(label, values);
    if (*note.first_non_finite == kNoIndex) return {};
    return fail(TensorError::non_finite_value(label, values[*note.first_non_finite]));
}

Status check_output(const char* label, const AlignedVec& buf, const Note& note) {
    return check_output(label, buf.span(), note);
}

// ---- plain product ------------------------------------------------------

Status check_plain(const Tensor& lhs, const Tensor& rhs) {
    if (lhs.cols() != rhs.rows()) return fail(TensorError::shape_mismatch(lhs.shape(), rhs.shape()));
    return {};
}

Result<Note> plain_compute(AlignedVec& buf, const Tensor& lhs, const Tensor& rhs, MatmulBackend backend) {
    return matmul_explicit(buf.span(), lhs, rhs, backend);
}

// The event lists both operand shapes in a row: 2 x 3 by 3 x 4 reports 2, 3, 3, 4 and the result
// 2, 4. Callers emit it after the output check, so a failed product reports nothing.
void plain_events(const Note& note, MatmulBackend backend, const Tensor& lhs, const Tensor& rhs) {
    const std::size_t rows = lhs.rows(), inner = lhs.cols(), cols = rhs.cols();
    emit_op_event("matmul", {rows, inner, inner, cols}, {rows, cols});
    emit_matmul_metadata(note.runtime, backend, rows, inner, cols, lhs, rhs, note.reason, note.message);
}

// ---- prepacked product --------------------------------------------------

Status check_prepacked(const Tensor& lhs, const PackedRhs& rhs) {
    // A packed operand stands for an inner x cols matrix whatever its packing, and the error
    // reports that logical shape.
    if (lhs.cols() != rhs.inner)
        return fail(TensorError::shape_mismatch(lhs.shape(), Shape{rhs.inner, rhs.cols}));
    return {};
}

void prepacked_events(const Note& note, MatmulBackend backend, const Tensor& lhs, const PackedRhs& rhs) {
    const std::size_t rows = lhs.rows(), inner = rhs.inner, cols = rhs.cols;
    emit_op_event("matmul_prepacked", {rows, inner, inner, cols}, {rows, cols});
    emit_matmul_prepacked_metadata(note.runtime, backend, rows, inner, cols, lhs, rhs, note.reason, note.message);
}

// Fields common to the emitters below. The runtime that ran and the backend that was requested are
// both kept, so the choice made by Auto or a fallback shows as a difference between the two. The
// right operand's layout is left to the caller, because packed operands describe it differently.
MetaValue matmul_base_meta(const char* runtime, MatmulBackend request, std::uint64_t rows, std::uint64_t inner,
                           std::uint64_t cols, const Tensor& lhs) {
    MetaValue d = MetaValue::object();
    d.put_str("backend", runtime);
    d.put_str("requested_backend", matmul_backend_label(request));
    d.put_uint("rows", rows);
    d.put_uint("inner", inner);
    d.put_uint("cols", cols);
    d.put_str("lhs_layout", layout_label(lhs.layout()));
    return d;
}

void put_matmul_fallback(MetaValue& d, const std::optional<std::string>& reason,
                         const std::optional<std::string>& message) {
    // The key is written as null when nothing was replaced, so it is present in either case. The
    // replacement is named naive because the plain kernel is what stands in for an unavailable GPU
    // in the products that set a reason.
    if (!reason) {
        d.put_null("fallback");
        return;
    }
    std::optional<std::string_view> msg;
    if (message) msg = *message;
    d.put("fallback", op_fallback_attribute("naive", *reason, msg));
}

// A packed operand reports the fixed word packed as its layout; its real order and tile sizes go
// into fields of their own.
void put_packed_meta(MetaValue& d, const PackedRhs& rhs) {
    d.put_str("rhs_layout", "packed");
    d.put_str("packed_layout", rhs.layout == PackedLayout::Tiled ? "tiled" : "col_major");
    MetaValue tile = MetaValue::object();
    tile.put_uint("tm", rhs.spec.tile_m);
    tile.put_uint("tn", rhs.spec.tile_n);
    tile.put_uint("tk", rhs.spec.tile_k);
    d.put("packed_tile", std::move(tile));
}

}  // namespace

// ---- metadata emitters --------------------------------------------------------

void emit_matmul_metadata(const char* runtime, MatmulBackend request, std::uint64_t rows, std::uint64_t inner,
                          std::uint64_t cols, const Tensor& lhs, const Tensor& rhs,
                          const std::optional<std::string>& fallback_reason,
                          const std::optional<std::string>& fallback_message) {
    // The fields are built in a callback that captures the arguments by reference, so it has to
    // run before emit_op_metadata returns. The same holds for the emitters below.
    emit_op_metadata("matmul", [&] {
        MetaValue d = matmul_base_meta(runtime, request, rows, inner, cols, lhs);
        d.put_str("rhs_layout", layout_label(rhs.layout()));
        put_matmul_fallback(d, fallback_reason, fallback_message);
        return d;
    });
}

void emit_matmul_prepacked_metadata(const char* runtime, MatmulBackend request, std::uint64_t rows,
                                    std::uint64_t inner, std::uint64_t cols, const Tensor& lhs, const PackedRhs& rhs,
                                    const std::optional<std::string>& fallback_reason,
                                    const std::optional<std::string>& fallback_message) {
    emit_op_metadata("matmul_prepacked", [&] {
        MetaValue d = matmul_base_meta(runtime, request, rows, inner, cols, lhs);
        put_packed_meta(d, rhs);
        put_matmul_fallback(d, fallback_reason, fallback_message);
        return d;
    });
}

void emit_matmul_prepacked_bias_metadata(const char* runtime, MatmulBackend request, std::uint64_t rows,
                                         std::uint64_t inner, std::uint64_t cols, const Tensor& lhs,
                                         const PackedRhs& rhs, const std::optional<std::string>& fallback_reason,
                                         const std::optional<std::string>& fallback_message) {
    emit_op_metadata("matmul_prepacked_bias", [&] {
        MetaValue d = matmul_base_meta(runtime, request, rows, inner, cols, lhs);
        put_packed_meta(d, rhs);
        // Together with the op name, this tells the record apart from that of the prepacked
        // product, whose fields are otherwise the same.
        d.put_bool("fused_bias", true);
        put_matmul_fallback(d, fallback_reason, fallback_message);
        return d;
    });
}

void emit_matmul_fused_metadata(const char* op, const char* runtime, MatmulBackend request, std::uint64_t rows,
                                std::uint64_t inner, std::uint64_t cols, const Tensor& lhs, const Tensor& rhs) {
    // No fallback field is written: a fused product either runs on the requested backend or fails,
    // and Auto keeps no note of the steps it passed over.
    emit_op_metadata(op, [&] {
        MetaValue d = matmul_base_meta(runtime, request, rows, inner, cols, lhs);
        d.put_str("rhs_layout", layout_label(rhs.layout()));
        return d;
    });
}

void emit_matmul_lhs_transpose_scaled_metadata(const char* runtime, MatmulBackend request, std::uint64_t m,
                                               std::uint64_t k, std::uint64_t n, const Tensor& lhs, const Tensor& rhs,
                                               float factor, const std::optional<std::string>& fallback_reason,
                                               const std::optional<std::string>& fallback_message) {
    // Here m x n is the shape of the product and k the summed dimension. The record therefore
    // gives m as rows although lhs is stored with k rows, and lhs_transpose marks the difference.
    emit_op_metadata("matmul_lhs_transpose_scaled", [&] {
        MetaValue d = matmul_base_meta(runtime, request, m, k, n, lhs);
        d.put_str("rhs_layout", layout_label(rhs.layout()));
        d.put_bool("lhs_transpose", true);
        d.put_f32("scale", factor);
        put_matmul_fallback(d, fallback_reason, fallback_message);
        return d;
    });
}

// ---- plain product ---------------------------------------------------------------

Result<Tensor> matmul(const Tensor& lhs, const Tensor& rhs) { return matmul_with_backend(lhs, rhs, MatmulBackend::Auto); }

// The order of the checks decides which error wins: shapes, left layout, size of the result, then
// the kernel and the output scan. Only the left operand has to be row-major here, because a road
// either packs the right one or refuses its layout itself.
Result<Tensor> matmul_with_backend(const Tensor& lhs, const Tensor& rhs, MatmulBackend backend) {
    if (auto st = check_plain(lhs, rhs); !st) return fail(st.error());
    if (!lhs.layout().is_row_major()) return fail(TensorError::unsupported_layout("matmul lhs"));
    const std::size_t rows = lhs.rows(), cols = rhs.cols();
    auto fresh = product_buffer(rows, cols);  // every road writes every value
    if (!fresh) return fail(fresh.error());
    AlignedVec buf = std::move(*fresh);
    auto note = plain_compute(buf, lhs, rhs, backend);
    if (!note) return fail(note.error());
    if (auto st = check_output("matmul_output", buf, *note); !st) return fail(st.error());
    auto out = wrap(rows, cols, std::move(buf));
    if (!out) return out;
    plain_events(*note, backend, lhs, rhs);
    return out;
}

// Computes into a separate buffer and copies it over only after the output check, so a kernel
// failure or a non-finite result leaves the destination with its old values.
Status matmul_into(const Tensor& lhs, const Tensor& rhs, Tensor& destination, MatmulBackend backend) {
    if (auto st = check_plain(lhs, rhs); !st) return st;
    const std::size_t rows = lhs.rows(), cols = rhs.cols();
    if (destination.shape() != Shape{rows, cols})
        return fail(TensorError::shape_mismatch(Shape{rows, cols}, destination.shape()));
    // Tested before the layouts, so an aliased destination that also has the wrong layout is
    // reported as an alias.
    if (aliases(destination, lhs) || aliases(destination, rhs))
        return fail(TensorError::invalid_value("matmul_out_alias"));
    if (!lhs.layout().is_row_major()) return fail(TensorError::unsupported_layout("matmul lhs"));
    if (!destination.layout().is_row_major()) return fail(TensorError::unsupported_layout("matmul destination"));
    // The plain multiplication relies on the shape test above: the destination is an existing
    // tensor with this many values.
    AlignedVec buf = AlignedVec::alloc(rows * cols);
    auto note = plain_compute(buf, lhs, rhs, backend);
    if (!note) return fail(note.error());
    if (auto st = check_output("matmul_output", buf, *note); !st) return st;
    write_destination(destination, buf);
    plain_events(*note, backend, lhs, rhs);
    return {};
}

// ---- prepacked products ----------------------------------------------------------

Result<Tensor> matmul_prepacked(const Tensor& lhs, const PackedRhs& rhs, MatmulBackend backend) {
    if (auto st = check_prepacked(lhs, rhs); !st) return fail(st.error());
    if (!lhs.layout().is_row_major()) return fail(TensorError::unsupported_layout("matmul lhs"));
    const std::size_t rows = lhs.rows(), cols = rhs.cols;
    auto fresh = product_buffer(rows, cols);
    if (!fresh) return fail(fresh.error());
    AlignedVec buf = std::move(*fresh);
    // Without a bias the kernel's output is final, so each road that can locate a bad value may
    // report its position.
    auto note = matmul_packed_explicit(buf.span(), lhs, rhs, std::nullopt, backend);
    if (!note) return fail(note.error());
    if (auto st = check_output("matmul_prepacked_output", buf, *note); !st) return fail(st.error());
    auto out = wrap(rows, cols, std::move(buf));
    if (!out) return out;
    prepacked_events(*note, backend, lhs, rhs);
    return out;
}

// Takes the same roads as matmul_prepacked and reports the same op and output label. Only the
// handover differs: the values are copied into the destination, which must already have the
// product's shape and be row-major.
Status matmul_prepacked_into(const Tensor& lhs, const PackedRhs& rhs, Tensor& destination, MatmulBackend backend) {
    if (auto st = check_prepacked(lhs, rhs); !st) return st;
    const std::size_t rows = lhs.rows(), cols = rhs.cols;
    if (destination.shape() != Shape{rows, cols})
        return fail(TensorError::shape_mismatch(Shape{rows, cols}, destination.shape()));
    if (aliases(destination, lhs)) return fail(TensorError::invalid_value("matmul_out_alias"));
    if (!lhs.layout().is_row_major()) return fail(TensorError::unsupported_layout("matmul lhs"));
    if (!destination.layout().is_row_major()) return fail(TensorError::unsupported_layout("matmul destination"));
    AlignedVec buf = AlignedVec::alloc(rows * cols);
    auto note = matmul_packed_explicit(buf.span(), lhs, rhs, std::nullopt, backend);
    if (!note) return fail(note.error());
    if (auto st = check_output("matmul_prepacked_output", buf, *note); !st) return st;
    // Copied only after the output check, so an error up to this point leaves the destination
    // unchanged, as in matmul_into.
    write_destination(destination, buf);
    prepacked_events(*note, backend, lhs, rhs);
    return {};
}

// Adds bias[c] to column c in every row. The bias must have rhs.cols finite values; it is checked
// before the computation, so a bad bias is reported under its own label and not as a bad output.
Result<Tensor> matmul_prepacked_bias(const Tensor& lhs, const PackedRhs& rhs, std::span<const float> bias,
                                     MatmulBackend backend) {
    if (auto st = check_prepacked(lhs, rhs); !st) return fail(st.error());
    if (bias.size() != rhs.cols) return fail(TensorError::data_length(rhs.cols, bias.size()));
    if (auto st = check_finite("matmul_prepacked_bias_bias", bias); !st) return fail(st.error());
    if (!lhs.layout().is_row_major()) return fail(TensorError::unsupported_layout("matmul lhs"));
    const std::size_t rows = lhs.rows(), inner = rhs.inner, cols = rhs.cols;
    auto fresh = product_buffer(rows, cols);
    if (!fresh) return fail(fresh.error());
    AlignedVec buf = std::move(*fresh);
    // Whether the bias is added inside the kernel or afterwards depends on the road, but the
    // buffer holds the biased values once this returns.
    auto note = matmul_packed_explicit(buf.span(), lhs, rhs, bias, backend);
    if (!note) return fail(note.error());
    // The dense road located the first non-finite value of the biased tiles
    // while they were in cache; the other roads are read here.
    if (auto st = check_output("matmul_prepacked_bias_output", buf, *note); !st) return fail(st.error());
    auto out = wrap(rows, cols, std::move(buf));
    if (!out) return out;
    emit_op_event("matmul_prepacked_bias", {rows, inner, inner, cols}, {rows, cols});
    emit_matmul_prepacked_bias_metadata(note->runtime, backend, rows, inner, cols, lhs, rhs, note->reason,
                                        note->message);
    return out;
}

// ---- fused products ------------------------------------------------------------------

namespace {

// The constants that let one code path serve four fused products. op names the product in events
// and in strict-mode GPU errors, the labels tell check_finite and check_output what to name as
// non-finite, and act selects the epilogue. residual_label is used only when a residual is passed.
struct FusedOp {
    const char* op;
    const char* bias_label;
    const char* residual_label;
    const char* output_label;
    Activation act;
};

constexpr FusedOp kBiasRelu{"matmul_bias_relu", "matmul_bias_relu_bias", "", "matmul_bias_relu_output",
                            Activation::Relu};
constexpr FusedOp kBiasAddRelu{"matmul_bias_add_relu", "matmul_bias_add_relu_bias", "matmul_bias_add_relu_residual",
                               "matmul_bias_add_relu_output", Activation::Relu};
constexpr FusedOp kBiasGelu{"matmul_bias_gelu", "matmul_bias_gelu_bias", "", "matmul_bias_gelu_output",
                            Activation::Gelu};
constexpr FusedOp kBiasAddGelu{"matmul_bias_add_gelu", "matmul_bias_add_gelu_bias", "matmul_bias_add_gelu_residual",
                               "matmul_bias_add_gelu_output", Activation::Gelu};

// The third dimension is read from rhs, but the checks have made it equal to lhs.cols() by the
// time this runs.
void emit_fused_matmul_events(const FusedOp& f, const char* runtime, MatmulBackend backend, const Tensor& lhs,
                              const Tensor& rhs) {
    emit_op_event(f.op, {lhs.rows(), lhs.cols(), rhs.rows(), rhs.cols()}, {lhs.rows(), rhs.cols()});
    emit_matmul_fused_metadata(f.op, runtime, backend, lhs.rows(), lhs.cols(), rhs.cols(), lhs, rhs);
}

// Computes a fused product into a fresh buffer after the checks.
Result<std::pair<AlignedVec, const char*>> fused_new(const FusedOp& f, const Tensor& lhs, const Tensor& rhs,
                                                      std::span<const float> bias, const Tensor* residual,
                                                      MatmulBackend backend) {
    // Returns the finished and checked buffer with its runtime label and emits nothing, so each
    // caller can wrap the values and report the product in its own form.
    if (auto st = check_fused_args(lhs, rhs, bias, residual, f.bias_label, f.residual_label); !st)
        return fail(st.error());
    auto fresh = product_buffer(lhs.rows(), rhs.cols());
    if (!fresh) return fail(fresh.error());
    AlignedVec buf = std::move(*fresh);
    std::optional<std::size_t> bad;
    auto runtime = matmul_fused_compute(f.op, buf.span(), lhs, rhs, bias, residual, f.act, backend, bad);
    if (!runtime) return fail(runtime.error());
    // The fused roads return only a label and perhaps a position; they are put into a Note here so
    // that check_output serves them too.
    if (auto st = check_output(f.output_label, buf, Note{*runtime, {}, {}, bad}); !st) return fail(st.error());
    return std::pair<AlignedVec, const char*>{std::move(buf), *runtime};
}

// Tensor-returning path of the ReLU products and of GELU with a residual. For GELU a non-finite
// bias is reported ahead of a wrongly shaped residual, because check_fused_args takes them in that
// order.
Result<Tensor> fused_with_backend(const FusedOp& f, const Tensor& lhs, const Tensor& rhs, std::span<const float> bias,
                                  const Tensor* residual, MatmulBackend backend) {
    // The ReLU forms check the shapes (operands, bias length, residual)
    // before the destination form's checks, so a residual of the wrong shape
    // is reported ahead of a non-finite bias.
    if (f.act == Activation::Relu) {
        if (lhs.cols() != rhs.rows()) return fail(TensorError::shape_mismatch(lhs.shape(), rhs.shape()));
        if (bias.size() != rhs.cols()) return fail(TensorError::data_length(rhs.cols(), bias.size()));
        const Shape want{lhs.rows(), rhs.cols()};
        if (residual && residual->shape() != want) return fail(TensorError::shape_mismatch(residual->shape(), want));
    }
    auto done = fused_new(f, lhs, rhs, bias, residual, backend);
    if (!done) return fail(done.error());
    auto out = wrap(lhs.rows(), rhs.cols(), std::move(done->first));
    if (!out) return out;
    emit_fused_matmul_events(f, done->second, backend, lhs, rhs);
    return out;
}

// The destination's shape is tested before the bias and residual, so a wrong destination is
// reported ahead of a bad argument. The operands have to match first, since otherwise the wanted
// shape means nothing.
Status fused_into(const FusedOp& f, const Tensor& lhs, const Tensor& rhs, std::span<const float> bias,
                  const Tensor* residual, Tensor& destination, MatmulBackend backend) {
    if (lhs.cols() != rhs.rows()) return fail(TensorError::shape_mismatch(lhs.shape(), rhs.shape()));
    const Shape want{lhs.rows(), rhs.cols()};
    if (destination.shape() != want) return fail(TensorError::shape_mismatch(want, destination.shape()));
    if (auto st = check_fused_args(lhs, rhs, bias, residual, f.bias_label, f.residual_label); !st) return st;
    // The residual counts as an operand, so a destination cannot accumulate onto itself by being
    // passed as both.
    if ((residual && aliases(destination, *residual)) || aliases(destination, lhs) || aliases(destination, rhs))
        return fail(TensorError::invalid_value("matmul_out_alias"));
    AlignedVec buf = AlignedVec::alloc(lhs.rows() * rhs.cols());
    std::optional<std::size_t> bad;
    auto runtime = matmul_fused_compute(f.op, buf.span(), lhs, rhs, bias, residual, f.act, backend, bad);
    if (!runtime) return fail(runtime.error());
    if (auto st = check_output(f.output_label, buf, Note{*runtime, {}, {}, bad}); !st) return st;
    // Until here the product lives in its own buffer, so a failed kernel or output check does not
    // touch the destination.
    write_destination(destination, buf);
    emit_fused_matmul_events(f, *runtime, backend, lhs, rhs);
    return {};
}

}  // namespace

// The null residual selects the bias-only epilogue: a product row of 2 and -3 with bias 0.5 and 1
// becomes 2.5 and -2, and the activation turns that into 2.5 and 0.
Result<Tensor> matmul_bias_relu_with_backend(const Tensor& lhs, const Tensor& rhs, std::span<const float> bias,
                                             MatmulBackend backend) {
    return fused_with_backend(kBiasRelu, lhs, rhs, bias, nullptr, backend);
}

Status matmul_bias_relu_into(const Tensor& lhs, const Tensor& rhs, std::span<const float> bias, Tensor& destination,
                             MatmulBackend backend) {
    return fused_into(kBiasRelu, lhs, rhs, bias, nullptr, destination, backend);
}

// The residual has the shape of the result and is added before the activation: a product value of
// -3 with bias 1 and residual 4 gives 2, where without the residual it would be cut to 0.
Result<Tensor> matmul_bias_add_relu_with_backend(const Tensor& lhs, const Tensor& rhs, std::span<const float> bias,
                                                 const Tensor& residual, MatmulBackend backend) {
    return fused_with_backend(kBiasAddRelu, lhs, rhs, bias, &residual, backend);
}

Status matmul_bias_add_relu_into(const Tensor& lhs, const Tensor& rhs, std::span<const float> bias,
                                 const Tensor& residual, Tensor& destination, MatmulBackend backend) {
    return fused_into(kBiasAddRelu, lhs, rhs, bias, &residual, destination, backend);
}

// Calls fused_new directly and emits its own events, unlike the other tensor-returning fused
// products. A change to the shared reporting in emit_fused_matmul_events does not reach this one.
Result<Tensor> matmul_bias_gelu_with_backend(const Tensor& lhs, const Tensor& rhs, std::span<const float> bias,
                                             MatmulBackend backend) {
    auto done = fused_new(kBiasGelu, lhs, rhs, bias, nullptr, backend);
    if (!done) return fail(done.error());
    auto out = wrap(lhs.rows(), rhs.cols(), std::move(done->first));
    if (!out) return out;
    // This form reports the three dimensions as rows, inner, inner, cols.
    emit_op_event("matmul_bias_gelu", {lhs.rows(), lhs.cols(), lhs.cols(), rhs.cols()}, {lhs.rows(), rhs.cols()});
    emit_matmul_fused_metadata("matmul_bias_gelu", done->second, backend, lhs.rows(), lhs.cols(), rhs.cols(), lhs,
                               rhs);
    return out;
}

Result<Tensor> matmul_bias_add_gelu_with_backend(const Tensor& lhs, const Tensor& rhs, std::span<const float> bias,
                                                 const Tensor& residual, MatmulBackend backend) {
    return fused_with_backend(kBiasAddGelu, lhs, rhs, bias, &residual, backend);
}

// ---- transposed-left product ----------------------------------------------------------

namespace {

// Whether t is an m x n row-major tensor over an owned buffer of exactly m x n
// values that no other tensor or storage holds.
bool sole_buffer(const Tensor& t, std::size_t m, std::size_t n) {
    // The order of the tests matters: owned() is dereferenced last, after holds_sole_buffer has
    // vouched for the storage. The size must match exactly because the kernels write into the
    // whole span of a reused buffer.
    return holds_sole_buffer(t) && t.shape() == Shape{m, n} && t.layout().is_row_major() &&
           t.storage()->owned()->size() == m * n;
}

// The operands' and the factor's checks of the transposed-left product.
Status check_lhs_transpose_operands(const Tensor& lhs, const Tensor& rhs, float factor) {
    // The left operand is stored as k x m and the right as k x n, so their row counts must agree:
    // 3 x 2 and 3 x 4 give a 2 x 4 product. The factor must be finite too.
    if (lhs.rows() != rhs.rows()) return fail(TensorError::shape_mismatch(lhs.shape(), rhs.shape()));
    if (auto st = check_finite("matmul_lhs_transpose_scaled_factor", factor); !st) return fail(st.error());
    if (!lhs.layout().is_row_major()) return fail(TensorError::unsupported_layout("matmul lhs"));
    if (!rhs.layout().is_row_major()) return fail(TensorError::unsupported_layout("matmul rhs"));
    return {};
}

// Whether the backend may run the product on the GPU.
bool lhs_transpose_gpu_road(MatmulBackend backend, std::size_t m, std::size_t k, std::size_t n) {
    // An explicit Wgpu request counts even if the GPU then proves unavailable. The answer is
    // needed before the attempt, to prepare the buffer or to decline the call.
    return backend == MatmulBackend::Wgpu || (backend == MatmulBackend::Auto && gpu_step_applies(m, k, n));
}

// The CPU kernel into buf (each value plus +0 with `plus_zero`); the note
// gets its runtime and the first non-finite value it located block by block.
void lhs_transpose_cpu(std::span<float> buf, const Tensor& lhs, const Tensor& rhs, float factor, bool plus_zero,
                       float* largest, Note& note) {
    // Writes runtime and position but leaves reason and message alone, so a fallback noted by the
    // caller before this call survives into the metadata. The position is set even when nothing
    // bad was found, which spares check_output a second scan.
    std::size_t bad = kNoIndex;
    matmul_lhs_transpose_scaled_cpu(buf, lhs.data(), rhs.data(), factor, lhs.rows(), lhs.cols(), rhs.cols(), &bad,
                                    plus_zero, largest);
    note.runtime = "naive";
    note.first_non_finite = bad;
}

// The product's op and metadata events.
void emit_lhs_transpose_events(const Note& note, const Tensor& lhs, const Tensor& rhs, float factor,
                               MatmulBackend backend) {
    // The op event lists the operands as stored (k x m and k x n), while the metadata takes the
    // product's order m, k, n.
    const std::size_t k = lhs.rows(), m = lhs.cols(), n = rhs.cols();
    emit_op_event("matmul_lhs_transpose_scaled", {k, m, k, n}, {m, n});
    emit_matmul_lhs_transpose_scaled_metadata(note.runtime, backend, m, k, n, lhs, rhs, factor, note.reason,
                                              note.message);
}

// The product into spare's buffer when sole_buffer holds for it, else into a
// fresh one.
Result<Tensor> lhs_transpose_scaled(const Tensor& lhs, const Tensor& rhs, float factor, MatmulBackend backend,
                                    Tensor* spare) {
    if (auto st = check_lhs_transpose_operands(lhs, rhs, factor); !st) return fail(st.error());
    const std::size_t k = lhs.rows(), m = lhs.cols(), n = rhs.cols();
    // The CPU kernel writes every value; a GPU road gets a zeroed buffer.
    const bool gpu_road = lhs_transpose_gpu_road(backend, m, k, n);
    // A spare that fails the test is left untouched and a fresh buffer is made. With reuse the
    // kernels write straight into the spare, so an error after that point has already cost its old
    // values.
    const bool reuse = spare != nullptr && sole_buffer(*spare, m, n);
    AlignedVec fresh;
    if (!reuse) {
        auto made = product_buffer(m, n, gpu_road);
        if (!made) return fail(made.error());
        fresh = std::move(*made);
    }
    const std::span<float> buf = reuse ? spare->make_data_mut() : fresh.span();
    // A fresh buffer for a GPU road came zeroed from product_buffer; a reused one still holds old
    // values and is cleared to match.
    if (reuse && gpu_road) std::fill(buf.begin(), buf.end(), 0.0f);
    // The GPU kernel takes the stored dimensions k, m, n, whereas auto_gpu_step wants them as
    // rows, inner, cols, which is m, k, n.
    auto run_gpu = [&] { return wgpu_dense::matmul_lhs_transpose_scaled(lhs.data(), rhs.data(), k, m, n, factor); };
    Note note;
    bool done = false;
    if (backend == MatmulBackend::Auto) {
        auto gpu = auto_gpu_step("matmul_lhs_transpose_scaled", buf, m, k, n, run_gpu);
        if (!gpu) return fail(gpu.error());
        if (*gpu) {
            note.runtime = "wgpu";
            done = true;
        }
    } else if (backend == MatmulBackend::Wgpu) {
        auto gpu = gpu_attempt(run_gpu);
        if (gpu) {
            copy_values(buf, *gpu);
            note.runtime = "wgpu";
            done = true;
        } else {
            TensorError err = TensorError::backend_failure("wgpu", std::move(gpu.error()));
            if (strict_gpu_flag() || !is_gpu_unavailable_error(err)) return fail(std::move(err));
            note.reason = std::string(kRuntimeUnavailable);
            note.message = err.message();
        }
    }
    // Runs when Auto found no working GPU step, when an explicit GPU request fell back, and for
    // the Dense, CpuSimd and Naive requests, which share this one kernel and all report naive as
    // their runtime.
    if (!done) lhs_transpose_cpu(buf, lhs, rhs, factor, false, nullptr, note);
    if (auto st = check_output("matmul_lhs_transpose_scaled_output", buf, note); !st) return fail(st.error());
    // sole_buffer has already confirmed the spare's shape, layout and size, so it is moved out as
    // it is. The caller's tensor is then moved from and must be assigned again before use.
    Result<Tensor> out = reuse ? Result<Tensor>(std::move(*spare)) : wrap(m, n, std::move(fresh));
    if (!out) return out;
    emit_lhs_transpose_events(note, lhs, rhs, factor, backend);
    return out;
}

}  // namespace

// Computes factor * transpose(lhs) * rhs. With lhs the column 1, 2, rhs the column 3, 4 and factor
// 0.5, the single result is 0.5 * (3 + 8) = 5.5.
Result<Tensor> matmul_lhs_transpose_scaled(const Tensor& lhs, const Tensor& rhs, float factor, MatmulBackend backend) {
    return lhs_transpose_scaled(lhs, rhs, factor, backend, nullptr);
}

// Gives the same values as matmul_lhs_transpose_scaled but may consume spare for the result, so
// the caller cannot count on its contents afterwards, whether the call succeeds or fails.
Result<Tensor> matmul_lhs_transpose_scaled_reusing(const Tensor& lhs, const Tensor& rhs, float factor,
                                                   MatmulBackend backend, Tensor& spare) {
    return lhs_transpose_scaled(lhs, rhs, factor, backend, &spare);
}

// Returns false, with nothing written and no event emitted, when the backend may use the GPU; the
// caller then has to get the product another way. True means the target holds the result. The
// kernel writes (+0) + value without reading the target, which matches adding into zeros: a value
// of -0 becomes +0.
Result<bool> matmul_lhs_transpose_scaled_into_zeros(const Tensor& lhs, const Tensor& rhs, float factor,
                                                    MatmulBackend backend, std::span<float> target, float* largest) {
    if (auto st = check_lhs_transpose_operands(lhs, rhs, factor); !st) return fail(st.error());
    const std::size_t k = lhs.rows(), m = lhs.cols(), n = rhs.cols();
    if (target.size() != m * n) return fail(TensorError::data_length(m * n, target.size()));
    // Only the CPU kernel writes (+0) + value in its own pass.
    if (lhs_transpose_gpu_road(backend, m, k, n)) return false;
    Note note;
    lhs_transpose_cpu(target, lhs, rhs, factor, true, largest, note);
    // The kernel has written into the target by now, so this error, unlike the ones above, leaves
    // it changed.
    if (auto st = check_output("matmul_lhs_transpose_scaled_output", target, note); !st) return fail(st.error());
    emit_lhs_transpose_events(note, lhs, rhs, factor, backend);
    return true;
}

}  // namespace qn::tensor
