/*
 * Transforms the rows of a projector's vector field channel by channel and turns the interleaved
 * result into power and decibels; separately, samples a closed-form function on a log-spaced grid
 * and derives Mellin weights and a density from it. The projector methods chain the first part:
 * canvas_vector_fft reads field_, then canvas_fft_power_spectrum relies on the
 * eight-floats-per-pixel layout the transform wrote. Chunks of rows may run at once; they write to
 * disjoint ranges of one output buffer and share a mutex-guarded error slot.
 */
#include "pure/canvas/canvas_spectral.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "frac/fft.h"
#include "frac/mellin.h"
#include "tensor/kernels/cpu_pool.h"

namespace qn::pure {

using frac::Complex;
using tensor::Tensor;
using tensor::TensorError;

namespace {

constexpr float kTwoPi = 6.2831855f;

// width x height, or the saturated volume when it overflows or passes `limit`.
std::optional<std::uint64_t> oversized(std::size_t width, std::size_t height, std::uint64_t limit) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(width, height, &n)) return std::numeric_limits<std::uint64_t>::max();
  if (n > limit) return n;
  return std::nullopt;
}

}  // namespace

tensor::Status canvas_fft(std::span<Complex> signal, bool inverse) {
  const std::size_t n = signal.size();
  if (n == 0) return tensor::fail(TensorError::empty_input("canvas_fft"));
  // A power of two shares no bit with its predecessor: 8 & 7 is 0, while 6 & 5 is 4 and takes the
  // direct sum below. Length 1 counts as a power of two.
  if ((n & (n - 1)) == 0) {
    if (!frac::fft_in_place(signal, inverse)) return tensor::fail(TensorError::empty_input("canvas_fft"));
    return {};
  }
  // Each output value reads the whole input, so results gather in a second buffer; writing into
  // signal during the loop would corrupt later frequencies.
  std::vector<Complex> out(n);
  const float nf = static_cast<float>(n);
  for (std::size_t k = 0; k < n; ++k) {
    float re = 0.0f, im = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
      float t = kTwoPi * static_cast<float>(k) * static_cast<float>(j) / nf;
      if (!inverse) t = -t;
      const float c = std::cos(t), s = std::sin(t);
      re = re + (signal[j].re * c - signal[j].im * s);
      im = im + (signal[j].re * s + signal[j].im * c);
    }
    out[k] = {re, im};
  }
  // Only the inverse is divided by n, so a forward and then an inverse direct transform give back
  // the signal up to rounding.
  if (inverse) {
    const float scale = 1.0f / nf;
    for (Complex& z : out) z = {z.re * scale, z.im * scale};
  }
  std::copy(out.begin(), out.end(), signal.begin());
  return {};
}

tensor::Result<std::vector<float>> canvas_vector_fft(const CanvasVectorField& field, bool inverse) {
  const std::size_t w = field.width, h = field.height;
  if (w == 0 || h == 0) return tensor::fail(TensorError::empty_input("canvas_fft"));
  // This must precede the size arithmetic below: at the limit of 2^61 - 1 pixels, eight floats
  // each make 2^64 - 8, which still fits a 64-bit size_t.
  if (auto volume = oversized(w, h, kCanvasFftMaxPixels)) {
    return tensor::fail(TensorError::tensor_volume_exceeded("canvas_fft", *volume, kCanvasFftMaxPixels));
  }
  if (field.data.size() != w * h) return tensor::fail(TensorError::data_length(w * h, field.data.size()));
  // Rows are independent: they are spread over the shared pool, each chunk
  // with its own channel buffers, and written to their own slots of `out`, so
  // the values do not depend on the thread count.
  std::vector<float> out(w * h * 8);
  std::optional<TensorError> error;
  std::mutex error_mutex;
  // The cost of a row grows with w for the radix-2 path and with w squared for the direct sum:
  // width 8 gives 512, width 6 gives 1152.
  const std::size_t row_cost = (w & (w - 1)) == 0 ? 4 * w * 16 : 4 * w * w * 8;
  const bool radix2 = (w & (w - 1)) == 0;
  tensor::for_each_chunk(h, row_cost, std::size_t{1} << 16, [&](std::size_t begin, std::size_t end) {
    // The chunk's rows laid out channel by channel, row by row: a power-of-two
    // width transforms them all in one batch with shared twiddles.
    const std::size_t rows = end - begin;
    std::vector<Complex> signals(4 * rows * w);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t col = 0; col < w; ++col) {
        const auto& e = field.data[(begin + r) * w + col];
        // With 2 rows of width 4, channel 1 of row 0 at column 3 lands at (1 * 2 + 0) * 4 + 3 =
        // 11. Each signal is thus w contiguous values, as both transform paths need.
        for (std::size_t ch = 0; ch < 4; ++ch) signals[(ch * rows + r) * w + col] = {e[ch], 0.0f};
      }
    }
    tensor::Status ok;
    if (radix2) {
      if (!frac::fft_in_place_batch(signals, w, inverse)) ok = tensor::fail(TensorError::empty_input("canvas_fft"));
    } else {
      for (std::size_t s = 0; s < 4 * rows && ok; ++s) ok = canvas_fft(std::span(signals.data() + s * w, w), inverse);
    }
    // Chunks can fail concurrently, so the slot is locked and keeps the first error to arrive. A
    // failed chunk leaves its rows of `out` unwritten, which is harmless because the whole buffer
    // is then dropped.
    if (!ok) {
      std::lock_guard lock(error_mutex);
      if (!error) error = ok.error();
      return;
    }
    for (std::size_t r = 0; r < rows; ++r) {
      float* dst = out.data() + (begin + r) * w * 8;
      for (std::size_t col = 0; col < w; ++col) {
        for (std::size_t ch = 0; ch < 4; ++ch) {
          const Complex& z = signals[(ch * rows + r) * w + col];
          *dst++ = z.re;
          *dst++ = z.im;
        }
      }
    }
  });
  // Read without the lock, so this relies on for_each_chunk returning only after its chunks have
  // finished.
  if (error) return tensor::fail(std::move(*error));
  return out;
}

tensor::Result<std::pair<Tensor, Tensor>> canvas_fft_power_spectrum(std::size_t height, std::size_t width,
                                                                    std::span<const float> spectrum) {
  if (height == 0 || width == 0) return tensor::fail(TensorError::invalid_dimensions(height, width));
  if (auto volume = oversized(width, height, kCanvasFftMaxPixels)) {
    return tensor::fail(TensorError::tensor_volume_exceeded("canvas_fft_power", *volume, kCanvasFftMaxPixels));
  }
  const std::size_t pixels = width * height;
  if (spectrum.size() != pixels * 8) return tensor::fail(TensorError::data_length(pixels * 8, spectrum.size()));
  std::vector<float> power(pixels * 4), log_power(pixels * 4);
  for (std::size_t i = 0; i < pixels * 4; ++i) {
    const float re = spectrum[2 * i], im = spectrum[2 * i + 1];
    const float p = re * re + im * im;
    power[i] = p;
    // The floor keeps log10 away from zero: no power gives -120 instead of minus infinity, and a
    // power of 100 gives 20. A NaN power fails the comparison and also becomes -120 here, though
    // it stays NaN in `power`.
    const float q = p > 1e-12f ? p : 1e-12f;
    log_power[i] = 10.0f * std::log10(q);
  }
  auto a = Tensor::from_vec(height, width * 4, std::move(power));
  if (!a) return tensor::fail(a.error());
  auto b = Tensor::from_vec(height, width * 4, std::move(log_power));
  if (!b) return tensor::fail(b.error());
  return std::pair{std::move(*a), std::move(*b)};
}

tensor::Result<Tensor> CanvasProjector::refresh_vector_fft_tensor(bool inverse) {
  if (auto ok = refresh(); !ok) return tensor::fail(ok.error());
  auto spectrum = canvas_vector_fft(field_, inverse);
  if (!spectrum) return tensor::fail(spectrum.error());
  return Tensor::from_vec(height_, width_ * 8, std::move(*spectrum));
}

// Works on field_ as it stands, without refreshing; a caller that needs current data goes through
// refresh_vector_fft_power_db_tensor. The linear power is computed too but dropped.
tensor::Result<Tensor> CanvasProjector::vector_fft_power(bool inverse) const {
  auto spectrum = canvas_vector_fft(field_, inverse);
  if (!spectrum) return tensor::fail(spectrum.error());
  auto both = canvas_fft_power_spectrum(height_, width_, *spectrum);
  if (!both) return tensor::fail(both.error());
  return std::move(both->second);
}

tensor::Result<Tensor> CanvasProjector::refresh_vector_fft_power_db_tensor(bool inverse) {
  if (auto ok = refresh(); !ok) return tensor::fail(ok.error());
  return vector_fft_power(inverse);
}

float InfiniteZSpacePatch::eta_bar() const {
  if (mellin_weights.empty()) return 0.0f;
  float sum = 0.0f;
  for (float w : mellin_weights) sum = sum + w;
  // The mean is taken before the absolute value, so weights of opposite sign cancel: {1, -1} gives
  // 0, while {0.5, 1.5} has mean 1 and gives about 0.76.
  return std::fabs(std::tanh(sum / static_cast<float>(mellin_weights.size())));
}

tensor::Result<InfiniteZSpacePatch> emit_zspace_patch(std::size_t steps, float dimension, float zoom) {
  if (!std::isfinite(dimension)) return tensor::fail(TensorError::invalid_value("dimension"));
  const float d = std::max(dimension, 0.5f);
  const float z = std::isfinite(zoom) ? std::max(zoom, 1.0f) : 1024.0f;
  const std::size_t n = steps < 5 ? 4 : steps;
  const float l = std::log(z);
  const float log_start = -l;
  // The grid starts at x = 1 / zoom and its logarithms cover [-l, 1) in n equal steps. The added 1
  // keeps the step positive at zoom 1, where l is 0: four steps then sit at 0, 0.25, 0.5 and 0.75.
  const float log_step = (std::fabs(l) + 1.0f) / static_cast<float>(n);
  const auto mellin_failure = [](const frac::MellinError& e) {
    return TensorError::backend_failure("mellin", e.message());
  };
  std::vector<Complex> samples;
  samples.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const float x = std::exp(static_cast<float>(k) * log_step + log_start);
    const Complex s{std::cos(std::sqrt(d + x)), std::tanh(x * d)};
    if (!std::isfinite(s.re) || !std::isfinite(s.im)) {
      return tensor::fail(mellin_failure(frac::MellinError::non_finite_sample(k)));
    }
    samples.push_back(s);
  }
  // samples is not moved into the grid, because the density loop below still reads it.
  auto grid = frac::MellinLogGrid::create(samples, log_start, log_step);
  if (!grid) return tensor::fail(mellin_failure(grid.error()));
  InfiniteZSpacePatch patch;
  patch.mellin_weights = grid->weights();
  patch.density.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Counting from k + 1 makes the ramp run from 1/n up to exactly 1. With n = 4 and d = 2 the
    // sample magnitudes are scaled by 0.25, 0.5, 0.75 and 1.
    const float base = static_cast<float>(k + 1) / static_cast<float>(n);
    patch.density.push_back(std::pow(base, d / 2.0f) * std::hypot(samples[k].re, samples[k].im));
  }
  patch.support = grid->support();
  // The patch records the clamped dimension and zoom actually used, which can differ from the
  // arguments.
  patch.dimension = d;
  patch.zoom = z;
  return patch;
}

tensor::Result<InfiniteZSpacePatch> emit_zspace_patch_default(float dimension) {
  // The infinite zoom deliberately selects the 1024 fallback, so the log step is (ln 1024 + 1) /
  // 96, about 0.083.
  return emit_zspace_patch(96, dimension, std::numeric_limits<float>::infinity());
}

}  // namespace qn::pure
