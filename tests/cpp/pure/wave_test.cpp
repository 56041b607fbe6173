/*
 * These tests cover complex matrices, the encoder that turns text into a discrete Fourier
 * spectrum, and the UTF-8 decoding of its characters. A text becomes one real sample per
 * character, encode_wave sums those samples into one complex value per frequency, and
 * encode_z_space returns twice as many real columns. Expected values are worked out by hand or
 * recomputed in the test, and one test demands bit-for-bit equality with a sequential sum.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pure/complex_tensor.h"
#include "pure/wave_encoder.h"

namespace qn::pure {
namespace {

using Kind = tensor::TensorError::Kind;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Shape errors carry numbers: zeros reports the rows and columns asked for, and create reports the
// 4 elements that a 2 by 2 matrix needs followed by the 3 it received.
TEST(ComplexTensorCore, ConstructionProductAndRealView) {
  auto zero_rows = ComplexTensor::zeros(0, 3);
  ASSERT_FALSE(zero_rows.has_value());
  EXPECT_EQ(zero_rows.error().kind(), Kind::InvalidDimensions);
  EXPECT_EQ(zero_rows.error().u0(), 0u);
  EXPECT_EQ(zero_rows.error().u1(), 3u);
  auto short_data = ComplexTensor::create(2, 2, std::vector<Complex>(3));
  ASSERT_FALSE(short_data.has_value());
  EXPECT_EQ(short_data.error().kind(), Kind::DataLength);
  EXPECT_EQ(short_data.error().u0(), 4u);
  EXPECT_EQ(short_data.error().u1(), 3u);

  // (1 + 2i)(3 + 4i) = (3 - 8) + (4 + 6)i = -5 + 10i.
  auto a = *ComplexTensor::create(1, 1, {{1, 2}});
  auto b = *ComplexTensor::create(1, 1, {{3, 4}});
  auto p = *a.matmul(b);
  EXPECT_EQ(p.data()[0], (Complex{-5, 10}));

  // [[1, i], [2, 1-i]] x [[1], [i]] = [[1 + i*i], [2 + (1-i) i]] = [[0], [3 + i]]
  auto m = *ComplexTensor::create(2, 2, {{1, 0}, {0, 1}, {2, 0}, {1, -1}});
  auto v = *ComplexTensor::create(2, 1, {{1, 0}, {0, 1}});
  auto mv = *m.matmul(v);
  EXPECT_EQ(mv.rows(), 2u);
  EXPECT_EQ(mv.cols(), 1u);
  EXPECT_EQ(mv.data()[0], (Complex{0, 0}));
  EXPECT_EQ(mv.data()[1], (Complex{3, 1}));

  auto wide = *ComplexTensor::zeros(2, 3);
  auto square = *ComplexTensor::zeros(2, 2);
  auto mismatch = wide.matmul(square);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), Kind::ShapeMismatch);
  EXPECT_EQ(mismatch.error().message(), "shape mismatch: left=(2, 3), right=(2, 2) cannot be combined");

  // The real view interleaves real and imaginary parts, so a row of two complex values becomes
  // four real columns.
  auto row = *ComplexTensor::create(1, 2, {{1, 2}, {3, -1}});
  auto real = *row.to_tensor();
  EXPECT_EQ(real.rows(), 1u);
  EXPECT_EQ(real.cols(), 4u);
  EXPECT_EQ(std::vector<float>(real.data().begin(), real.data().end()), (std::vector<float>{1, 2, 3, -1}));
}

// The curvature must be negative and the temperature positive. NaN fails both rules, while
// infinities with the right sign are accepted.
TEST(WaveEncoderCore, CreateChecks) {
  struct Case {
    float curvature, temperature;
    Kind kind;
  };
  const Case cases[] = {{0, 1, Kind::NonHyperbolicCurvature},
                        {kNaN, 1, Kind::NonHyperbolicCurvature},
                        {-1, 0, Kind::NonPositiveTemperature},
                        {-1, kNaN, Kind::NonPositiveTemperature}};
  for (const Case& c : cases) {
    auto e = LanguageWaveEncoder::create(c.curvature, c.temperature);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), c.kind);
  }
  EXPECT_TRUE(LanguageWaveEncoder::create(-std::numeric_limits<float>::infinity(),
                                          std::numeric_limits<float>::infinity())
                  .has_value());
}

TEST(WaveEncoderCore, SpectrumAndBallPoints) {
  auto enc = *LanguageWaveEncoder::create(-1.0f, 1.0f);
  auto empty = enc.encode_wave("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "text must not be empty for this computation");

  // A sample is the code point's low ten bits over 1024 plus |sin((j + 1) / n)|, scaled by the
  // temperature. For "a" that is 97/1024 + sin(1) = 0.0947 + 0.8415 = 0.9362.
  auto a = *enc.encode_wave("a");
  ASSERT_EQ(a.cols(), 1u);
  EXPECT_NEAR(a.data()[0].re, 0.9361975f, 1e-6f);
  EXPECT_EQ(a.data()[0].im, 0.0f);

  // The samples are 0.5742 and 0.9372. Frequency 0 is their sum, 1.5113, and frequency 1 their
  // difference, -0.3630.
  auto ab = *enc.encode_wave("ab");
  ASSERT_EQ(ab.cols(), 2u);
  EXPECT_NEAR(ab.data()[0].re, 1.5113262f, 1e-6f);
  EXPECT_NEAR(ab.data()[1].re, -0.3630220f, 1e-6f);
  EXPECT_NEAR(ab.data()[1].im, 0.0f, 1e-6f);

  // Characters, not bytes, count; only the low ten bits of a code point matter.
  auto latin = *enc.encode_wave("A\u00e9x");
  // U+0441 masked to ten bits is 0x41, the code of "A", so both texts give the same samples. Each
  // has three characters although its byte count is higher.
  auto cyrillic = *enc.encode_wave("\u0441\u00e9x");
  EXPECT_EQ(latin.cols(), 3u);
  EXPECT_EQ(latin.data(), cyrillic.data());

  auto z = *enc.encode_z_space("a");
  ASSERT_EQ(z.cols(), 2u);
  EXPECT_NEAR(z.data()[0], 0.6252f, 1e-4f);
  EXPECT_EQ(z.data()[1], 0.0f);

  // Eleven characters give 22 columns, and the whole row taken as one vector must lie strictly
  // inside the unit ball.
  auto warm = *LanguageWaveEncoder::create(-2.0f, 3.0f);
  auto pts = *warm.encode_z_space("hello world");
  EXPECT_EQ(pts.cols(), 22u);
  float norm = 0;
  for (float v : pts.data()) norm += v * v;
  EXPECT_LT(std::sqrt(norm), 1.0f);
  EXPECT_GT(std::sqrt(norm), 0.0f);
}

// The comparison is exact, so the order of the float operations is part of the contract: theta is
// formed from k first, then multiplied by j, and terms are added in rising j. Splitting one
// frequency's sum among threads would change the rounding; sharing out whole frequencies does not.
TEST(WaveEncoderCore, LongTextMatchesTheSequentialSum) {
  // Long enough for the pool; each X(k) must equal the plain ordered sum.
  std::string text;
  for (int i = 0; i < 400; ++i) text += static_cast<char>('a' + (i * 7) % 26);
  auto enc = *LanguageWaveEncoder::create(-1.0f, 0.5f);
  auto wave = *enc.encode_wave(text);
  const size_t n = text.size();
  const float step = -6.2831855f / static_cast<float>(n);
  // The sample covers the constant term, the lowest frequency, one near the middle and the last
  // one.
  for (size_t k : {size_t{0}, size_t{1}, size_t{199}, n - 1}) {
    const float theta = static_cast<float>(k) * step;
    float re = 0, im = 0;
    for (size_t j = 0; j < n; ++j) {
      const float x = (static_cast<float>(static_cast<unsigned char>(text[j]) & 1023u) / 1024.0f +
                       std::fabs(std::sin(static_cast<float>(j + 1) / static_cast<float>(n)))) *
                      0.5f;
      const float angle = static_cast<float>(j) * theta;
      re = re + x * std::cos(angle);
      im = im + x * std::sin(angle);
    }
    EXPECT_EQ(wave.data()[k].re, re) << k;
    EXPECT_EQ(wave.data()[k].im, im) << k;
  }
}

// Each ill-formed stretch yields one U+FFFD per maximal valid prefix. E2 82 is a good start cut
// short, so it gives one. ED cannot be followed by A0, nor can C0 start a sequence, so in those
// rows each byte is replaced separately.
TEST(Utf8Lossy, ReplacesIllFormedSequences) {
  struct Case {
    std::string bytes;
    std::u32string chars;
  };
  const Case cases[] = {
      {"ab", U"ab"},
      {"\xc3\xa9", U"\u00e9"},
      {"\xf0\x9f\x98\x80", U"\U0001F600"},
      {"a\xffz", U"a\uFFFDz"},
      {"\xe2\x82", U"\uFFFD"},          // truncated three-byte sequence: one replacement
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xc0\xaf", U"\uFFFD\uFFFD"},    // overlong
  };
  for (const Case& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.chars) << c.bytes;
}

}  // namespace
}  // namespace qn::pure
