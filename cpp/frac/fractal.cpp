#include "frac/fractal.h"

#include <cmath>

namespace qn::frac {

FractalError FractalError::mellin(MellinError e) {
  FractalError out(Kind::Mellin);
  out.mellin_ = std::make_shared<const MellinError>(std::move(e));
  return out;
}

std::string FractalError::message() const {
  switch (kind_) {
    case Kind::LogStep: return "log_step must be positive and finite";
    case Kind::LogStart: return "log_start must be finite";
    case Kind::EmptyLattice: return "at least one lattice sample is required";
    case Kind::Octaves: return "octaves must be at least 1";
    case Kind::Lacunarity: return "lacunarity must be > 1.0";
    case Kind::Gain: return "gain must be positive";
    case Kind::Iterations: return "iteration count must be at least 1";
    case Kind::Mellin: return mellin_->message();
  }
  return {};
}

FractalResult<FractalFieldGenerator> FractalFieldGenerator::create(std::uint32_t octaves, float lacunarity,
                                                                   float gain, std::uint32_t iterations) {
  if (octaves < 1) return std::unexpected(FractalError::octaves());
  if (!(std::isfinite(lacunarity) && lacunarity > 1.0f)) return std::unexpected(FractalError::lacunarity());
  if (!(std::isfinite(gain) && gain > 0.0f)) return std::unexpected(FractalError::gain());
  if (iterations < 1) return std::unexpected(FractalError::iterations());
  return FractalFieldGenerator(octaves, lacunarity, gain, iterations);
}

FractalResult<std::vector<Complex>> FractalFieldGenerator::generate(std::size_t len, float log_start,
                                                                    float log_step) const {
  if (!std::isfinite(log_start)) return std::unexpected(FractalError::log_start());
  if (!(log_step > 0.0f && std::isfinite(log_step))) return std::unexpected(FractalError::log_step());
  if (len == 0) return std::unexpected(FractalError::empty_lattice());

  const float iters = static_cast<float>(iterations_);
  std::vector<Complex> out(len);
  for (std::size_t i = 0; i < len; ++i) {
    const float t = static_cast<float>(i) * log_step + log_start;
    float freq = 1.0f;
    float amp = 1.0f;
    Complex sum{0.0f, 0.0f};
    float total = 0.0f;
    // With a gain above 1 the amplitudes grow without bound: where the next
    // amplitude, or the total with it, would leave the float range (gain 2 over
    // 128 octaves, gain 1e30 over 3), sum, total and amplitude are scaled down by
    // 2^-128 together. The value sum / total does not change, and nothing is
    // scaled where the plain arithmetic stays finite.
    auto rescale = [&] {
      sum = {std::ldexp(sum.re, -128), std::ldexp(sum.im, -128)};
      total = std::ldexp(total, -128);
      amp = std::ldexp(amp, -128);
    };
    for (std::uint32_t o = 0; o < octaves_; ++o) {
      if (o > 0) {
        freq *= lacunarity_;
        if (!std::isfinite(amp * gain_)) rescale();
        amp *= gain_;
      }
      if (!std::isfinite(total + amp)) rescale();
      float theta = t * freq;
      if (!std::isfinite(theta)) {
        // The frequency (or t itself) ran past the float range. At t = 0 the phase
        // is still 0; otherwise |theta| exceeds every float, its Gaussian factor
        // exp(-theta^2/2) is exactly 0 and the octave adds nothing but its
        // amplitude to the total (cos and sin of infinity would make it NaN).
        if (t != 0.0f) {
          total += amp;
          continue;
        }
        theta = 0.0f;
      }
      const float cr = std::cos(theta);
      const float ci = std::sin(theta);
      float wr = 0.0f;
      float wi = 0.0f;
      std::uint32_t escape = iterations_;
      for (std::uint32_t k = 1; k <= iterations_; ++k) {
        const float nr = wr * wr - wi * wi + cr;
        const float ni = 2.0f * wr * wi + ci;
        wr = nr;
        wi = ni;
        if (wr * wr + wi * wi > 4.0f) {
          escape = k;
          break;
        }
      }
      const float rho = static_cast<float>(escape) / iters;
      const float a = (std::exp(-(theta * theta) * 0.5f) * rho) * amp;
      sum = cadd(sum, Complex{a * cr, a * ci});
      total += amp;
    }
    const float inv = 1.0f / total;
    out[i] = {sum.re * inv, sum.im * inv};
  }
  return out;
}

FractalResult<MellinLogGrid> FractalFieldGenerator::spawn_grid(std::size_t len, float log_start,
                                                               float log_step) const {
  auto field = generate(len, log_start, log_step);
  if (!field) return std::unexpected(field.error());
  auto grid = MellinLogGrid::create(std::move(*field), log_start, log_step);
  if (!grid) return std::unexpected(FractalError::mellin(grid.error()));
  return std::move(*grid);
}

FractalResult<MellinLogGrid> FractalFieldGenerator::weave_with_grid(const MellinLogGrid& base) const {
  auto field = generate(base.len(), base.log_start(), base.log_step());
  if (!field) return std::unexpected(field.error());
  std::vector<Complex> samples = base.samples();
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = cadd(samples[i], (*field)[i]);
  auto grid = MellinLogGrid::create(std::move(samples), base.log_start(), base.log_step());
  if (!grid) return std::unexpected(FractalError::mellin(grid.error()));
  return std::move(*grid);
}

}  // namespace qn::frac
