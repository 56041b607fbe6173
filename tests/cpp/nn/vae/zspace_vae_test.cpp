/*
 * Tests the dense VAE through its whole interface: encoding, decoding, sampling, single and
 * batched training, evaluation, decoder refinement and the Mellin variants. An input goes through
 * the mean and log-variance heads to a latent and back through the decoder, and the stats compare
 * the result with the input. Training and evaluation decode the mean, while forward and
 * sample_latent draw noise from a generator seeded at creation. Parameters, optimiser state and
 * that generator are the model's mutable state, and many tests compare them with an identical twin
 * to show that a call left them alone.
 */
#include "nn/vae/zspace_vae.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "util/rng.h"
#include "vae_test_support.h"

namespace {

using namespace vae_test;
using qn::nn::vae::MellinBasis;
using qn::nn::vae::ZSpaceVaeGradients;
using qn::nn::vae::ZSpaceVaeOptimizerSettings;
using qn::nn::vae::ZSpaceVaeState;
using Kind = TensorError::Kind;

// The usual input for the (3, 2) model. The identity encoder keeps 1 and 2 and drops the 3, so all
// of the reconstruction error falls on row 2.
const std::vector<double> kX = {1, 2, 3};

TEST(ZSpaceVae, FreshModelEncodesAndReconstructs) {
  const ZSpaceVae v = make_vae(3, 2, 7);
  const auto e = v.encode(kX);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->mu, (std::vector<double>{1, 2}));
  EXPECT_EQ(e->logvar, (std::vector<double>{-3, -3}));
  const auto s = v.forward_mean(kX);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->latent, (std::vector<double>{1, 2}));
  EXPECT_EQ(s->reconstruction, (std::vector<double>{1, 2, 0}));
  // The reconstruction loss is a mean over the inputs: the single error of 3 gives 9 / 3 = 3.
  EXPECT_DOUBLE_EQ(s->stats.recon_loss, 3.0);
  // Half the sum of mu^2 + exp(logvar) - logvar - 1: the two terms are 3 + e^-3 and 6 + e^-3, and
  // half their sum is 4.5 + e^-3.
  EXPECT_DOUBLE_EQ(s->stats.kl_loss, 4.549787068367864);
  // The negative sum of the two losses, with the KL term at full weight.
  EXPECT_DOUBLE_EQ(s->stats.evidence_lower_bound, -7.549787068367864);
  EXPECT_EQ(s->stats.target, kX);
  // Wider than tall: the rectangular identities cover the shorter side.
  const ZSpaceVae wide = make_vae(2, 3);
  EXPECT_EQ(wide.encode(std::vector<double>{4, 5})->mu, (std::vector<double>{4, 5, 0}));
  // The decoder has two rows and three columns here, so the third latent value has no effect.
  EXPECT_EQ(*wide.decode(std::vector<double>{4, 5, 6}), (std::vector<double>{4, 5}));
  // Zero sizes give empty tensors.
  const ZSpaceVae empty = make_vae(0, 0);
  EXPECT_TRUE(empty.encode(std::vector<double>{})->mu.empty());
}

TEST(ZSpaceVae, OneSgdStepMovesOnlyTheDecoderRowWithTheError) {
  // The error on row 2 is -3 and its gradient is 2/3 of that, -2. Times the latent (1, 2) this
  // gives -2 and -4 for the weights, and -2 for the bias, so a rate of 0.1 moves them by 0.2, 0.4
  // and 0.2.
  ZSpaceVae v = make_vae(3, 2);
  const auto s = v.train_step(kX, 0.1, 0.0);
  ASSERT_TRUE(s.has_value());
  EXPECT_DOUBLE_EQ(s->stats.recon_loss, 3.0);  // the pass before the update
  const auto& p = v.parameters();
  EXPECT_DOUBLE_EQ(p.decoder[0 * 3 + 2], 0.2);  // row 2, column 0
  EXPECT_DOUBLE_EQ(p.decoder[1 * 3 + 2], 0.4);  // row 2, column 1
  EXPECT_DOUBLE_EQ(p.bias_decoder[2], 0.2);
  // Row 2 of the fresh decoder is zero, so the error sends no gradient back to the latent and the
  // encoder stays put.
  EXPECT_EQ(p.encoder_mu, make_vae(3, 2).parameters().encoder_mu);
  EXPECT_EQ(v.optimizer_step(), 1u);
  const auto after = v.forward_mean(kX);
  // The updated row gives 0.2 * 1 + 0.4 * 2 + 0.2 = 1.2. The error falls to 1.8, and 3.24 / 3 =
  // 1.08.
  EXPECT_NEAR(after->reconstruction[2], 1.2, 1e-15);
  EXPECT_NEAR(after->stats.recon_loss, 1.08, 1e-15);
}

TEST(ZSpaceVae, RefineDecoderClampsItsRate) {
  // Rates are clamped to the range from 1e-6 to 0.1, so zero and negative rates still take a tiny
  // step.
  const struct {
    double rate;
    double applied;
  } cases[] = {{0.0625, 0.0625}, {5.0, 0.1}, {0.0, 1e-6}, {-3.0, 1e-6}};
  for (const auto& c : cases) {
    ZSpaceVae v = make_vae(3, 2);
    const auto s = v.forward_mean(kX);
    ASSERT_TRUE(v.refine_decoder(*s, c.rate).has_value());
    const auto& p = v.parameters();
    // d = reconstruction - target = (0, 0, -3); latent = (1, 2).
    EXPECT_DOUBLE_EQ(p.decoder[2], 3 * c.applied) << c.rate;
    EXPECT_DOUBLE_EQ(p.decoder[5], 6 * c.applied) << c.rate;
    EXPECT_DOUBLE_EQ(p.bias_decoder[2], 3 * c.applied) << c.rate;
    EXPECT_EQ(p.encoder_mu, make_vae(3, 2).parameters().encoder_mu);
    // Refinement bypasses the optimiser and does not count as a step.
    EXPECT_EQ(v.optimizer_step(), 0u);
  }
  // A state of other sizes is refused and changes nothing.
  ZSpaceVae v = make_vae(3, 2);
  // The foreign latent has the right length of 2, so it is the reconstruction of 4 that gives the
  // state away.
  const auto foreign = make_vae(4, 2).forward_mean(std::vector<double>{1, 2, 3, 4});
  const auto e = v.refine_decoder(*foreign, 0.1);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), TensorError::invalid_dimensions(4, 3));
  EXPECT_EQ(v.parameters().decoder, make_vae(3, 2).parameters().decoder);
  // A NaN rate has no place in the clamp: refused, the decoder stays as it was.
  const auto s = v.forward_mean(kX);
  const auto nan_rate = v.refine_decoder(*s, std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(nan_rate.has_value());
  EXPECT_EQ(nan_rate.error().kind(), Kind::NonFiniteValue);
  EXPECT_STREQ(nan_rate.error().label(), "zspace_vae_learning_rate");
  EXPECT_EQ(v.parameters().decoder, make_vae(3, 2).parameters().decoder);
  EXPECT_EQ(v.parameters().bias_decoder, make_vae(3, 2).parameters().bias_decoder);
}

TEST(ZSpaceVae, ChecksRunInOrderAndAFailedCallChangesNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Most rows break more than one rule, and the expected error shows which check comes first: the
  // input's length, its values, the rate, then the KL weight. Negative infinity as a rate is
  // reported as not finite rather than as not positive.
  const struct {
    std::vector<double> x;
    double lr, kl;
    Kind kind;
    const char* label;
    // Without a rate to check, evaluation moves on to the KL weight: the NaN rate in row three
    // becomes a complaint about -1, and the row with rate -inf succeeds because its weight is 0.
    std::optional<Kind> eval;  // what evaluate_batch, which takes no rate, reports
  } cases[] = {
      {{1, 2}, nan, -1, Kind::InvalidDimensions, nullptr, Kind::InvalidDimensions},
      {{1, nan, inf}, 0.0, -1, Kind::NonFiniteValue, "zspace_vae_input", Kind::NonFiniteValue},
      {kX, nan, -1, Kind::NonFiniteValue, "zspace_vae_learning_rate", Kind::InvalidValue},
      {kX, 0.0, -1, Kind::NonPositiveLearningRate, nullptr, Kind::InvalidValue},
      {kX, -inf, 0, Kind::NonFiniteValue, "zspace_vae_learning_rate", std::nullopt},
      {kX, 0.1, inf, Kind::NonFiniteValue, "zspace_vae_kl_weight", Kind::NonFiniteValue},
      {kX, 0.1, -0.1, Kind::InvalidValue, "zspace_vae_kl_weight", Kind::InvalidValue},
  };
  for (const auto& c : cases) {
    ZSpaceVae v = make_vae(3, 2, 9);
    // The twin gets the same seed and optimiser but none of the failing calls.
    ZSpaceVae twin = make_vae(3, 2, 9);
    ASSERT_TRUE(v.configure_optimizer("adam", {}).has_value());
    ASSERT_TRUE(twin.configure_optimizer("adam", {}).has_value());
    const auto r = v.train_step(c.x, c.lr, c.kl);
    ASSERT_FALSE(r.has_value());
    expect_error(r.error(), c.kind, c.label);
    const std::vector<std::vector<double>> batch = {c.x};
    const auto b = v.train_batch(batch, c.lr, c.kl);
    ASSERT_FALSE(b.has_value());
    // A batch of one must fail with the very message of the single step.
    EXPECT_EQ(b.error().message(), r.error().message());
    const auto ev = v.evaluate_batch(batch, c.kl);
    EXPECT_EQ(ev.has_value(), !c.eval.has_value());
    if (c.eval && !ev) {
      EXPECT_EQ(ev.error().kind(), *c.eval);
    }
    EXPECT_EQ(v.parameters().decoder, twin.parameters().decoder);
    EXPECT_EQ(v.optimizer_step(), 0u);
    // Both calls draw noise, so equal latents show that the failed calls took nothing from the
    // generator.
    EXPECT_EQ(v.forward(kX)->latent, twin.forward(kX)->latent);  // generator untouched
  }
  const auto e = make_vae(3, 2).forward_mean(std::vector<double>{nan, 1, 1});
  ASSERT_FALSE(e.has_value());
  expect_error(e.error(), Kind::NonFiniteValue, "zspace_vae_input");
  // The error carries the offending value, and NaN needs isnan because it compares unequal to
  // itself.
  EXPECT_TRUE(std::isnan(e.error().f0()));
}

TEST(ZSpaceVae, BatchesCheckEveryInputInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ZSpaceVae v = make_vae(3, 2);
  const std::vector<std::vector<double>> none;
  expect_error(v.train_batch(none, 0.1, 0.0).error(), Kind::EmptyInput, "zspace_vae_train_batch");
  expect_error(v.evaluate_batch(none, 0.0).error(), Kind::EmptyInput, "zspace_vae_evaluate_batch");
  // The empty batch is refused before the rates are looked at.
  expect_error(v.train_batch(none, nan, -1).error(), Kind::EmptyInput, "zspace_vae_train_batch");
  // The first input has a NaN and the second is short. The NaN is reported, so each input is
  // checked in full before the next; checking all lengths first would report the second.
  const std::vector<std::vector<double>> nan_first = {{1, nan, 3}, {1, 2}};
  EXPECT_EQ(v.train_batch(nan_first, 0.1, 0.0).error().kind(), Kind::NonFiniteValue);
  EXPECT_EQ(v.evaluate_batch(nan_first, 0.0).error().kind(), Kind::NonFiniteValue);
  const std::vector<std::vector<double>> short_second = {{1, 2, 3}, {1, 2}};
  EXPECT_EQ(v.train_batch(short_second, 0.1, 0.0).error(), TensorError::invalid_dimensions(2, 3));
  EXPECT_EQ(v.evaluate_batch(short_second, 0.0).error(), TensorError::invalid_dimensions(2, 3));
  EXPECT_EQ(v.optimizer_step(), 0u);
}

TEST(ZSpaceVae, BatchOfOneIsOneTrainStep) {
  for (const char* opt : {"sgd", "adam", "rmsprop"}) {
    ZSpaceVae a = with_parameters(make_vae(4, 3), patterned(make_vae(4, 3)));
    ZSpaceVae b = with_parameters(make_vae(4, 3), patterned(make_vae(4, 3)));
    ASSERT_TRUE(a.configure_optimizer(opt, {}).has_value());
    ASSERT_TRUE(b.configure_optimizer(opt, {}).has_value());
    const std::vector<double> x = {0.5, -1.0, 2.0, 0.25};
    const std::vector<std::vector<double>> batch = {x};
    for (int step = 0; step < 3; ++step) {
      const auto s = a.train_step(x, 0.05, 0.3);
      const auto st = b.train_batch(batch, 0.05, 0.3);
      // Exact equality is expected below, since averaging over one sample must not add any
      // rounding.
      ASSERT_TRUE(s.has_value() && st.has_value());
      EXPECT_EQ(st->recon_loss, s->stats.recon_loss);
      EXPECT_EQ(st->kl_loss, s->stats.kl_loss);
      EXPECT_EQ(st->optimizer_step, static_cast<std::uint64_t>(step + 1));
      EXPECT_STREQ(qn::nn::vae::optimizer_kind_name(st->optimizer), opt);
    }
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(*a.parameters().tensors()[k], *b.parameters().tensors()[k]) << opt;
  }
}

// The averaged gradient of a batch is the gradient of the mean weighted loss
// that evaluate_batch reports: checked against central differences.
TEST(ZSpaceVae, BatchGradientMatchesCentralDifferences) {
  const ZSpaceVae base = with_parameters(make_vae(4, 3), patterned(make_vae(4, 3)));
  const std::vector<std::vector<double>> batch = {{0.5, -1.0, 2.0, 0.25}, {-0.3, 0.8, 0.1, 1.5}, {1, 1, -1, 0}};
  const double kl = 0.4, lr = 1e-3;
  // Training works on a copy, because base supplies the starting point for every difference below.
  ZSpaceVae trained = base;
  const auto st = trained.train_batch(batch, lr, kl);
  ASSERT_TRUE(st.has_value());
  EXPECT_NEAR(st->update_l2, lr * st->gradient_l2, 1e-15);
  EXPECT_EQ(st->gradient_l2, st->clipped_gradient_l2);
  EXPECT_EQ(st->weighted_loss, st->recon_loss + kl * st->kl_loss);
  const auto before = base.evaluate_batch(batch, kl);
  // Training reports the losses from before its update, so evaluating the untouched model gives
  // the same numbers.
  EXPECT_EQ(before->recon_loss, st->recon_loss);
  EXPECT_EQ(before->weighted_loss, st->weighted_loss);
  EXPECT_EQ(before->learning_rate, 0.0);
  EXPECT_EQ(before->update_l2, 0.0);
  const double h = 1e-6;
  // The six tensors hold 46 elements for sizes 4 and 3, and each is moved up and down by h with
  // all the others fixed.
  for (std::size_t k = 0; k < 6; ++k) {
    const auto& p0 = *base.parameters().tensors()[k];
    for (std::size_t i = 0; i < p0.size(); ++i) {
      auto plus = base.parameters(), minus = base.parameters();
      (*plus.tensors()[k])[i] += h;
      (*minus.tensors()[k])[i] -= h;
      // Evaluation uses the mean latent and draws no noise, so the two losses differ by the moved
      // element alone.
      const double lp = with_parameters(base, plus).evaluate_batch(batch, kl)->weighted_loss;
      const double lm = with_parameters(base, minus).evaluate_batch(batch, kl)->weighted_loss;
      const double numeric = (lp - lm) / (2 * h);
      // The gradient is recovered from the step itself, g = (p0 - p1) / lr, which holds only for
      // unclipped SGD.
      const double analytic = (p0[i] - (*trained.parameters().tensors()[k])[i]) / lr;  // SGD: p - lr g
      EXPECT_NEAR(analytic, numeric, 1e-6) << "tensor " << k << " element " << i;
    }
  }
}

// Training decodes the mean, so the log-variance head reaches the loss through the KL term alone.
// At weight 0 its gradient is exactly zero and the head must keep its bits. For Adam and RMSprop
// the positive epsilon makes the update 0 / epsilon rather than 0 / 0.
TEST(ZSpaceVae, NoKlWeightLeavesTheLogVarianceHeadAlone) {
  for (const char* opt : {"sgd", "adam", "rmsprop"}) {
    ZSpaceVae v = with_parameters(make_vae(4, 3), patterned(make_vae(4, 3)));
    ASSERT_TRUE(v.configure_optimizer(opt, {}).has_value());
    const auto start = v.parameters();
    const std::vector<std::vector<double>> batch = {{0.5, -1.0, 2.0, 0.25}, {-0.3, 0.8, 0.1, 1.5}};
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(v.train_batch(batch, 0.01, 0.0).has_value());
      ASSERT_TRUE(v.train_step(batch[1], 0.01, 0.0).has_value());
    }
    EXPECT_EQ(v.parameters().encoder_logvar, start.encoder_logvar) << opt;
    EXPECT_EQ(v.parameters().bias_logvar, start.bias_logvar) << opt;
    EXPECT_NE(v.parameters().decoder, start.decoder) << opt;
    // The moments must stay zero as well, or a later step could move the head without any
    // gradient.
    for (const auto* m : {&v.optimizer_state().first_moments, &v.optimizer_state().second_moments}) {
      for (const double x : m->encoder_logvar) EXPECT_EQ(x, 0.0) << opt;
      for (const double x : m->bias_logvar) EXPECT_EQ(x, 0.0) << opt;
    }
  }
}

TEST(ZSpaceVae, NoiseComesFromTheSeededGeneratorOneDrawPerComponent) {
  ZSpaceVae a = make_vae(3, 2, 1234);
  ZSpaceVae b = make_vae(3, 2, 1234);
  // A separate generator with the model's seed. Its first draws must match the model's first
  // sample, so creating the model may not use up any.
  auto rng = qn::util::ChaCha12Rng::from_u64(1234);
  const std::vector<double> mu = {0.5, -1}, logvar = {0.2, -0.4};
  const auto z = a.sample_latent(mu, logvar);
  ASSERT_TRUE(z.has_value());
  for (std::size_t i = 0; i < 2; ++i) {
    // One draw for each component in index order, with the mean added last; exact equality depends
    // on both.
    EXPECT_EQ((*z)[i], rng.standard_normal() * std::exp(0.5 * logvar[i]) + mu[i]);
  }
  // Makes b draw as many values as a did, so the two forward calls below start from the same place
  // in the stream.
  EXPECT_TRUE(b.sample_latent(mu, logvar).has_value());
  const auto fa = a.forward(kX), fb = b.forward(kX);
  EXPECT_EQ(fa->latent, fb->latent);
  EXPECT_NE(fa->latent, a.forward(kX)->latent);
  EXPECT_EQ(*a.mean_latent(mu), mu);
  // Training and evaluation never draw.
  ZSpaceVae c = make_vae(3, 2, 1234), d = make_vae(3, 2, 1234);
  // The means and log-variances are passed in explicitly below, so the changed weights cannot
  // matter and a difference could come only from the generator.
  ASSERT_TRUE(c.train_step(kX, 0.1, 0.5).has_value());
  ASSERT_TRUE(c.evaluate_batch(std::vector<std::vector<double>>{kX}, 0.5).has_value());
  EXPECT_EQ(c.sample_latent(mu, logvar), d.sample_latent(mu, logvar));
}

TEST(ZSpaceVae, EntriesRefuseVectorsOfOtherSizes) {
  ZSpaceVae v = make_vae(3, 2);
  // In the expected errors the first number is the length received and the second the length
  // required.
  const std::vector<double> two = {1, 2}, four = {1, 2, 3, 4};
  EXPECT_EQ(v.encode(four).error(), TensorError::invalid_dimensions(4, 3));
  EXPECT_EQ(v.decode(kX).error(), TensorError::invalid_dimensions(3, 2));
  EXPECT_EQ(v.sample_latent(two, kX).error(), TensorError::invalid_dimensions(3, 2));
  EXPECT_EQ(v.mean_latent(kX).error(), TensorError::invalid_dimensions(3, 2));
  EXPECT_EQ(v.forward(two).error(), TensorError::invalid_dimensions(2, 3));
  // The basis fits the vector of 2, but the model's input size of 3 decides.
  EXPECT_EQ(v.encode_with_mellin(two, MellinBasis({1, 1})).error(), TensorError::invalid_dimensions(2, 3));
  EXPECT_EQ(v.decode_with_mellin(kX, MellinBasis()).error(), TensorError::invalid_dimensions(3, 2));
}

TEST(ZSpaceVae, MellinFormsProjectBeforeEncodingAndAfterDecoding) {
  const ZSpaceVae v = with_parameters(make_vae(3, 2), patterned(make_vae(3, 2)));
  // The bases have three, one and no elements. The dense model leaves a length mismatch to project
  // and does not insist on its own input size.
  for (const MellinBasis& basis : {MellinBasis({2, 0.5, 1}), MellinBasis({1.5}), MellinBasis()}) {
    const auto e = v.encode_with_mellin(kX, basis);
    const auto plain = v.encode(basis.project(kX));
    EXPECT_EQ(e->mu, plain->mu);
    EXPECT_EQ(e->logvar, plain->logvar);
    const std::vector<double> z = {0.3, -0.7};
    // The basis applies to the decoded output of length 3, not to the latent of length 2.
    EXPECT_EQ(*v.decode_with_mellin(z, basis), basis.project(*v.decode(z)));
  }
}

TEST(ZSpaceVae, RefusesSizesItCannotHold) {
  // The first product, 2^64, wraps to 0, so a check on the wrapped value would let it through.
  // 2^40 elements fit in 64 bits but would need 8 TiB as doubles. The last row multiplies to zero
  // and is still refused, so the sizes count on their own and not just their product.
  const struct {
    std::uint64_t d, l;
  } cases[] = {{std::uint64_t{1} << 32, std::uint64_t{1} << 32}, {std::uint64_t{1} << 40, 1}, {1, ~std::uint64_t{0}},
               {std::uint64_t{1} << 62, 0}};
  for (const auto& c : cases) {
    const auto v = ZSpaceVae::create(c.d, c.l, 1);
    ASSERT_FALSE(v.has_value()) << c.d << " x " << c.l;
    expect_error(v.error(), Kind::InvalidValue, "zspace_vae_dims");
  }
}

}  // namespace
