/*
 * Tests how the VAE's optimiser is chosen, configured, clipped, stepped and reset. Configuring
 * checks the name, then the settings, and starts the moments and step counter from zero; a
 * training step computes gradients, clips them to the global norm and updates the parameters. Most
 * expected numbers come from a fresh (3, 2) model, whose encoder mean and decoder are rectangular
 * identities, so the gradients can be worked out by hand. Decoder elements are indexed by column:
 * with three rows, elements 2 and 5 form row 2.
 */
#include "nn/vae/vae_optimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "vae_test_support.h"

namespace {

using namespace vae_test;
using qn::nn::vae::parse_vae_optimizer_kind;
using qn::nn::vae::ZSpaceVaeGradients;
using qn::nn::vae::ZSpaceVaeOptimizerKind;
using qn::nn::vae::ZSpaceVaeOptimizerSettings;
using Kind = TensorError::Kind;

TEST(VaeOptimizer, NamesParseTrimmedAndCaseFolded) {
  // Trimming covers Unicode spaces such as the em space but works at the ends, so a space inside
  // the name is refused. A hyphen or underscore is accepted there. The last literal is split
  // because d is a hex digit and would be taken into the escape.
  const struct {
    const char* name;
    std::optional<ZSpaceVaeOptimizerKind> kind;
  } cases[] = {
      {"sgd", ZSpaceVaeOptimizerKind::Sgd},         {"  ADAM \t", ZSpaceVaeOptimizerKind::Adam},
      {"RMS-Prop", ZSpaceVaeOptimizerKind::RmsProp}, {"rms_prop", ZSpaceVaeOptimizerKind::RmsProp},
      {"\xE2\x80\x83rmsprop\n", ZSpaceVaeOptimizerKind::RmsProp},  // em space
      {"momentum", std::nullopt},                   {"", std::nullopt},
      {"rms prop", std::nullopt},                   {"\xC3\x84" "dam", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto k = parse_vae_optimizer_kind(c.name);
    // Fatal on a mismatch, so that the branch below may read both values.
    ASSERT_EQ(k.has_value(), c.kind.has_value()) << c.name;
    if (k) {
      EXPECT_EQ(*k, *c.kind) << c.name;
    } else {
      expect_error(k.error(), Kind::InvalidValue, "zspace_vae_optimizer");
    }
  }
}

TEST(VaeOptimizer, SettingsAreCheckedInOrderWhateverTheKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Starts from the default settings and changes just what a row names, so a refusal can be traced
  // to that field.
  const auto with = [](auto f) {
    ZSpaceVaeOptimizerSettings s;
    f(s);
    return s;
  };
  // Decay rates may be 0 but not 1, while epsilon and the clip limit must be positive and finite.
  // The two rows with two bad fields fix the order: beta2 before epsilon, and rms_decay before
  // grad_clip. Running all rows under each name shows that SGD also refuses a bad Adam beta.
  const struct {
    ZSpaceVaeOptimizerSettings s;
    const char* label;  // nullptr: accepted
  } cases[] = {
      {with([](auto& s) { s.beta1 = 0.0; }), nullptr},
      {with([](auto& s) { s.beta1 = 1.0; }), "zspace_vae_adam_beta1"},
      {with([&](auto& s) { s.beta1 = nan; }), "zspace_vae_adam_beta1"},
      {with([](auto& s) { s.beta2 = -0.1; }), "zspace_vae_adam_beta2"},
      {with([](auto& s) { s.epsilon = 0.0; }), "zspace_vae_optimizer_epsilon"},
      {with([](auto& s) { s.epsilon = INFINITY; }), "zspace_vae_optimizer_epsilon"},
      {with([](auto& s) { s.rms_decay = 0.0; }), nullptr},
      {with([](auto& s) { s.rms_decay = 1.0; }), "zspace_vae_rms_decay"},
      {with([](auto& s) { s.grad_clip = 0.0; }), "zspace_vae_grad_clip"},
      {with([](auto& s) { s.grad_clip = INFINITY; }), "zspace_vae_grad_clip"},
      {with([](auto& s) { s.grad_clip = 0.5; }), nullptr},
      {with([](auto& s) { s.beta2 = 2.0; s.epsilon = 0.0; }), "zspace_vae_adam_beta2"},
      {with([](auto& s) { s.rms_decay = 2.0; s.grad_clip = -1.0; }), "zspace_vae_rms_decay"},
  };
  for (const char* name : {"sgd", "adam", "rmsprop"}) {
    for (const auto& c : cases) {
      ZSpaceVae v = make_vae(3, 2);
      ZSpaceVaeOptimizerSettings previous;
      previous.grad_clip = 3.0;
      ASSERT_TRUE(v.configure_optimizer("rmsprop", previous).has_value());
      // One step first, so that there are a counter and second moments which a configure call
      // could lose.
      ASSERT_TRUE(v.train_step(std::vector<double>{1, 2, 3}, 0.1, 0.1).has_value());
      const auto moments = v.optimizer_state().second_moments.decoder;
      const auto r = v.configure_optimizer(name, c.s);
      if (!c.label) {
        ASSERT_TRUE(r.has_value()) << name;
        EXPECT_STREQ(v.optimizer(), name);
        // Accepting new settings starts the optimiser afresh, even when the kind stays rmsprop.
        EXPECT_EQ(v.optimizer_step(), 0u);
        EXPECT_EQ(v.optimizer_state().settings.grad_clip, c.s.grad_clip);
        for (const double m : v.optimizer_state().second_moments.decoder) EXPECT_EQ(m, 0.0);
        continue;
      }
      ASSERT_FALSE(r.has_value()) << name << " " << c.label;
      expect_error(r.error(), Kind::InvalidValue, c.label);
      // Nothing changed.
      EXPECT_STREQ(v.optimizer(), "rmsprop");
      EXPECT_EQ(v.optimizer_step(), 1u);
      EXPECT_EQ(v.optimizer_state().settings.grad_clip, 3.0);
      EXPECT_EQ(v.optimizer_state().second_moments.decoder, moments);
    }
  }
  // A bad name fails before any setting is looked at.
  ZSpaceVae v = make_vae(3, 2);
  ZSpaceVaeOptimizerSettings bad;
  // This beta is out of range too, so the label shows which check came first.
  bad.beta1 = 5;
  expect_error(v.configure_optimizer("momentum", bad).error(), Kind::InvalidValue, "zspace_vae_optimizer");
}

TEST(VaeOptimizer, NormAndClipping) {
  ZSpaceVaeGradients g = ZSpaceVaeGradients::zeros(2, 1);
  g.decoder = {3.0, 0.0};
  g.bias_mu = {4.0};
  // The norm runs over all tensors together: 3 in the decoder and 4 in a bias give 5.
  EXPECT_EQ(g.l2_norm(), 5.0);
  ZSpaceVaeGradients kept = g;
  // Without a limit the norm is returned and nothing is scaled; a limit equal to the norm also
  // leaves the values alone.
  EXPECT_EQ(kept.clip_to_norm(std::nullopt), 5.0);
  EXPECT_EQ(kept.clip_to_norm(5.0), 5.0);
  EXPECT_EQ(kept.decoder[0], 3.0);
  // Scaling by 1/5 turns 3 and 4 into 0.6 and 0.8, and the norm after clipping is returned.
  EXPECT_EQ(g.clip_to_norm(1.0), 1.0);
  EXPECT_DOUBLE_EQ(g.decoder[0], 0.6);
  EXPECT_DOUBLE_EQ(g.bias_mu[0], 0.8);
  ZSpaceVaeGradients zero = ZSpaceVaeGradients::zeros(2, 1);
  // A zero norm must not be divided by, or the gradients would become NaN.
  EXPECT_EQ(zero.clip_to_norm(1.0), 0.0);

  // Finite gradients whose squares overflow keep their norm and clip to it.
  ZSpaceVaeGradients big = ZSpaceVaeGradients::zeros(2, 1);
  // The square of 3e200 is 9e400, beyond the range of a double, so a plain sum of squares would
  // give infinity instead of 5e200.
  big.decoder = {3e200, 0.0};
  big.bias_mu = {-4e200};
  EXPECT_DOUBLE_EQ(big.l2_norm(), 5e200);
  EXPECT_EQ(big.clip_to_norm(1.0), 1.0);
  EXPECT_DOUBLE_EQ(big.decoder[0], 0.6);
  EXPECT_DOUBLE_EQ(big.bias_mu[0], -0.8);
  ZSpaceVaeGradients inf = ZSpaceVaeGradients::zeros(2, 1);
  inf.decoder = {std::numeric_limits<double>::infinity(), 1.0};
  EXPECT_EQ(inf.l2_norm(), std::numeric_limits<double>::infinity());
}

TEST(VaeOptimizer, ClipsGradientsWhoseNormOverflows) {
  // x = (1e100, 0, 1e100) on the fresh (3, 2) model: mu = (1e100, 0), the error
  // sits on row 2, whose decoder gradient -(2/3) 1e200 has an overflowing square.
  ZSpaceVae v = make_vae(3, 2);
  ZSpaceVaeOptimizerSettings s;
  s.grad_clip = 1.0;
  ASSERT_TRUE(v.configure_optimizer("sgd", s).has_value());
  const std::vector<std::vector<double>> batch = {{1e100, 0, 1e100}};
  const auto st = v.train_batch(batch, 0.1, 0.0);
  ASSERT_TRUE(st.has_value());
  // The bias gradient is smaller by a factor of 1e100, so the norm is in effect the single decoder
  // element. Clipping to 1 makes that element -1, and the rate of 0.1 moves the weight from 0 to
  // 0.1.
  EXPECT_NEAR(st->gradient_l2 / (2e200 / 3), 1.0, 1e-12);
  EXPECT_EQ(st->clipped_gradient_l2, 1.0);
  EXPECT_NEAR(v.parameters().decoder[2], 0.1, 1e-12);  // the clipped gradient is -1 there
  EXPECT_NEAR(st->update_l2, 0.1, 1e-12);
}

// One input whose only gradient is on the decoder row of the error: with the
// fresh (3, 2) model and x = (1, 2, 3) the decoder gradient of row 2 is
// (-2, -4) and the bias gradient -2; everything else is 0.
TEST(VaeOptimizer, FirstStepsOfEachKind) {
  const std::vector<std::vector<double>> batch = {{1, 2, 3}};
  const double lr = 0.01;
  // On a first step Adam's corrected moments are g and g^2, so the move is the rate whatever the
  // size of g. RMSprop has no such correction: its root is 0.1 |g| with a decay of 0.99, which
  // makes the move ten times the rate. The 0.0 for SGD merely selects the branch below.
  const struct {
    const char* name;
    double move;  // how far each element with a gradient moves against it
  } cases[] = {{"sgd", 0.0}, {"adam", lr}, {"rmsprop", 10 * lr}};
  for (const auto& c : cases) {
    ZSpaceVae v = make_vae(3, 2);
    ASSERT_TRUE(v.configure_optimizer(c.name, {}).has_value());
    const auto st = v.train_batch(batch, lr, 0.0);
    ASSERT_TRUE(st.has_value());
    EXPECT_DOUBLE_EQ(st->gradient_l2, std::sqrt(4.0 + 16.0 + 4.0));
    const auto& p = v.parameters();
    if (c.move == 0.0) {  // SGD: lr * g
      EXPECT_DOUBLE_EQ(p.decoder[2], 2 * lr);
      EXPECT_DOUBLE_EQ(p.decoder[5], 4 * lr);
      EXPECT_NEAR(st->update_l2, lr * st->gradient_l2, 1e-15);
      continue;
    }
    // The tolerance leaves room for epsilon in the denominator.
    EXPECT_NEAR(p.decoder[2], c.move, 1e-8) << c.name;
    EXPECT_NEAR(p.decoder[5], c.move, 1e-8) << c.name;
    EXPECT_NEAR(p.bias_decoder[2], c.move, 1e-8) << c.name;
    // Three elements move by the same amount, hence the factor sqrt(3).
    EXPECT_NEAR(st->update_l2, c.move * std::sqrt(3.0), 1e-7) << c.name;
    EXPECT_EQ(p.decoder[0], 1.0);  // no gradient, no move
  }
}

TEST(VaeOptimizer, ClipFiveToOne) {
  // Gradient of global norm 5 at the start: x = (0, 0, 7.5) gives g_r = (0, 0, -5)
  // on the bias only (the latent is 0).
  const std::vector<std::vector<double>> batch = {{0, 0, 7.5}};
  // The first limit scales 5 down to 1; the second lies above the norm, so 5 passes through and
  // the bias moves by 0.5.
  for (const auto& [clip, reported] : {std::pair{1.0, 1.0}, std::pair{10.0, 5.0}}) {
    ZSpaceVae v = make_vae(3, 2);
    ZSpaceVaeOptimizerSettings s;
    s.grad_clip = clip;
    ASSERT_TRUE(v.configure_optimizer("sgd", s).has_value());
    const auto st = v.train_batch(batch, 0.1, 0.0);
    EXPECT_DOUBLE_EQ(st->gradient_l2, 5.0);
    EXPECT_DOUBLE_EQ(st->clipped_gradient_l2, reported);
    EXPECT_DOUBLE_EQ(v.parameters().bias_decoder[2], 0.1 * reported);
  }
}

TEST(VaeOptimizer, ResetMakesTheNextStepAFirstStep) {
  const std::vector<std::vector<double>> batch = {{0.5, -1.0, 2.0, 0.25}, {-0.3, 0.8, 0.1, 1.5}};
  ZSpaceVae a = with_parameters(make_vae(4, 3), patterned(make_vae(4, 3)));
  ZSpaceVaeOptimizerSettings s;
  s.beta1 = 0.8;
  ASSERT_TRUE(a.configure_optimizer("adam", s).has_value());
  // Three steps fill the moments and the counter. If either survived the reset, the next step
  // would differ; a kept counter, for example, would divide the first moment by 1 - 0.8^4 = 0.5904
  // instead of 0.2.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.train_batch(batch, 0.01, 0.2).has_value());
  a.reset_optimizer();
  EXPECT_EQ(a.optimizer_step(), 0u);
  EXPECT_STREQ(a.optimizer(), "adam");
  EXPECT_EQ(a.optimizer_state().settings.beta1, 0.8);
  // The same parameters in a model that never stepped.
  ZSpaceVae b = with_parameters(a, a.parameters());
  // Configuring gives b zero moments and step 0 with the same beta1, so it differs from a in
  // nothing the next step should use.
  ASSERT_TRUE(b.configure_optimizer("adam", s).has_value());
  ASSERT_TRUE(a.train_batch(batch, 0.01, 0.2).has_value());
  ASSERT_TRUE(b.train_batch(batch, 0.01, 0.2).has_value());
  EXPECT_EQ(a.optimizer_step(), 1u);
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(*a.parameters().tensors()[k], *b.parameters().tensors()[k]);
}

}  // namespace
