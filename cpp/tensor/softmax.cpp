/*
 * Turns each row of a tensor into softmax probabilities, a 0/1 mask of the first maximum, or a
 * blend of both, on the CPU or through WGPU. The plain softmax picks its own route, while the
 * operations that need a mask go through one engine, which hands back a HardmaxOutcome with the
 * buffers, the backend label, a mode string and a work count. A fusion step then moves those
 * buffers into row-major tensors. Input is checked for non-finite values before results are
 * returned, GPU output is checked again, and the event and metadata calls come last, so a failed
 * operation reports neither.
 */
#include "tensor/softmax.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "tensor/kernels/cpu_pool.h"
#include "tensor/gpu/wgpu_dense.h"
#include "tensor/gpu/gpu_route.h"
#include "tensor/observe.h"
#include "tensor/kernels/row_kernels.h"

namespace qn::tensor {
namespace {

// The comparison in run_hardmax is strict: 64x64 = 4096 values stay on the CPU under Auto, while
// 64x65 = 4160 may go to the GPU. Plain row softmax does not consult this limit.
constexpr std::size_t kHardmaxAutoCpuMaxValues = 4096;
// Rows and values must both reach their minimum before hardmax_cpu uses the pool: 32x512 = 16384
// qualifies, but 16x4096 does not, although it holds more values.
constexpr std::size_t kParallelMinRows = 32;
constexpr std::size_t kParallelMinValues = 16384;

// A shape whose product overflows reports SIZE_MAX, so it compares as larger than any threshold
// instead of wrapping to a small count.
std::size_t volume_or_max(std::size_t rows, std::size_t cols) {
  std::size_t n = 0;
  if (!checked_volume(rows, cols, &n)) return SIZE_MAX;
  return n;
}

Status check_input(const char* label, const Tensor& input) {
  return check_finite(label, input.data());
}

void emit_row_family_metadata(std::string_view op, std::string_view backend,
                              TensorBackend requested, std::uint64_t rows, std::uint64_t cols,
                              const Tensor& input, const char* fallback_reason) {
  // "backend" is what ran and "requested_backend" what the caller asked for; they differ for Auto
  // requests and after a fallback.
  emit_op_metadata(op, [&] {
    MetaValue data = MetaValue::object();
    data.put_str("backend", backend);
    data.put_uint("cols", cols);
    // A null reason means that no fallback was recorded; the key is still written, as an explicit
    // null, so the set of keys stays the same in both cases.
    if (fallback_reason)
      data.put("fallback", op_fallback_attribute("cpu", fallback_reason));
    else
      data.put_null("fallback");
    data.put_str("layout", layout_name(input.layout()));
    data.put_str("requested_backend", tensor_backend_label(requested));
    data.put_uint("rows", rows);
    return data;
  });
}

// Compares the text, not the pointer. The literal must match the label set by hardmax_gpu and
// row_softmax_with_backend: with a differing label a GPU result would skip its output check and be
// reported through the CPU metadata path.
bool is_gpu_backend(const char* backend) { return std::strcmp(backend, "wgpu_dense") == 0; }

HardmaxOutcome cpu_outcome(const HardmaxRequest& request) {
  HardmaxCpuPass pass = hardmax_cpu(request.values, request.rows, request.cols,
                                    request.hardmax_only);
  HardmaxOutcome out;
  out.mask = std::move(pass.mask);
  out.softmax = std::move(pass.softmax);
  out.backend = "cpu";
  // The mode is more than a label: fuse_softmax_hardmax_vellix searches it for "par" to choose a
  // weight, so renaming these strings can change numeric results.
  if (request.hardmax_only)
    out.mode = pass.parallel ? "hardmax|par" : "hardmax";
  else
    out.mode = pass.parallel ? "softmax|hardmax|par" : "softmax|hardmax";
  out.work = pass.work;
  return out;
}

// The engine's outcome for one of the three hardmax operations.
Result<HardmaxOutcome> hardmax_for(const Tensor& input, TensorBackend backend, bool hardmax_only) {
  // An explicit Wgpu request goes through the wrapper that may retry on the CPU; Cpu and Auto
  // requests go straight to run_hardmax.
  if (backend == TensorBackend::Wgpu)
    return hardmax_gpu_with_fallback(input, input.rows(), input.cols(), hardmax_only);
  HardmaxRequest request{input.layout(), input.data(), input.rows(), input.cols(), hardmax_only,
                         backend};
  return run_hardmax(request);
}

}  // namespace

// ---- CPU building blocks ----------------------------------------------------

AlignedVec row_softmax_cpu(std::span<const float> values, std::size_t rows, std::size_t cols) {
  // The product is not checked for overflow here; the caller must pass a shape that fits and at
  // least rows * cols values.
  const std::size_t n = rows * cols;
  AlignedVec out = AlignedVec::alloc(n);
  // The kernel's verdict on non-finite input is dropped, so callers that may hold NaN or infinity
  // must check the values themselves.
  detail::row_softmax_rows(values.data(), out.data(), rows, cols);
  return out;
}

// Single-row form of the fused kernel; prob and mask must each hold at least row.size() values.
// Both are cleared first because the kernel expects zero-filled outputs and leaves a row at zero
// when its sum is not positive and finite. Returns the work count, cols - 1, so a row of 5 values
// gives 4.
std::uint64_t softmax_hardmax_row(std::span<const float> row, std::span<float> prob,
                                  std::span<float> mask) {
  const std::size_t cols = row.size();
  std::fill(prob.begin(), prob.end(), 0.0f);
  std::fill(mask.begin(), mask.end(), 0.0f);
  // Without this return, cols - 1 would wrap around to a huge unsigned count.
  if (cols == 0) return 0;
  detail::softmax_hardmax_rows(row.data(), prob.data(), mask.data(), 0, 1, cols);
  return cols - 1;
}

// Runs the mask kernel or the fused kernel over all rows, serially or in chunks on the pool. The
// softmax buffer stays unset in mask-only mode, which the fusion functions later treat as an
// error. Buffers start zeroed because the kernels require it.
HardmaxCpuPass hardmax_cpu(std::span<const float> values, std::size_t rows, std::size_t cols,
                           bool hardmax_only) {
  HardmaxCpuPass pass;
  const std::size_t n = rows * cols;
  pass.mask = AlignedVec::zeroed(n);
  if (!hardmax_only) pass.softmax = AlignedVec::zeroed(n);
  // Has to come before cols - 1 is computed, since a shape with zero columns would make that wrap.
  // An empty shape reports zero work and no parallel run.
  if (n == 0) return pass;

  const float* in = values.data();
  float* mask = pass.mask.data();
  float* prob = hardmax_only ? nullptr : pass.softmax->data();
  const std::uint64_t row_work = cols - 1;
  // The kernels take pointers to row 0 plus a row range, so the pointers are not advanced per
  // chunk, and chunks with disjoint ranges write disjoint parts of the outputs.
  auto run_rows = [&](std::size_t begin, std::size_t end) {
    if (hardmax_only)
      detail::hardmax_mask_rows(in, mask, begin, end, cols);
    else
      detail::softmax_hardmax_rows(in, prob, mask, begin, end, cols);
  };

  // The pool's own thread count decides, not the process's CPU set: the pool
  // runs that many participants also on fewer cores, and the mode (which
  // weighs the vellix enrichment) must not change with the cores a process
  // was given.
  pass.parallel = rows >= kParallelMinRows && n >= kParallelMinValues && pool_thread_count() >= 2;
  // The serial total equals what the chunks add up to, so the work count does not depend on the
  // split: 64 rows of 256 values give 64 * 255 = 16320 either way.
  if (!pass.parallel) {
    run_rows(0, rows);
    pass.work = static_cast<std::uint64_t>(rows) * row_work;
    return pass;
  }
  // Relaxed additions are enough because only the sum matters. Reading it afterwards, like
  // returning the buffers, relies on for_each_chunk coming back only once every chunk has
  // finished.
  std::atomic<std::uint64_t> work{0};
  for_each_chunk(rows, cols, 0, [&](std::size_t begin, std::size_t end) {
    run_rows(begin, end);
    work.fetch_add(static_cast<std::uint64_t>(end - begin) * row_work, std::memory_order_relaxed);
  });
  pass.work = work.load();
  return pass;
}

// ---- the hardmax engine -----------------------------------------------------

Result<HardmaxOutcome> hardmax_gpu(const HardmaxRequest& request) {
  // Checks for a context before checking the shape, so each case gets its own message. These
  // errors reach is_gpu_unavailable_error in hardmax_gpu_with_fallback, so changing them can
  // change whether the CPU is tried.
  if (!gpu_context_available())
    return fail(TensorError::backend_failure("wgpu", "WGPU backend not available"));
  if (!detail::gpu_supports_row_softmax(request.rows, request.cols))
    return fail(TensorError::backend_failure(
        "wgpu",
        fmt::format("hardmax fusion is not supported for shape {}x{}", request.rows, request.cols)));
  HardmaxOutcome out;
  out.backend = "wgpu_dense";
  // Counts every value, whereas the CPU counts cols - 1 per row: a 4x8 input gives 32 here and 28
  // there. The vellix fusion divides this count by rows * cols, so the difference shows in its
  // statistics.
  out.work = static_cast<std::uint64_t>(request.rows) * request.cols;
  if (request.hardmax_only) {
    auto gpu = detail::gpu_attempt([&] {
      return wgpu_dense::row_hardmax(request.values, request.rows, request.cols, request.layout);
    });
    if (!gpu) return fail(TensorError::backend_failure("wgpu", gpu.error().message));
    out.mask = AlignedVec::from_vec(std::move(*gpu));
    out.mode = "wgpu::hardmax";
  } else {
    auto gpu = detail::gpu_attempt([&] {
      return wgpu_dense::row_softmax_hardmax(request.values, request.rows, request.cols,
                                             request.layout);
    });
    if (!gpu) return fail(TensorError::backend_failure("wgpu", gpu.error().message));
    out.softmax = AlignedVec::from_vec(std::move(gpu->softmax));
    out.mask = AlignedVec::from_vec(std::move(gpu->mask));
    // The "wgpu" prefix is what the vellix fusion looks for when it picks the GPU weight.
    out.mode = "wgpu::softmax_hardmax";
  }
  return out;
}

Result<HardmaxOutcome> run_hardmax(const HardmaxRequest& request) {
  switch (request.backend) {
    case TensorBackend::Wgpu:
      return hardmax_gpu(request);
    case TensorBackend::Cpu:
      return cpu_outcome(request);
    case TensorBackend::Auto:
      break;
  }
  // The size test runs first, so small inputs settle on the CPU without asking about the GPU
  // route.
  if (volume_or_max(request.rows, request.cols) > kHardmaxAutoCpuMaxValues &&
      detail::gpu_auto_route_open() &&
      detail::gpu_supports_row_softmax(request.rows, request.cols))
    return hardmax_gpu(request);
  return cpu_outcome(request);
}

// Tries the GPU, then repeats the same request on the CPU, but only when strict mode is off and
// the error means that the GPU is unavailable. Other GPU errors are returned unchanged, so they
// are not hidden behind a CPU result.
Result<HardmaxOutcome> hardmax_gpu_with_fallback(const Tensor& input, std::size_t rows,
                                                 std::size_t cols, bool hardmax_only) {
  HardmaxRequest request{input.layout(), input.data(), rows, cols, hardmax_only,
                         TensorBackend::Wgpu};
  auto outcome = run_hardmax(request);
  if (outcome) return outcome;
  if (strict_gpu_flag() || !is_gpu_unavailable_error(outcome.error())) return outcome;
  request.backend = TensorBackend::Cpu;
  auto cpu = run_hardmax(request);
  // Set only on a successful retry; the operations pass it on to the metadata as the fallback
  // reason.
  if (cpu) cpu->fallback_reason = "runtime_unavailable";
  return cpu;
}

// Takes the outcome by value and moves its buffers into the tensors. The outcome must come from a
// run with hardmax_only false; otherwise it has no softmax payload and the call fails.
Result<std::pair<Tensor, Tensor>> fuse_softmax_hardmax(std::size_t rows, std::size_t cols,
                                                       HardmaxOutcome outcome) {
  if (!outcome.softmax)
    return fail(TensorError::backend_failure("hardmax", "fusion result missing softmax payload"));
  auto prob = Tensor::from_aligned(rows, cols, std::move(*outcome.softmax), Layout::row_major());
  if (!prob) return fail(prob.error());
  auto mask = Tensor::from_aligned(rows, cols, std::move(outcome.mask), Layout::row_major());
  if (!mask) return fail(mask.error());
  return std::pair<Tensor, Tensor>(std::move(*prob), std::move(*mask));
}

// Blends probabilities and mask per row and scales the result by a factor grown from the row's
// entropy and mask sum. For p = {0.5, 0.5} and q = {1, 0}: entropy is 0.6931, hardmass 1, g about
// 2.3112, h about 0.01639, and the values come out near 0.7023 and 0.3141. The consensus holds the
// row averages of h, entropy, hardmass and coherence.
VellixBlend vellix_consensus(std::span<const float> probabilities, std::span<const float> mask,
                             std::size_t rows, std::size_t cols) {
  VellixBlend out;
  const std::size_t n = rows * cols;
  // Also protects the later divisions by cols and by rows, neither of which can be zero past this
  // point.
  if (n == 0) return out;
  out.values = AlignedVec::alloc(n);
  double sum_enrichment = 0.0, sum_entropy = 0.0, sum_hardmass = 0.0, sum_coherence = 0.0;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* p = probabilities.data() + r * cols;
    const float* q = mask.data() + r * cols;
    double entropy = 0.0;
    double hardmass = 0.0;
    for (std::size_t j = 0; j < cols; ++j) {
      const double pj = p[j];
      // Negative and non-finite probabilities count as 0. The test on the next line then skips
      // them, because 0 * log(0) would be NaN and spoil the whole row's entropy.
      const double a = std::isfinite(pj) ? std::max(pj, 0.0) : 0.0;
      if (a > 0.0) entropy -= a * std::log(a);
      const double qj = q[j];
      hardmass += std::isfinite(qj) ? std::max(qj, 0.0) : 0.0;
    }
    double g = hardmass * 1.618033988749895 + entropy;
    if (!std::isfinite(g)) g = 0.0;
    double h = g > 2.220446049250313e-16 ? g * 0.007089708718234263 : 0.0;
    h = std::isfinite(h) ? std::max(h, 0.0) : 0.0;
    // For a mask with a single 1 this is 1 / cols, so the term shrinks as rows get wider.
    const double r_h = std::clamp(hardmass / static_cast<double>(cols), 0.0, 1.0);
    // A probability rounded slightly above 1 can make the entropy a little negative; the clamp
    // turns that into 0.
    const double r_e = std::clamp(entropy / (entropy + 1.0), 0.0, 1.0);
    // Each of the three terms is at most 1 and none is negative, so their mean stays within 0 to
    // 1. In the two-column example it is (0.4094 + 0.5 + 0.0161) / 3, about 0.3085.
    const double coherence = ((r_e + r_h) + std::min(1.0, h / (h + 1.0))) / 3.0;
    // Capped at the largest finite float before narrowing, so that the cast cannot produce
    // infinity.
    const float s = static_cast<float>(std::min(h + 1.0, 3.4028234663852886e38));
    float* v = out.values.data() + r * cols;
    for (std::size_t j = 0; j < cols; ++j) {
      const float qj = q[j];
      const float pj = p[j];
      // The two weights add up to 1, so a position where mask and probability are both 1 gives
      // about 1 before scaling. Negative or non-finite inputs contribute 0.
      const float t = (std::isfinite(qj) ? (qj > 0.0f ? qj : 0.0f) * 0.381966f : 0.0f) +
                      (std::isfinite(pj) ? (pj > 0.0f ? pj : 0.0f) * 0.618034f : 0.0f);
      const float value = t * s;
      v[j] = std::isfinite(value) ? (value > 0.0f ? value : 0.0f) : 0.0f;
    }
    sum_enrichment += h;
    sum_entropy += entropy;
    sum_hardmass += hardmass;
    sum_coherence += coherence;
  }
  const double rd = static_cast<double>(rows);
  out.consensus.average_enrichment = sum_enrichment / rd;
  out.consensus.mean_entropy = sum_entropy / rd;
  out.consensus.mean_hardmass = sum_hardmass / rd;
  out.consensus.vellix_coherence = sum_coherence / rd;
  return out;
}

Result<VellixSoftmaxHardmax> fuse_softmax_hardmax_vellix(std::size_t rows, std::size_t cols,
                                                         HardmaxOutcome outcome) {
  if (!outcome.softmax)
    return fail(TensorError::backend_failure("hardmax", "fusion result missing softmax payload"));
  // Must run before the softmax and mask buffers are moved into tensors below, because it reads
  // both through spans.
  VellixBlend blend = vellix_consensus(outcome.softmax->span(), outcome.mask.span(), rows, cols);
  // An empty shape would divide by zero here, so it keeps the default consensus.
  if (rows != 0 && cols != 0) {
    const double n = static_cast<double>(rows) * static_cast<double>(cols);
    const double h = static_cast<double>(outcome.work) / n;
    // The weight depends on how the outcome was computed, so the same input can report a different
    // average enrichment on another route. A parallel 64x256 run has h = 16320 / 16384, about
    // 0.996, and a factor of about 1.179; a GPU run has h = 1 and a factor of 1.25.
    const double w = std::strstr(outcome.mode, "wgpu")  ? 0.25
                     : std::strstr(outcome.mode, "par") ? 0.18
                                                        : 0.1;
    // Capping h at 1 before averaging keeps the coherence within 0 to 1. Only the summary figures
    // change here; the blended values keep their per-row scale.
    blend.consensus.vellix_coherence = (blend.consensus.vellix_coherence + std::min(1.0, h)) * 0.5;
    blend.consensus.average_enrichment *= w * h + 1.0;
  }
  auto prob = Tensor::from_aligned(rows, cols, std::move(*outcome.softmax), Layout::row_major());
  if (!prob) return fail(prob.error());
  auto mask = Tensor::from_aligned(rows, cols, std::move(outcome.mask), Layout::row_major());
  if (!mask) return fail(mask.error());
  auto vellix = Tensor::from_aligned(rows, cols, std::move(blend.values), Layout::row_major());
  if (!vellix) return fail(vellix.error());
  return VellixSoftmaxHardmax{std::move(*prob), std::move(*mask), std::move(*vellix),
                              blend.consensus};
}

// ---- operations ---------------------------------------------------------------

Result<Tensor> row_softmax_with_backend(const Tensor& input, TensorBackend backend) {
  const std::size_t rows = input.rows();
  const std::size_t cols = input.cols();
  const auto values = input.data();
  // Auto needs an open route and a supported shape but, unlike the hardmax engine, applies no
  // minimum size. An explicit Wgpu request is attempted without either test.
  const bool try_gpu = backend == TensorBackend::Wgpu ||
                       (backend == TensorBackend::Auto && detail::gpu_auto_route_open() &&
                        detail::gpu_supports_row_softmax(rows, cols));
  // The CPU kernel detects non-finite inputs while it scans for the row
  // maxima; the explicit scan then reports the first one. The GPU gets only
  // checked inputs.
  if (try_gpu)
    if (auto ok = check_input("row_softmax_input", input); !ok) return fail(ok.error());
  // Describes the CPU route until a GPU result has actually arrived, so a failed attempt needs no
  // reset.
  const char* label = "cpu";
  const char* reason = nullptr;
  std::optional<AlignedVec> out;
  if (try_gpu) {
    auto gpu = detail::gpu_attempt(
        [&] { return wgpu_dense::row_softmax(values, rows, cols, input.layout()); });
    if (gpu) {
      out = AlignedVec::from_vec(std::move(*gpu));
      label = "wgpu_dense";
    } else if (backend == TensorBackend::Wgpu) {
      // An explicit request falls back only for an unavailable GPU outside strict mode, and
      // records why. Under Auto, any GPU error leads to the CPU outside strict mode, with no
      // reason recorded, so the metadata then shows a null fallback.
      if (strict_gpu_flag() || !is_gpu_unavailable_message(gpu.error().message))
        return fail(TensorError::backend_failure("wgpu", std::move(gpu.error().message)));
      reason = "runtime_unavailable";
    } else if (strict_gpu_flag()) {
      return fail(strict_fallback_error("row_softmax", std::move(gpu.error().message)));
    }
  }
  // Still empty when the GPU was not tried or its failure was tolerated; both cases share this CPU
  // path.
  if (!out) {
    out = AlignedVec::alloc(rows * cols);
    if (!detail::row_softmax_rows(values.data(), out->data(), rows, cols))
      if (auto ok = check_input("row_softmax_input", input); !ok) return fail(ok.error());
  }

  auto result = Tensor::from_aligned(rows, cols, std::move(*out), Layout::row_major());
  if (!result) return result;
  // CPU probabilities of finite inputs lie in [0, 1] (the row sum is at least
  // 1), so only a GPU result can fail the output check.
  if (is_gpu_backend(label))
    if (auto ok = check_finite("row_softmax_output", result->data()); !ok) return fail(ok.error());
  emit_op_event("row_softmax", {rows, cols}, {rows, cols});
  // Metadata is emitted here for CPU results only, including those that followed a GPU fallback.
  if (!is_gpu_backend(label))
    emit_row_softmax_metadata("row_softmax", label, backend, rows, cols, input, reason);
  return result;
}

Result<Tensor> row_hardmax_with_backend(const Tensor& input, TensorBackend backend) {
  // Checked up front on every route, since the hardmax kernels return no verdict on non-finite
  // input as the softmax kernel does.
  if (auto ok = check_input("row_hardmax_input", input); !ok) return fail(ok.error());
  const std::size_t rows = input.rows();
  const std::size_t cols = input.cols();
  auto outcome = hardmax_for(input, backend, /*hardmax_only=*/true);
  if (!outcome) return fail(outcome.error());
  // Backend labels and fallback reasons are string literals, so these pointers stay valid whatever
  // happens to the outcome.
  const char* label = outcome->backend;
  const char* reason = outcome->fallback_reason;
  auto mask = Tensor::from_aligned(rows, cols, std::move(outcome->mask), Layout::row_major());
  if (!mask) return mask;
  // The CPU masks hold only 0 and 1; only a GPU result can fail the check.
  if (is_gpu_backend(label))
    if (auto ok = check_finite("row_hardmax_output", mask->data()); !ok) return fail(ok.error());
  emit_op_event("row_hardmax", {rows, cols}, {rows, cols});
  if (!is_gpu_backend(label))
    emit_row_hardmax_metadata("row_hardmax", label, backend, rows, cols, input, reason);
  return mask;
}

Result<std::pair<Tensor, Tensor>> row_softmax_hardmax_with_backend(const Tensor& input,
                                                                   TensorBackend backend) {
  if (auto ok = check_input("row_softmax_hardmax_input", input); !ok) return fail(ok.error());
  const std::size_t rows = input.rows();
  const std::size_t cols = input.cols();
  auto outcome = hardmax_for(input, backend, /*hardmax_only=*/false);
  if (!outcome) return fail(outcome.error());
  // Read before the outcome is moved into the fusion call, which takes it over together with its
  // buffers.
  const char* label = outcome->backend;
  const char* reason = outcome->fallback_reason;
  auto pair = fuse_softmax_hardmax(rows, cols, std::move(*outcome));
  if (!pair) return pair;
  // Each half is checked under its own label, so the error tells whether the softmax or the mask
  // was at fault.
  if (is_gpu_backend(label)) {  // CPU outputs are finite by construction
    if (auto ok = check_finite("row_softmax_hardmax_softmax", pair->first.data()); !ok)
      return fail(ok.error());
    if (auto ok = check_finite("row_softmax_hardmax_hardmax", pair->second.data()); !ok)
      return fail(ok.error());
  }
  emit_op_event("row_softmax_hardmax", {rows, cols}, {rows, cols});
  if (!is_gpu_backend(label))
    emit_row_softmax_hardmax_metadata("row_softmax_hardmax", label, backend, rows, cols, input,
                                      reason);
  return pair;
}

Result<VellixSoftmaxHardmax> row_softmax_hardmax_vellix_with_backend(const Tensor& input,
                                                                     TensorBackend backend) {
  if (auto ok = check_input("row_softmax_hardmax_vellix_input", input); !ok)
    return fail(ok.error());
  const std::size_t rows = input.rows();
  const std::size_t cols = input.cols();
  auto outcome = hardmax_for(input, backend, /*hardmax_only=*/false);
  if (!outcome) return fail(outcome.error());
  const char* label = outcome->backend;
  const char* reason = outcome->fallback_reason;
  // The outcome's work count and mode must still be intact here, because the fusion derives its
  // adjustment of the consensus from them.
  auto fused = fuse_softmax_hardmax_vellix(rows, cols, std::move(*outcome));
  if (!fused) return fused;
  // CPU probabilities and masks are finite by construction; the vellix blend
  // maps every non-finite value to 0, so its check cannot fail either.
  if (is_gpu_backend(label)) {
    if (auto ok = check_finite("row_softmax_hardmax_vellix_softmax", fused->softmax.data()); !ok)
      return fail(ok.error());
    if (auto ok = check_finite("row_softmax_hardmax_vellix_hardmax", fused->hardmax.data()); !ok)
      return fail(ok.error());
  }
  emit_op_event("row_softmax_hardmax_vellix", {rows, cols}, {rows, cols});
  if (!is_gpu_backend(label))
    emit_row_softmax_hardmax_vellix_metadata("row_softmax_hardmax_vellix", label, backend, rows,
                                             cols, input, reason);
  return fused;
}

// ---- metadata emitters ------------------------------------------------------

void emit_row_softmax_metadata(std::string_view op, std::string_view backend,
                               TensorBackend requested, std::uint64_t rows, std::uint64_t cols,
                               const Tensor& input, const char* fallback_reason) {
  // The four public emitters share one attribute set and differ only in the op name their callers
  // pass, so a field added to emit_row_family_metadata appears for all of them.
  emit_row_family_metadata(op, backend, requested, rows, cols, input, fallback_reason);
}

void emit_row_hardmax_metadata(std::string_view op, std::string_view backend,
                               TensorBackend requested, std::uint64_t rows, std::uint64_t cols,
                               const Tensor& input, const char* fallback_reason) {
  emit_row_family_metadata(op, backend, requested, rows, cols, input, fallback_reason);
}

void emit_row_softmax_hardmax_metadata(std::string_view op, std::string_view backend,
                                       TensorBackend requested, std::uint64_t rows,
                                       std::uint64_t cols, const Tensor& input,
                                       const char* fallback_reason) {
  emit_row_family_metadata(op, backend, requested, rows, cols, input, fallback_reason);
}

void emit_row_softmax_hardmax_vellix_metadata(std::string_view op, std::string_view backend,
                                              TensorBackend requested, std::uint64_t rows,
                                              std::uint64_t cols, const Tensor& input,
                                              const char* fallback_reason) {
  emit_row_family_metadata(op, backend, requested, rows, cols, input, fallback_reason);
}

}  // namespace qn::tensor
