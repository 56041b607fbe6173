// Stateless helpers of the training step and the evaluation road: a loss sum
// that refuses non-finite values, the value statistics of a tensor and of all
// gradients with the metric keys that report them, the metric-key sanitiser
// and a counter of malformed values in a metadata document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nn/train/metrics/step_metrics.h"
#include "tensor/error.h"
#include "tensor/observe.h"
#include "tensor/tensor.h"

namespace qn::nn {

// Value statistics of one tensor. total = finite + non_finite and
// non_finite = nan + infinite; the sums run over finite values only.
struct TensorValueStats {
  std::uint64_t total = 0;
  std::uint64_t finite = 0;
  std::uint64_t non_finite = 0;
  std::uint64_t nan = 0;
  std::uint64_t infinite = 0;
  double l1 = 0.0;
  double sum_squares = 0.0;  // each value widened to f64 before squaring
  float max_abs = 0.0f;      // 0 without finite values
  friend bool operator==(const TensorValueStats&, const TensorValueStats&) = default;
};

// The gradient-values record over every gradient value of every parameter.
struct GradientValueStats {
  std::uint64_t total = 0;
  std::uint64_t finite = 0;
  std::uint64_t non_finite = 0;
  std::uint64_t nan = 0;
  std::uint64_t infinite = 0;
  double magnitude_sum = 0.0;
  double sum_squares = 0.0;
  float max_magnitude = 0.0f;
};

// Malformed-value counters; both saturate at the largest u64.
struct MalformedJsonCount {
  std::uint64_t nulls = 0;
  std::uint64_t non_finite_strings = 0;
  friend bool operator==(const MalformedJsonCount&, const MalformedJsonCount&) = default;
};

// The f64 sum of the values in storage order, rounded to f32. NonFiniteValue
// (label, x) at the first NaN or infinite x (checked before summing), and
// NonFiniteValue (label, +-inf) when the sum leaves the f32 range.
tensor::Result<float> sum_finite_values(const char* label, const tensor::Tensor& tensor);

// One pass over the values in storage order.
TensorValueStats collect_tensor_value_stats(const tensor::Tensor& tensor);

// prefix + "_values_total", "_finite_values", "_non_finite_values",
// "_non_finite_ratio", "_nan_values", "_infinite_values", "_l1_finite",
// "_l2_finite", "_linf_finite" and, with non-finite values, "_non_finite_detected";
// nothing for an empty tensor.
void write_tensor_value_metrics(const TensorValueStats& stats, StepMetrics& metrics, std::string_view prefix);

// "grad_values_total", "grad_values_finite", "grad_values_non_finite",
// "grad_values_non_finite_ratio", "grad_values_nan", "grad_values_infinite",
// "grad_l1_finite", "grad_l2_finite", "grad_linf_finite" and, with non-finite
// values, "grad_non_finite_detected"; nothing when no value was counted.
void write_gradient_value_metrics(const GradientValueStats& stats, StepMetrics& metrics);

// ASCII letters lowered, digits kept, every run of other characters (non-ASCII
// included) one "_"; trailing "_" removed; "unknown" when nothing is left.
std::string sanitize_metric_key(std::string_view text);

// Adds the nulls and the strings that spell a non-finite number ("nan",
// "inf", "infinity" with an optional sign, any ASCII case, surrounded by any
// Unicode white space) found anywhere in `value`.
void count_malformed_json(MalformedJsonCount& count, const tensor::MetaValue& value);

}  // namespace qn::nn
