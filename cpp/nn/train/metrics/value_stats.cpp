/*
 * Measures tensors, reports the measurements as metrics, and looks for non-finite numbers hidden
 * in metadata. Statistics are collected in one pass that separates finite from non-finite values,
 * and the writers later turn those records into keys, deriving ratios and the L2 norm only at that
 * point. Accumulation is done in f64, so squares and long sums outlast the f32 range. The
 * sanitiser makes free text fit for use inside a metric key, and the metadata counter adds to a
 * record owned by the caller.
 */
#include "nn/train/metrics/value_stats.h"

#include <array>
#include <cmath>
#include <limits>

#include "tensor/op_attrs.h"
#include "util/text_trim.h"

namespace qn::nn {

namespace {

using tensor::attrs::sat_add;

// The largest finite f32, written as f64 so that a sum can be compared before it is narrowed.
constexpr double kF32Max = 3.4028234663852886e38;

// whole must not be 0; both writers return early on an empty record before they get here.
double ratio(std::uint64_t part, std::uint64_t whole) { return static_cast<double>(part) / static_cast<double>(whole); }

}  // namespace

tensor::Result<float> sum_finite_values(const char* label, const tensor::Tensor& tensor) {
  const auto values = tensor.data();
  // A separate pass, so the error carries the offending value itself and not a sum it has spoiled;
  // adding +inf and -inf, for example, would leave just a NaN.
  for (float x : values)
    if (!std::isfinite(x)) return tensor::fail(tensor::TensorError::non_finite_value(label, x));
  double acc = 0.0;
  for (float x : values) acc += static_cast<double>(x);
  // Finite inputs can still add up to more than f32 holds: two values of 3e38 make 6e38, which is
  // reported as +inf instead of being narrowed.
  if (!std::isfinite(acc) || std::fabs(acc) > kF32Max) {
    const float inf = std::numeric_limits<float>::infinity();
    return tensor::fail(tensor::TensorError::non_finite_value(label, acc < 0.0 ? -inf : inf));
  }
  return static_cast<float>(acc);
}

TensorValueStats collect_tensor_value_stats(const tensor::Tensor& tensor) {
  TensorValueStats s;
  for (float x : tensor.data()) {
    ++s.total;
    // The absolute value keeps NaN and infinity non-finite, so one test on it sorts the value and
    // the same number serves l1 and max_abs.
    const float a = std::fabs(x);
    if (std::isfinite(a)) {
      ++s.finite;
      s.l1 += static_cast<double>(a);
      // Widening comes before the multiplication because 1e30 squared is 1e60, which overflows f32
      // but fits f64.
      const double wide = static_cast<double>(x);
      s.sum_squares += wide * wide;
      if (a > s.max_abs) s.max_abs = a;
    } else {
      ++s.non_finite;
      if (std::isnan(x))
        ++s.nan;
      else
        ++s.infinite;
    }
  }
  return s;
}

void write_tensor_value_metrics(const TensorValueStats& s, StepMetrics& metrics, std::string_view prefix) {
  // An empty tensor writes no keys at all, which also protects the ratio below from dividing by
  // zero.
  if (s.total == 0) return;
  const std::string p(prefix);
  put_count(metrics, p + "_values_total", s.total);
  put_count(metrics, p + "_finite_values", s.finite);
  put_count(metrics, p + "_non_finite_values", s.non_finite);
  put_metric(metrics, p + "_non_finite_ratio", ratio(s.non_finite, s.total));
  put_count(metrics, p + "_nan_values", s.nan);
  put_count(metrics, p + "_infinite_values", s.infinite);
  put_metric(metrics, p + "_l1_finite", s.l1);
  put_metric(metrics, p + "_l2_finite", std::sqrt(s.sum_squares));
  put_metric(metrics, p + "_linf_finite", static_cast<double>(s.max_abs));
  if (s.non_finite > 0) put_metric(metrics, p + "_non_finite_detected", 1.0);
}

void write_gradient_value_metrics(const GradientValueStats& s, StepMetrics& metrics) {
  // Without counted values there is no denominator for the ratio, so the gradient keys stay absent
  // instead of reading 0.
  if (s.total == 0) return;
  put_count(metrics, "grad_values_total", s.total);
  put_count(metrics, "grad_values_finite", s.finite);
  put_count(metrics, "grad_values_non_finite", s.non_finite);
  put_metric(metrics, "grad_values_non_finite_ratio", ratio(s.non_finite, s.total));
  put_count(metrics, "grad_values_nan", s.nan);
  put_count(metrics, "grad_values_infinite", s.infinite);
  put_metric(metrics, "grad_l1_finite", s.magnitude_sum);
  put_metric(metrics, "grad_l2_finite", std::sqrt(s.sum_squares));
  put_metric(metrics, "grad_linf_finite", static_cast<double>(s.max_magnitude));
  if (s.non_finite > 0) put_metric(metrics, "grad_non_finite_detected", 1.0);
}

// "GPU (cuda:0)" becomes "gpu_cuda_0": the space and bracket share one underscore, and the one
// left by the closing bracket is trimmed. A leading separator is kept, so "-x" gives "_x".
std::string sanitize_metric_key(std::string_view text) {
  // Byte by byte: every byte of a multi-byte (or malformed) sequence is
  // non-ASCII, and a run of separators collapses to one "_" either way.
  std::string out;
  out.reserve(text.size());
  bool in_separator = false;
  for (unsigned char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      in_separator = false;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      in_separator = false;
    } else if (!in_separator) {
      out.push_back('_');
      in_separator = true;
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  // Reached for empty text and for text made of separators alone, so a key built from a prefix
  // never ends in a bare prefix.
  if (out.empty()) return "unknown";
  return out;
}

namespace {

// A spelling starts with one of "nNiI+-" and ends with one of "nNfFyY": a text
// whose first or last byte is some other ASCII character that is no white
// space (most labels) is refused before the Unicode trim.
bool cannot_spell(unsigned char end, std::string_view allowed) {
  // Bytes from 0x80 up are let through because they may belong to Unicode white space that the
  // trim will remove; the same goes for tab to carriage return and the space.
  return end < 0x80 && !(end >= 0x09 && end <= 0x0D) && end != 0x20 && allowed.find(static_cast<char>(end)) == std::string_view::npos;
}

bool spells_non_finite(std::string_view text) {
  // The empty test must stay first, since front and back are undefined on an empty view.
  if (text.empty() || cannot_spell(static_cast<unsigned char>(text.front()), "nNiI+-") ||
      cannot_spell(static_cast<unsigned char>(text.back()), "nNfFyY"))
    return false;
  const std::string_view trimmed = util::trim_unicode_whitespace(text);
  // The longest accepted spellings, "+infinity" and "-infinity", have 9 characters, so longer text
  // is refused before it is copied.
  if (trimmed.size() > 9) return false;
  std::string lower(trimmed);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 9> kSpellings = {
      "nan", "inf", "+nan", "-nan", "+inf", "-inf", "infinity", "+infinity", "-infinity"};
  for (std::string_view s : kSpellings)
    if (lower == s) return true;
  return false;
}

}  // namespace

// Adds to the counts already in the record, so several documents can share one; the caller starts
// from a fresh record for a separate tally. Containers are walked by recursion, which makes stack
// use grow with nesting depth.
void count_malformed_json(MalformedJsonCount& count, const tensor::MetaValue& value) {
  using Kind = tensor::MetaValue::Kind;
  switch (value.kind()) {
    case Kind::Null:
      count.nulls = sat_add(count.nulls, 1);
      return;
    case Kind::String:
      if (spells_non_finite(value.as_string())) count.non_finite_strings = sat_add(count.non_finite_strings, 1);
      return;
    case Kind::Array:
    case Kind::Object:
      for (std::size_t i = 0; i < value.size(); ++i) count_malformed_json(count, value.value_at(i));
      return;
    default:
      return;
  }
}

}  // namespace qn::nn
