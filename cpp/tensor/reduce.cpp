#include "tensor/reduce.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "tensor/kernels/cpu_pool.h"
#include "tensor/elementwise.h"
#include "tensor/kernels/elementwise_kernels.h"
#include "tensor/kernels/row_sums.h"
#include "tensor/gpu/wgpu_dense.h"
#include "tensor/layout_ops.h"
#include "tensor/observe.h"

namespace qn::tensor {

namespace {

using detail::k_accumulate_rows;
using detail::k_plain_accumulate_row;

// Values below which a row reduction stays on the calling thread.
constexpr std::size_t kParallelValues = std::size_t{1} << 18;

// Columns a part of a pooled column sum holds at least (eight cache lines of
// each row): parts of 32 columns were slower on long columns, their reads of
// each row too short to keep the memory busy. Part widths are whole vectors
// of 16 values.
constexpr std::size_t kColumnPartMin = 128;
constexpr std::size_t kColumnPartStep = 16;

// acc[c0, c0 + width) += each row's values there, rows in order; the bad
// bits of the values read.
std::uint32_t accumulate_columns(float* acc, const float* p, std::size_t rows, std::size_t cols, std::size_t c0,
                                 std::size_t width) {
  return k_accumulate_rows(acc + c0, p + c0, cols, rows, width);
}

// Column sums with the checks in order: at each (r, j) the value must be
// finite (input label), then the new accumulator (accumulator label).
Result<std::vector<float>> checked_column_sums(const float* p, std::size_t rows, std::size_t cols,
                                               const char* input_label, const char* acc_label) {
  std::vector<float> acc(cols, 0.0f);
  // Each column is summed over the rows in order, so parts of columns can go
  // to different threads and the sums keep their bits. One thread streams the
  // rows whole; a large matrix goes to the pool in parts of at least
  // kColumnPartMin columns, one per thread, each reading its stretch of every
  // row (one core sums 4096 x 4096 in 5.8 ms, limited by what it can have in
  // flight from memory; 15 threads of an Ice Lake-SP Xeon in 1.1 ms, 4096 x
  // 1024 in 0.35 against 0.70 ms, 1024 x 1024 in 70 against 120 us).
  std::uint32_t bad_input = 0;
  const std::size_t threads = rows * cols < kParallelValues || in_pool_chunk() ? 1 : pool_thread_count();
  const std::size_t per_thread = (cols + threads - 1) / threads;
  const std::size_t width =
      std::max(kColumnPartMin, (per_thread + kColumnPartStep - 1) / kColumnPartStep * kColumnPartStep);
  if (threads > 1 && cols >= 2 * kColumnPartMin) {
    std::atomic<std::uint32_t> bad_parts{0};
    for_each_chunk((cols + width - 1) / width, rows * width, 0, [&](std::size_t b0, std::size_t b1) {
      for (std::size_t part = b0; part < b1; ++part) {
        const std::size_t c0 = part * width;
        const std::uint32_t bad = accumulate_columns(acc.data(), p, rows, cols, c0, std::min(width, cols - c0));
        if (bad != 0) bad_parts.fetch_or(bad, std::memory_order_relaxed);
      }
    });
    bad_input = bad_parts.load(std::memory_order_relaxed);
  } else {
    bad_input = accumulate_columns(acc.data(), p, rows, cols, 0, cols);
  }
  // With finite inputs a non-finite accumulator stays non-finite, so finite
  // final sums mean no check failed on the way.
  if (bad_input == 0 && !first_non_finite_index(acc)) return acc;
  // Replay in order to find the first failing check.
  std::fill(acc.begin(), acc.end(), 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* x = p + r * cols;
    for (std::size_t j = 0; j < cols; ++j) {
      if (!std::isfinite(x[j])) return fail(TensorError::non_finite_value(input_label, x[j]));
      acc[j] += x[j];
      if (!std::isfinite(acc[j])) return fail(TensorError::non_finite_value(acc_label, acc[j]));
    }
  }
  return acc;
}

std::vector<float> plain_column_sums(const Tensor& self) {
  const Tensor a = detail::row_major_view(self);
  const std::size_t rows = a.rows(), cols = a.cols();
  std::vector<float> acc(cols, 0.0f);
  const float* p = a.data().data();
  for (std::size_t r = 0; r < rows; ++r) k_plain_accumulate_row(acc.data(), p + r * cols, cols);
  return acc;
}

// Values a part of a parallel row sum takes at most: the kernel's sixteen
// staggered streams start and end over 32 steps of sixteen values, which
// 64 K values (256 steps) keep a small share of.
constexpr std::size_t kRowSumPartValues = std::size_t{1} << 16;
// Parts of that size a thread must get at least, else the parts are single
// blocks of rows: the job lasts as long as its busiest thread, and 1024 x
// 1024 in parts of 64 rows gave 15 threads 16 parts, two to one thread
// (16-17 against 12 us in parts of 16 rows). Parts in between (two to three
// blocks, staggered streams with short rows) ran slower than either.
constexpr std::size_t kRowSumPartsPerThread = 4;

// The left-to-right sum of x[0, n) from +0.0, ended at the first NaN the
// running sum takes: each addition then has at most one NaN operand, which
// it passes on whichever way round the compiler writes it.
float sum_to_first_nan(const float* x, std::size_t n) {
  float acc = 0.0f;
  for (std::size_t j = 0; j < n && !std::isnan(acc); ++j) acc = acc + x[j];
  return acc;
}

// A NaN row sum is the first NaN of the row's running sum. An addition of two
// NaNs passes on one of them, and which one depends on the form of the
// kernel's loop (one row alone or several interleaved, the vector level), so
// with two NaNs in a row the sign and payload of the sum changed with the
// thread count; rows whose sum is NaN are summed again by sum_to_first_nan.
void settle_nan_row_sums(const float* p, std::size_t rows, std::size_t cols, float* out) {
  for (std::size_t r = 0; r < rows; ++r)
    if (std::isnan(out[r])) out[r] = sum_to_first_nan(p + r * cols, cols);
}

// Row sums, each row left to right from +0.0, with the vector kernel;
// runs of whole blocks of rows go to the pool once the work is large. The
// split only decides which rows a thread sums, never the order within a
// row. Each part is told the size of the whole job: a matrix larger than
// the last-level cache comes from memory also when every part alone would
// fit, and the parts then read ahead.
void row_sums_into(const float* p, std::size_t rows, std::size_t cols, float* out) {
  if (rows == 0 || cols == 0) return;
  const std::size_t blocks = (rows + detail::kRowSumBlock - 1) / detail::kRowSumBlock;
  const std::size_t threads = pool_thread_count();
  if (blocks < threads) {
    // Fewer blocks than threads (a few long rows): each thread an equal run
    // of rows, whose sums the kernel interleaves.
    for_each_run(rows, cols, kParallelValues, [&](std::size_t r0, std::size_t r1) {
      detail::row_sums(p + r0 * cols, cols, r1 - r0, cols, out + r0, rows * cols);
    });
    return;
  }
  // Divided in two steps: block x cols overflows for a huge column count.
  const std::size_t widest = std::max<std::size_t>(1, kRowSumPartValues / detail::kRowSumBlock / cols);
  const bool wide_parts = blocks >= kRowSumPartsPerThread * threads * widest;
  const std::size_t unit = detail::kRowSumBlock * (wide_parts ? widest : 1);
  const std::size_t items = (rows + unit - 1) / unit;
  for_each_chunk(items, unit * cols, kParallelValues, [&](std::size_t i0, std::size_t i1) {
    const std::size_t r0 = i0 * unit, r1 = std::min(rows, i1 * unit);
    detail::row_sums(p + r0 * cols, cols, r1 - r0, cols, out + r0, rows * cols);
  });
}

std::vector<float> plain_row_sums(const Tensor& self) {
  const Tensor a = detail::row_major_view(self);
  std::vector<float> out(a.rows(), 0.0f);
  row_sums_into(a.data().data(), a.rows(), a.cols(), out.data());
  // The only row sums returned with NaN in them (the checked ones fail).
  settle_nan_row_sums(a.data().data(), a.rows(), a.cols(), out.data());
  return out;
}

OpMetaFacts reduction_facts(std::string_view backend, std::string_view requested,
                            std::string_view kernel, std::string_view kind, const Tensor& input,
                            std::size_t out_rows, std::size_t out_cols) {
  return OpMetaFacts{backend, requested, kernel, kind, input.rows(), input.cols(),
                     out_rows, out_cols, &input.layout()};
}

// Re-labels a NonFiniteValue error; other errors pass unchanged.
TensorError relabel(TensorError error, const char* label) {
  if (error.kind() != TensorError::Kind::NonFiniteValue) return error;
  return TensorError::non_finite_value(label, error.f0());
}

// Shared body of sum_axis0 and sum_axis0_scaled (`factor` present for the latter).
Result<std::vector<float>> column_sums(const Tensor& self, TensorBackend backend,
                                       std::optional<float> factor) {
  const bool scaled = factor.has_value();
  const char* op = scaled ? "sum_axis0_scaled" : "sum_axis0";
  if (scaled) {
    if (auto ok = check_finite("sum_axis0_scaled_factor", *factor); !ok) return fail(ok.error());
  }
  const std::size_t rows = self.rows(), cols = self.cols();
  const char* requested = tensor_backend_label(backend);
  if (cols == 0) {
    emit_op_event(op, {rows, 0}, {1, 0});
    const OpMetaFacts f = reduction_facts("cpu", requested, "scalar", "reduction", self, 1, 0);
    if (scaled) {
      emit_sum_axis0_scaled_empty_metadata(op, f, *factor);
    } else {
      emit_sum_axis0_empty_metadata(op, f);
    }
    return std::vector<float>{};
  }
  const char* output_label = scaled ? "sum_axis0_scaled_output" : "sum_axis0_output";
  const Tensor a = detail::row_major_view(self);
  std::optional<std::string> fallback;
  auto gpu = try_gpu_path(op, backend, rows != 0, fallback, [&] {
    return scaled ? wgpu_dense::sum_axis0_scaled(*factor, a.data(), rows, cols)
                  : wgpu_dense::sum_axis0(a.data(), rows, cols);
  });
  if (!gpu) return fail(gpu.error());
  if (*gpu) {
    std::vector<float> sums = std::move(**gpu);
    if (auto ok = check_finite(output_label, sums); !ok) return fail(ok.error());
    if (sums.size() != cols) return fail(TensorError::data_length(cols, sums.size()));
    const std::string_view kernel = scaled ? "tensor_util.sum_axis0_scaled" : "tensor_util.sum_axis0";
    const OpMetaFacts f = reduction_facts("wgpu_dense", "wgpu", kernel, "reduction", self, 1, cols);
    emit_op_event(op, {rows, cols}, {1, cols});
    if (scaled) {
      emit_sum_axis0_scaled_gpu_metadata(op, f, *factor);
    } else {
      emit_sum_axis0_gpu_metadata(op, f);
    }
    return sums;
  }

  auto sums = checked_column_sums(a.data().data(), rows, cols,
                                  scaled ? "sum_axis0_scaled_input" : "sum_axis0_input",
                                  scaled ? "sum_axis0_scaled_accumulator" : "sum_axis0_output");
  if (!sums) return sums;
  if (scaled) {
    for (float& s : *sums) {
      s = s * *factor;
      if (!std::isfinite(s)) return fail(TensorError::non_finite_value(output_label, s));
    }
  }
  const OpMetaFacts f = reduction_facts("cpu", requested, "scalar", "reduction", self, 1, cols);
  emit_op_event(op, {rows, cols}, {1, cols});
  if (scaled) {
    emit_sum_axis0_scaled_cpu_metadata(op, f, *factor, fallback);
  } else {
    emit_sum_axis0_cpu_metadata(op, f, fallback);
  }
  return sums;
}

float sum_abs_values(std::span<const float> v) {
  float s = -0.0f;
  for (float x : v) s += std::fabs(x);
  return s;
}

float sum_square_values(std::span<const float> v) {
  float s = -0.0f;
  for (float x : v) s += x * x;
  return s;
}

using GpuScalar = wgpu_dense::WgpuResult<float> (*)(std::span<const float>, std::size_t,
                                                    std::size_t);

// Shared body of sum_abs and squared_l2_norm.
Result<float> scalar_diagnostic(const Tensor& self, TensorBackend backend, const char* op,
                                const char* output_label, const char* gpu_kernel, GpuScalar gpu_fn,
                                float (*cpu)(const Tensor&, std::string_view,
                                             const std::optional<std::string>&),
                                void (*gpu_emit)(std::string_view, const OpMetaFacts&, float)) {
  const std::size_t rows = self.rows(), cols = self.cols();
  std::optional<std::string> fallback;
  auto gpu = try_gpu_path(op, backend, rows != 0 && cols != 0, fallback,
                          [&] { return gpu_fn(self.data(), rows, cols); });
  if (!gpu) return fail(gpu.error());
  if (*gpu) {
    const float value = **gpu;
    if (auto ok = check_finite(output_label, value); !ok) return fail(ok.error());
    emit_op_event(op, {rows, cols}, {1, 1});
    gpu_emit(op, reduction_facts("wgpu_dense", "wgpu", gpu_kernel, "diagnostic_reduction", self, 1, 1),
             value);
    return value;
  }
  return cpu(self, tensor_backend_label(backend), fallback);
}

}  // namespace

Result<std::vector<float>> sum_axis0_with_backend(const Tensor& self, TensorBackend backend) {
  return column_sums(self, backend, std::nullopt);
}

std::vector<float> sum_axis0_infallible(const Tensor& self, TensorBackend backend) {
  auto sums = sum_axis0_with_backend(self, backend);
  if (sums) return std::move(*sums);
  return plain_column_sums(self);
}

std::vector<float> sum_axis0(const Tensor& self) {
  return sum_axis0_infallible(self, TensorBackend::Auto);
}

Result<std::vector<float>> sum_axis0_scaled_with_backend(const Tensor& self,
                                                         TensorBackend backend, float factor) {
  return column_sums(self, backend, factor);
}

Result<std::vector<float>> try_sum_axis1(const Tensor& self) {
  const std::size_t rows = self.rows(), cols = self.cols();
  std::vector<float> out(rows, 0.0f);
  if (cols != 0) {
    const Tensor a = detail::row_major_view(self);
    const float* p = a.data().data();
    row_sums_into(p, rows, cols, out.data());
    // A NaN or infinite value makes its running sum, and every later one,
    // NaN or infinite, and so does a sum that overflows: a finite row sum
    // means that every check of its row passed. The first row that did not
    // is replayed in order to find its first failing check.
    if (const auto bad = first_non_finite_index(out)) {
      const float* x = p + *bad * cols;
      float acc = 0.0f;
      for (std::size_t j = 0; j < cols; ++j) {
        if (!std::isfinite(x[j])) return fail(TensorError::non_finite_value("sum_axis1_input", x[j]));
        acc += x[j];
        if (!std::isfinite(acc)) return fail(TensorError::non_finite_value("sum_axis1_output", acc));
      }
    }
  }
  emit_op_event("sum_axis1", {rows, cols}, {rows, 1});
  emit_sum_axis1_metadata("sum_axis1",
                          reduction_facts("cpu", "auto", "scalar", "reduction", self, rows, 1));
  return out;
}

std::vector<float> sum_axis1(const Tensor& self) {
  auto sums = try_sum_axis1(self);
  if (sums) return std::move(*sums);
  return plain_row_sums(self);
}

float sum_abs_cpu(const Tensor& self, std::string_view requested_label,
                  const std::optional<std::string>& fallback) {
  const float sum = sum_abs_values(self.data());
  emit_op_event("sum_abs", {self.rows(), self.cols()}, {1, 1});
  emit_sum_abs_cpu_metadata(
      "sum_abs", reduction_facts("cpu", requested_label, "scalar", "diagnostic_reduction", self, 1, 1),
      sum, fallback);
  return sum;
}

namespace {

void squared_l2_norm_cpu_events(const Tensor& self, std::string_view requested_label, float sum,
                                const std::optional<std::string>& fallback) {
  emit_op_event("squared_l2_norm", {self.rows(), self.cols()}, {1, 1});
  emit_squared_l2_norm_cpu_metadata(
      "squared_l2_norm",
      reduction_facts("cpu", requested_label, "scalar", "diagnostic_reduction", self, 1, 1), sum,
      fallback);
}

}  // namespace

float squared_l2_norm_cpu(const Tensor& self, std::string_view requested_label,
                          const std::optional<std::string>& fallback) {
  const float sum = sum_square_values(self.data());
  squared_l2_norm_cpu_events(self, requested_label, sum, fallback);
  return sum;
}

void emit_squared_l2_norm_cpu_events(const Tensor& self, TensorBackend backend, float sum) {
  squared_l2_norm_cpu_events(self, tensor_backend_label(backend), sum, std::nullopt);
}

Result<float> sum_abs_with_backend(const Tensor& self, TensorBackend backend) {
  return scalar_diagnostic(self, backend, "sum_abs", "sum_abs_output", "tensor_util.sum_abs",
                           wgpu_dense::sum_abs, sum_abs_cpu, emit_sum_abs_gpu_metadata);
}

Result<float> squared_l2_norm_with_backend(const Tensor& self, TensorBackend backend) {
  return scalar_diagnostic(self, backend, "squared_l2_norm", "squared_l2_norm_output",
                           "tensor_util.sum_squares", wgpu_dense::sum_squares, squared_l2_norm_cpu,
                           emit_squared_l2_norm_gpu_metadata);
}

float squared_l2_norm(const Tensor& self) { return squared_l2_norm_cpu(self, "auto", std::nullopt); }

Result<float> mean_squared_error_with_backend(const Tensor& prediction, const Tensor& target,
                                              TensorBackend backend) {
  if (prediction.shape() != target.shape()) {
    return fail(TensorError::shape_mismatch(prediction.shape(), target.shape()));
  }
  const std::size_t rows = prediction.rows(), cols = prediction.cols();
  emit_op_event("mean_squared_error", {rows, cols, rows, cols}, {1, 1});
  emit_mean_squared_error_metadata(
      "mean_squared_error",
      OpMetaFacts{"composite", tensor_backend_label(backend), "tensor_util.mean_squared_error",
                  "reduction", rows, cols, 1, 1, &prediction.layout()},
      target);
  if (rows == 0 || cols == 0) return 0.0f;
  if (auto ok = check_finite("mse_prediction", prediction.data()); !ok) return fail(ok.error());
  if (auto ok = check_finite("mse_target", target.data()); !ok) return fail(ok.error());
  auto diff = sub_with_backend(prediction, target, backend);
  if (!diff) return fail(relabel(std::move(diff.error()), "mse_diff"));
  return column_mean_of_squares(*diff, "mse_diff", "mse_squared_diff", "mse_column_mean",
                                "mean_squared_error", backend);
}

Result<float> column_mean_of_squares(const Tensor& d, const char* diff_label,
                                     const char* squared_label, const char* column_label,
                                     const char* total_label, TensorBackend backend) {
  const std::size_t n = d.rows() * d.cols();
  if (n == 0) return 0.0f;
  if (auto ok = check_finite(diff_label, d.data()); !ok) return fail(ok.error());
  auto squares = hadamard_with_backend(d, d, backend);
  if (!squares) return fail(relabel(std::move(squares.error()), squared_label));
  auto means = sum_axis0_scaled_with_backend(*squares, backend, 1.0f / static_cast<float>(n));
  if (!means) return fail(relabel(std::move(means.error()), column_label));
  float total = 0.0f;
  for (float m : *means) {
    if (!std::isfinite(m)) return fail(TensorError::non_finite_value(column_label, m));
    total += m;
    if (!std::isfinite(total)) return fail(TensorError::non_finite_value(total_label, total));
  }
  return total;
}

Result<float> hyperbolic_distance(const Tensor& self, const Tensor& other, float curvature) {
  if (self.shape() != other.shape()) {
    return fail(TensorError::shape_mismatch(self.shape(), other.shape()));
  }
  // A NaN curvature is rejected as well: it would silently give a NaN distance.
  if (!(curvature < 0.0f)) return fail(TensorError::non_hyperbolic_curvature(curvature));
  const float s = std::sqrt(-curvature);
  const Tensor a = detail::row_major_view(self);
  const Tensor b = detail::row_major_view(other);
  const std::size_t n = std::min(a.size(), b.size());
  const float* pa = a.data().data();
  const float* pb = b.data().data();
  float sum_norm = 0.0f, sum_inner = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float u = pa[i] / s;
    const float v = pb[i] / s;
    const float d = u - v;
    sum_norm += d * d;
    const float left = 1.0f - u * u;
    const float right = 1.0f - v * v;
    sum_inner += left * right;
  }
  float denom = 0.001f;
  if (n != 0) denom = std::sqrt(std::isnan(sum_inner) ? 1e-6f : std::max(sum_inner, 1e-6f));
  const float distance = 2.0f * std::acosh(1.0f + sum_norm / denom);

  const std::size_t rows = self.rows(), cols = self.cols();
  emit_op_event("hyperbolic_distance", {rows, cols, rows, cols}, {1, 1});
  emit_hyperbolic_distance_metadata(
      "hyperbolic_distance",
      OpMetaFacts{"cpu", "auto", "scalar", "hyperbolic_distance", rows, cols, 1, 1, &self.layout()},
      other, HyperbolicDistanceFacts{curvature, s, sum_norm, sum_inner, denom, distance});
  return distance;
}

}  // namespace qn::tensor
