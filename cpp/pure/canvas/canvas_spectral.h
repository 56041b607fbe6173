// Spectral views of a canvas: a discrete Fourier transform for any length
// (radix-2 for powers of two, direct otherwise), the row-wise spectrum of a
// projector's vector field with its power and log-power, and the infinite
// Z-space patch of a fractal canvas (a Mellin-weighted density of a closed-form
// sample function on a logarithmic grid). Pure functions.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "frac/complex.h"
#include "pure/canvas/canvas_projector.h"

namespace qn::pure {

inline constexpr std::uint64_t kCanvasFftMaxPixels = (std::uint64_t{1} << 61) - 1;

// Forward exponent negative; the inverse uses a positive exponent and 1/n.
tensor::Status canvas_fft(std::span<frac::Complex> signal, bool inverse);
// width x height x 8 values: per pixel (v, r, g, b) real and imaginary parts of
// that channel's spectrum at the pixel's column frequency of its row.
tensor::Result<std::vector<float>> canvas_vector_fft(const CanvasVectorField& field, bool inverse);
// (power, log-power), each height x (width x 4); the log-power is never below -120.
tensor::Result<std::pair<tensor::Tensor, tensor::Tensor>> canvas_fft_power_spectrum(std::size_t height,
                                                                                   std::size_t width,
                                                                                   std::span<const float> spectrum);

struct InfiniteZSpacePatch {
  std::vector<float> mellin_weights;
  std::vector<float> density;
  std::pair<float, float> support{0.0f, 0.0f};
  float dimension = 0.0f;
  float zoom = 0.0f;

  // |tanh(mean of the weights)|, 0 without weights.
  float eta_bar() const;
};

// The patch depends only on steps (at least 4 are used), dimension (at least
// 0.5; non-finite: InvalidValue "dimension") and zoom (at least 1; 1024 when
// not finite). Mellin failures become BackendFailure "mellin".
tensor::Result<InfiniteZSpacePatch> emit_zspace_patch(std::size_t steps, float dimension, float zoom);
tensor::Result<InfiniteZSpacePatch> emit_zspace_patch_default(float dimension);

}  // namespace qn::pure
