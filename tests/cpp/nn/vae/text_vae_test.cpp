/*
 * Tests the text VAE, which turns a string into a vector of doubles twice as long as its character
 * window and hands that vector to an inner dense VAE. A call goes from text to encoding,
 * optionally through a Mellin basis, and then to the inner model's forward, training or evaluation
 * pass. The text calls are compared exactly with the same calls on encodings made beforehand. The
 * inner model's step counter and decoder show whether a refused call has left any trace.
 */
#include "nn/vae/text_vae.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vae_test_support.h"

namespace {

using namespace vae_test;
using qn::nn::vae::MellinBasis;
using qn::nn::vae::ZSpaceTextVae;
using Kind = TensorError::Kind;

// The seed is fixed at 42, so two calls with equal arguments give identical models. The twin
// comparisons below depend on that.
ZSpaceTextVae make_text(std::uint64_t window, std::uint64_t latent = 4, float temperature = 1.0f) {
  auto v = ZSpaceTextVae::create(window, latent, 42, -1.0f, temperature);
  EXPECT_TRUE(v.has_value());
  return std::move(*v);
}

TEST(ZSpaceTextVae, ConstructionChecksRunInOrder) {
  // Doubling 2^63 for the input size gives 2^64, which wraps to 0 in 64 bits, so the overflow has
  // to be caught before the product is used.
  const std::uint64_t big = std::uint64_t{1} << 63;
  const struct {
    std::uint64_t window, latent;
    float curvature, temperature;
    Kind kind;
    const char* label;
  } cases[] = {
      {0, 0, 1.0f, 0.0f, Kind::InvalidValue, "zspace_text_vae_window_chars"},
      {4, 0, 1.0f, 0.0f, Kind::InvalidValue, "zspace_text_vae_latent_dim"},
      {4, 2, 0.0f, 0.0f, Kind::NonHyperbolicCurvature, nullptr},
      {4, 2, std::nanf(""), 1.0f, Kind::NonHyperbolicCurvature, nullptr},
      {4, 2, -1.0f, 0.0f, Kind::NonPositiveTemperature, nullptr},
      {big, 2, 0.5f, 1.0f, Kind::NonHyperbolicCurvature, nullptr},
      {big, 2, -1.0f, 1.0f, Kind::InvalidValue, "zspace_text_vae_input_dim_overflow"},
      {~std::uint64_t{0}, 2, -1.0f, 1.0f, Kind::InvalidValue, "zspace_text_vae_input_dim_overflow"},
      {std::uint64_t{1} << 40, 2, -1.0f, 1.0f, Kind::InvalidValue, "zspace_vae_dims"},
  };
  // Rows with several bad arguments expect the error of the earliest check: the first row is wrong
  // in all four, yet the window is reported. A window of 2^40 doubles without overflow and is
  // refused by the inner model, under that model's own label.
  for (const auto& c : cases) {
    const auto v = ZSpaceTextVae::create(c.window, c.latent, 1, c.curvature, c.temperature);
    ASSERT_FALSE(v.has_value()) << c.window;
    expect_error(v.error(), c.kind, c.label);
  }
  const ZSpaceTextVae t = make_text(16, 5);
  EXPECT_EQ(t.input_dim(), 32u);
  EXPECT_EQ(t.latent_dim(), 5u);
  EXPECT_EQ(t.window_chars(), 16u);
  EXPECT_EQ(t.curvature(), -1.0f);
  EXPECT_STREQ(t.optimizer(), "sgd");
}

TEST(ZSpaceTextVae, WindowsCountCharactersAndPadWithSpaces) {
  const ZSpaceTextVae t = make_text(4);
  // Each pair must encode alike in a window of four: short text is padded, long text is cut, and
  // empty text becomes four spaces. In the last pair the first two characters take five bytes but
  // count as two, so x and y still fit and z is dropped.
  const struct {
    const char* a;
    const char* b;
  } same[] = {{"ab", "ab  "}, {"abcdef", "abcd"}, {"", "    "}, {"\xC3\xA9\xE2\x82\xAC" "xyz", "\xC3\xA9\xE2\x82\xAC" "xy"}};
  for (const auto& c : same) {
    const auto a = t.encode_text(c.a), b = t.encode_text(c.b);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->size(), 8u);
    EXPECT_EQ(*a, *b) << c.a;
  }
  EXPECT_NE(*t.encode_text("ab"), *t.encode_text("abc"));
  // Two characters, the first of two bytes: "\xC3\xA9" and b.
  const ZSpaceTextVae two = make_text(2);
  // The literal is split because b and c are hex digits and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(*two.encode_text("\xC3\xA9" "bc"), *two.encode_text("\xC3\xA9" "b"));
  EXPECT_NE(*two.encode_text("\xC3\xA9" "bc"), *two.encode_text("\xC3" "b"));
  // The encoding is the wave encoder's, as doubles.
  const auto enc = qn::pure::LanguageWaveEncoder::create(-1.0f, 1.0f);
  const auto z = enc->encode_z_space("ab  ");
  const auto e = t.encode_text("ab");
  // Widening a float to a double is exact, so plain equality is the right test here.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ((*e)[i], static_cast<double>(z->data()[i]));
}

TEST(ZSpaceTextVae, EncodedFormsCheckTheirLength) {
  ZSpaceTextVae t = make_text(16);
  const std::vector<double> short_vec(31, 0.1);
  EXPECT_EQ(t.forward_encoded(short_vec).error(), TensorError::invalid_dimensions(31, 32));
  EXPECT_EQ(t.forward_mean_encoded(short_vec).error(), TensorError::invalid_dimensions(31, 32));
  EXPECT_EQ(t.train_encoded(short_vec, 0.1, 0.0).error(), TensorError::invalid_dimensions(31, 32));
  // The short vector comes second, so a check of the first entry alone would miss it.
  const std::vector<std::vector<double>> batch = {std::vector<double>(32, 0.1), short_vec};
  EXPECT_EQ(t.train_encoded_batch(batch, 0.1, 0.0).error(), TensorError::invalid_dimensions(31, 32));
  EXPECT_EQ(t.evaluate_encoded_batch(batch, 0.0).error(), TensorError::invalid_dimensions(31, 32));
  EXPECT_EQ(t.vae().optimizer_step(), 0u);
  // The text forms are the encoded forms of the text's encoding.
  const auto encoded = *t.encode_text("hello");
  EXPECT_EQ(t.forward_mean_text("hello")->reconstruction, t.forward_mean_encoded(encoded)->reconstruction);
}

TEST(ZSpaceTextVae, MellinFormsInsistOnABasisOfInputDim) {
  ZSpaceTextVae t = make_text(16);
  // The basis is all ones, so its length of 31 is what gets it refused.
  const auto bad = t.encode_text_with_mellin("hello", MellinBasis::constant(31, 1.0));
  EXPECT_EQ(bad.error(), TensorError::invalid_dimensions(31, 32));
  const MellinBasis basis = MellinBasis::ramp(32, 0.5, 1.5);
  const auto good = t.encode_text_with_mellin("hello", basis);
  ASSERT_TRUE(good.has_value());
  double sq = 0.0;
  for (const double v : *good) sq += v * v;
  EXPECT_NEAR(sq, 1.0, 1e-12);
  EXPECT_EQ(*good, basis.project(*t.encode_text("hello")));
  // The target in the stats is the vector the model was given, which shows that the projected
  // encoding, not the plain one, reached it.
  EXPECT_EQ(t.forward_mean_text_with_mellin("hello", basis)->stats.target, *good);
  const std::vector<std::string> texts = {"a", "b"};
  // A default basis has length 0 and is refused here, although the dense model's own Mellin calls
  // accept one.
  EXPECT_EQ(t.train_text_batch_with_mellin(texts, MellinBasis(), 0.1, 0.0).error(),
            TensorError::invalid_dimensions(0, 32));
  EXPECT_EQ(t.vae().optimizer_step(), 0u);
  const auto st = t.train_text_batch_with_mellin(texts, basis, 0.1, 0.0);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->batch_size, 2u);
  // Two texts in one batch make one optimiser step, not two.
  EXPECT_EQ(t.vae().optimizer_step(), 1u);
}

TEST(ZSpaceTextVae, BatchesEncodeEveryTextBeforeTraining) {
  // A huge temperature overflows the spectrum of some windows: their encoding
  // is not finite, and a batch holding one trains nothing.
  ZSpaceTextVae t = make_text(2, 3, 3e38f);
  ZSpaceTextVae twin = make_text(2, 3, 3e38f);
  const std::vector<std::string> texts = {"ab", "\xCF\xA8\xCF\xA8"};  // U+03E8 twice
  const auto broken = t.encode_text(texts[1]);
  // Either outcome counts as broken: the encoder may report an error or return values that are not
  // finite.
  const bool non_finite =
      !broken.has_value() || std::any_of(broken->begin(), broken->end(), [](double v) { return !std::isfinite(v); });
  ASSERT_TRUE(non_finite);
  // The first text encodes well on its own, so a loop that trained while encoding would already
  // have moved the decoder.
  EXPECT_FALSE(t.train_text_batch(texts, 0.1, 0.0).has_value());
  EXPECT_EQ(t.vae().optimizer_step(), 0u);
  EXPECT_EQ(t.vae().parameters().decoder, twin.vae().parameters().decoder);
  const std::vector<std::string> none;
  expect_error(t.train_text_batch(none, 0.1, 0.0).error(), Kind::EmptyInput, "zspace_vae_train_batch");
  expect_error(t.evaluate_text_batch(none, 0.0).error(), Kind::EmptyInput, "zspace_vae_evaluate_batch");
  // Batches of texts train like batches of their encodings.
  const std::vector<std::string> good = {"ab", "ba", "zz"};
  std::vector<std::vector<double>> encoded;
  for (const auto& s : good) encoded.push_back(*twin.encode_text(s));
  // The refused batches left t as fresh as its twin, so both start this step from the same
  // parameters and must end on the same bits.
  ASSERT_TRUE(t.train_text_batch(good, 0.1, 0.2).has_value());
  ASSERT_TRUE(twin.train_encoded_batch(encoded, 0.1, 0.2).has_value());
  EXPECT_EQ(t.vae().parameters().decoder, twin.vae().parameters().decoder);
  EXPECT_EQ(t.evaluate_text_batch(good, 0.2)->weighted_loss, twin.evaluate_encoded_batch(encoded, 0.2)->weighted_loss);
}

TEST(ZSpaceTextVae, PassesOptimiserAndRefinementToTheInnerModel) {
  ZSpaceTextVae t = make_text(3, 2);
  ASSERT_TRUE(t.configure_optimizer(" Adam", {}).has_value());
  EXPECT_STREQ(t.optimizer(), "adam");
  ASSERT_TRUE(t.train_text("abc", 0.01, 0.0).has_value());
  EXPECT_EQ(t.vae().optimizer_step(), 1u);
  t.reset_optimizer();
  EXPECT_EQ(t.vae().optimizer_step(), 0u);
  const auto s = t.forward_text("abc");
  ASSERT_TRUE(s.has_value());
  // This is a copy, since auto drops the reference; a reference would follow the refinement and
  // compare equal to itself.
  const auto before = t.vae().parameters().decoder;
  ASSERT_TRUE(t.refine_decoder(*s, 0.05).has_value());
  EXPECT_NE(t.vae().parameters().decoder, before);
}

}  // namespace
