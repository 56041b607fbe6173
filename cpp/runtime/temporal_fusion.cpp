/*
 * Samples a log-scaled cost profile at each tile size in a latency window, pads it to a
 * power-of-two length and transforms it. The lower half of the spectrum gives the energy and the
 * dominant bin, and up to eight of its first bins are multiplied with the profile into the fused
 * matrix. The result is reported through two events before it is returned.
 */
#include "runtime/temporal_fusion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "frac/fft.h"
#include "runtime/heuristic_events.h"
#include "tensor/observe.h"

namespace qn::runtime {

std::vector<float> spectrum_magnitudes(std::span<const frac::Complex> buffer, std::size_t count) {
  const std::size_t n = std::min(count, buffer.size());
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float m = std::sqrt(buffer[i].re * buffer[i].re + buffer[i].im * buffer[i].im);
    // A NaN or infinite magnitude would otherwise spread into the energy sum and the share.
    out[i] = std::isfinite(m) ? m : 0.0f;
  }
  return out;
}

std::size_t strongest_bin(std::span<const float> magnitudes) {
  std::size_t at = 0;
  for (std::size_t i = 1; i < magnitudes.size(); ++i) {
    if (magnitudes[i] >= magnitudes[at]) at = i;
  }
  return at;
}

std::optional<TemporalFusion> temporal_spectral_fusion(const LatencyWindow& window, std::uint32_t rows,
                                                       std::uint32_t cols, std::uint32_t k, std::uint32_t lane) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t n = 1;
  if (window.upper > window.lower) {
    const std::uint32_t q = (window.upper - window.lower) / std::max<std::uint32_t>(window.step, 1);
    // Both ends count: lower 64, upper 256 and step 64 give q = 3 and n = 4. The guard stops q + 1
    // from wrapping to 0.
    n = q == kMax ? kMax : q + 1;
  }
  const float h = static_cast<float>(std::max<std::uint32_t>(lane, 1));
  const float b = 0.5f * std::log1p(static_cast<float>(std::max<std::uint32_t>(rows, 1)) / h);
  const float c = 0.25f * std::log1p(static_cast<float>(std::max<std::uint32_t>(cols, 1)) / h);
  const float kk = static_cast<float>(std::max<std::uint32_t>(k, 1));

  TemporalFusion f;
  f.profile.resize(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    const std::uint64_t product = static_cast<std::uint64_t>(window.step) * j;
    const std::uint64_t sum = window.lower + std::min<std::uint64_t>(product, kMax);
    const std::uint32_t t = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kMax));
    f.profile[j] = std::log1p(kk / static_cast<float>(std::max<std::uint32_t>(t, 1))) + b + c;
  }
  // A length of at least 2 leaves one bin in the lower half, so the index into mags below is valid
  // even for n = 1.
  const std::size_t big_n = std::bit_ceil(std::max<std::size_t>(n, 2));
  std::vector<frac::Complex> buffer(big_n);
  for (std::uint32_t j = 0; j < n; ++j) buffer[j].re = f.profile[j];
  if (!frac::fft_in_place(buffer, /*inverse=*/false)) return std::nullopt;

  // The input is real, so the upper half would only mirror these bins.
  const std::vector<float> mags = spectrum_magnitudes(buffer, big_n / 2);
  float total = 0.0f;
  for (float m : mags) total += m;
  const std::size_t strongest_at = strongest_bin(mags);
  const float strongest = mags[strongest_at];
  // The floor keeps the division below defined when all magnitudes are 0.
  f.energy = std::max(total, 1.1920929e-7f);
  f.dominant_share = std::clamp(strongest / f.energy, 0.0f, 1.0f);
  f.dominant_frequency = static_cast<float>(strongest_at) / static_cast<float>(big_n);
  const std::size_t m = std::min<std::size_t>(big_n / 2, 8);
  f.spectrum.assign(mags.begin(), mags.begin() + static_cast<std::ptrdiff_t>(m));
  f.fused_cols = n;
  f.fused.resize(m * n);
  for (std::size_t r = 0; r < m; ++r) {
    for (std::uint32_t j = 0; j < n; ++j) f.fused[r * n + j] = f.spectrum[r] * f.profile[j];
  }
  tensor::emit_op_event("temporal_spectral_fusion", {n, m}, {m, n});
  emit_temporal_spectral_fusion_metadata("temporal_spectral_fusion", rows, cols, k, lane, window, f);
  return f;
}

}  // namespace qn::runtime
