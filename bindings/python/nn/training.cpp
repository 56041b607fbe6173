// Epoch results in Python: the tensor-backend report dict of an epoch's
// counters.
#include <cstdint>
#include <limits>

#include "nn/op_meta_capture.h"
#include "python/frame/convert.h"
#include "python/nn/training.h"

namespace qn::py {

namespace {

// The test compares a with max - b, which cannot wrap, rather than testing the sum after the fact.
// With a = max - 1 and b = 1 the comparison is false and the sum is exactly max; with b = 2 it is
// true and max is returned instead of a wrapped 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// part / total in double precision, None for a zero total.
nb::object rate(std::uint64_t part, std::uint64_t total) {
  // Without this test a pair that was never counted would give 0.0 / 0.0, a NaN; None lets Python
  // tell "no events" from a rate of 0.0.
  if (total == 0) return nb::none();
  // Both operands are cast before dividing, since integer division would turn 3 / 4 into 0 instead
  // of 0.75.
  return float_object(static_cast<double>(part) / static_cast<double>(total));
}

// A pair of counters with their saturated total and both rates, under
// "<prefix>_total", "<prefix>_hit_rate" and "<prefix>_<second>_rate".
void put_pair(nb::dict& d, const char* hits_key, std::uint64_t hits, const char* fallbacks_key,
              std::uint64_t fallbacks, const char* total_key, const char* hit_rate_key,
              const char* fallback_rate_key) {
  // For 3 hits and 1 fallback the total is 4 and the rates are 0.75 and 0.25; for 0 and 0 the
  // total is 0 and both rates are None.
  const std::uint64_t total = saturating_add(hits, fallbacks);
  d[hits_key] = uint_object(hits);
  d[fallbacks_key] = uint_object(fallbacks);
  d[total_key] = uint_object(total);
  d[hit_rate_key] = rate(hits, total);
  d[fallback_rate_key] = rate(fallbacks, total);
}

}  // namespace

nb::object tensor_backend_report_dict(const nn::TensorBackendTotals& t) {
  nb::dict d;
  // Each key is spelled beside the field it reports, so a new plain counter needs one row here.
  const std::pair<const char*, std::uint64_t> counters[] = {
      {"ops_total", t.ops_total},
      {"fallbacks", t.fallbacks},
      {"meta_events", t.meta_events},
      {"meta_non_finite_sentinels", t.meta_non_finite_sentinels},
      {"backend_wgpu", t.backend_wgpu},
      {"backend_cuda", t.backend_cuda},
      {"backend_hip", t.backend_hip},
      {"backend_cpu", t.backend_cpu},
      {"backend_cpu_simd", t.backend_cpu_simd},
      {"backend_f64_cpu", t.backend_f64_cpu},
      {"backend_faer", t.backend_faer},
      {"backend_naive", t.backend_naive},
      {"backend_other", t.backend_other},
      {"kernel_backend_wgpu_dense", t.kernel_backend_wgpu_dense},
      {"kernel_backend_simd", t.kernel_backend_simd},
      {"kernel_backend_other", t.kernel_backend_other},
  };
  for (const auto& [key, value] : counters) d[key] = uint_object(value);
  put_pair(d, "requested_wgpu_hits", t.requested_wgpu_hits, "requested_wgpu_runtime_fallbacks",
           t.requested_wgpu_runtime_fallbacks, "requested_wgpu_total", "requested_wgpu_hit_rate",
           "requested_wgpu_runtime_fallback_rate");
  put_pair(d, "requested_wgpu_component_hits", t.requested_wgpu_component_hits, "requested_wgpu_component_fallbacks",
           t.requested_wgpu_component_fallbacks, "requested_wgpu_component_total",
           "requested_wgpu_component_hit_rate", "requested_wgpu_component_fallback_rate");
  d["embedding_tokens"] = uint_object(t.embedding_tokens);
  d["embedding_unique_token_indices"] = uint_object(t.embedding_unique_token_indices);
  d["embedding_repeated_token_indices"] = uint_object(t.embedding_repeated_token_indices);
  d["embedding_token_repairs"] = uint_object(t.embedding_token_repairs);
  return std::move(d);
}

}  // namespace qn::py
