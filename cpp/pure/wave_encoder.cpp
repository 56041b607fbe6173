/*
 * Turns text into a complex spectrum, and on request into points in a hyperbolic disc. UTF-8 input
 * is first decoded to code points, with damaged bytes replaced, so the byte and code point
 * overloads share one path. Each character becomes one real sample, a direct Fourier sum over the
 * samples gives as many complex values, and the disc form squashes each magnitude while keeping
 * its angle. Curvature and temperature are checked once at creation, and the encoding steps rely
 * on that.
 */
#include "pure/wave_encoder.h"

#include <cmath>
#include <vector>

#include "tensor/kernels/cpu_pool.h"
#include "tensor/elementwise.h"

namespace qn::pure {

using tensor::TensorError;

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr float kMinusTwoPi = -6.2831855f;
// Terms below which the spectrum stays on the calling thread.
constexpr std::size_t kParallelTerms = 1 << 16;

// Length of the well-formed sequence starting at s[i] and its value, or 0 and
// the length of the maximal ill-formed subpart to replace.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  // C0 and C1 could only start overlong forms, and bytes from F5 up would exceed U+10FFFF, so they
  // fall through to the error branch with stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    value = c & 0x0F;
    // Only the second byte has a narrower range: E0 and F0 exclude overlong forms, ED excludes the
    // surrogates, and F4 stops at U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char t = b(i + k);
    const unsigned char first_lo = k == 1 ? lo : 0x80;
    const unsigned char first_hi = k == 1 ? hi : 0xBF;
    if (t < first_lo || t > first_hi) break;
    // Each continuation byte adds six bits: C3 A9 gives 3 * 64 + 41 = 233, which is U+00E9.
    value = (value << 6) | (t & 0x3F);
  }
  if (k <= need) {
    // k counts the bytes accepted so far, without the one that broke the sequence. E2 82 41
    // therefore skips two bytes as one replacement, and 41 is then decoded as A.
    bad = k;
    return 0;
  }
  out = value;
  return need + 1;
}

}  // namespace

std::u32string decode_utf8_lossy(std::string_view text) {
  std::u32string out;
  // A code point uses at least one byte, so this capacity is enough. Each pass also advances by at
  // least one byte, so the loop ends.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    std::size_t bad = 0;
    const std::size_t used = decode_one(text, i, c, bad);
    if (used == 0) {
      out.push_back(kReplacement);
      i += bad;
    } else {
      out.push_back(c);
      i += used;
    }
  }
  return out;
}

tensor::Result<LanguageWaveEncoder> LanguageWaveEncoder::create(float curvature, float temperature) {
  // Written as negations so that NaN fails too; encode_z_space takes the square root of
  // -curvature_ without another check.
  if (!(curvature < 0.0f)) return tensor::fail(TensorError::non_hyperbolic_curvature(curvature));
  if (!(temperature > 0.0f)) return tensor::fail(TensorError::non_positive_temperature(temperature));
  return LanguageWaveEncoder(curvature, temperature);
}

tensor::Result<ComplexTensor> LanguageWaveEncoder::encode_wave(std::string_view text) const {
  return encode_wave(decode_utf8_lossy(text));
}

tensor::Result<ComplexTensor> LanguageWaveEncoder::encode_wave(std::u32string_view chars) const {
  const std::size_t n = chars.size();
  if (n == 0) return tensor::fail(TensorError::empty_input("text"));
  const float nf = static_cast<float>(n);
  std::vector<float> signal(n);
  for (std::size_t j = 0; j < n; ++j) {
    // Only the low ten bits count, so U+0041 and U+0441 both give 65 / 1024. The sine term then
    // separates equal characters by position.
    const float low = static_cast<float>(static_cast<std::uint32_t>(chars[j]) & 1023u) / 1024.0f;
    signal[j] = (low + std::fabs(std::sin(static_cast<float>(j + 1) / nf))) * temperature_;
  }
  std::vector<Complex> spectrum(n);
  const float step = kMinusTwoPi / nf;
  // Every X(k) is summed over j in order on one thread, so the values do not
  // depend on how the k range is split.
  tensor::for_each_chunk(n, n, kParallelTerms, [&](std::size_t k0, std::size_t k1) {
    for (std::size_t k = k0; k < k1; ++k) {
      const float theta = static_cast<float>(k) * step;
      float re = 0.0f, im = 0.0f;
      for (std::size_t j = 0; j < n; ++j) {
        const float angle = static_cast<float>(j) * theta;
        re = re + signal[j] * std::cos(angle);
        im = im + signal[j] * std::sin(angle);
      }
      spectrum[k] = {re, im};
    }
  });
  return ComplexTensor::create(1, n, std::move(spectrum));
}

tensor::Result<tensor::Tensor> LanguageWaveEncoder::encode_z_space(std::string_view text) const {
  return encode_z_space(decode_utf8_lossy(text));
}

tensor::Result<tensor::Tensor> LanguageWaveEncoder::encode_z_space(std::u32string_view chars) const {
  auto wave = encode_wave(chars);
  if (!wave) return tensor::fail(wave.error());
  const auto& values = wave->data();
  if (values.empty()) return tensor::fail(TensorError::empty_input("wave"));
  const float c = std::sqrt(-curvature_);
  std::vector<float> points;
  points.reserve(values.size() * 2);
  for (const Complex& z : values) {
    // Any magnitude maps into 0 to 1, though float rounding reaches 1 for large ones. With
    // curvature -4, z = 0.3 + 0.4i has magnitude 0.5 and c = 2, so r = tanh(1) = 0.762 and the
    // point is about (0.457, 0.609).
    const float r = std::tanh(std::sqrt(z.re * z.re + z.im * z.im) * c);
    const float phi = std::atan2(z.im, z.re);
    points.push_back(r * std::cos(phi));
    points.push_back(r * std::sin(phi));
  }
  // Read before the call, because points is moved from in the same argument list. The row holds
  // two floats per character.
  const std::size_t width = points.size();
  auto flat = tensor::Tensor::from_vec(1, width, std::move(points));
  if (!flat) return flat;
  return tensor::project_to_poincare_with_backend(*flat, tensor::TensorBackend::Auto, curvature_);
}

}  // namespace qn::pure
