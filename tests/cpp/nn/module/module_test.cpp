// The Module defaults on a small test layer: band loop, state dictionaries,
// load, attach and step visits.
#include "nn/layer_test_support.h"
#include "nn/module/module.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/module/gradient_bands.h"

namespace qn::nn {
namespace {

using tensor::Status;
using namespace test;

Tensor zeros(std::size_t r, std::size_t c) { return *Tensor::zeros(r, c); }

// y = x * scale (a 1 x 1 parameter) + bias (1 x cols, broadcast over rows).
// backward accumulates d scale = sum(x * g) and d bias = column sums of g and
// returns g * scale; it counts its calls.
class ScaleShift final : public Module {
 public:
  explicit ScaleShift(std::size_t cols, float scale = 2.0f)
      : scale_("ss::scale", t(1, 1, {scale})), bias_("ss::bias", zeros(1, cols)) {}

  tensor::Result<Tensor> forward(const Tensor& x) const override {
    std::vector<float> out(x.data().begin(), x.data().end());
    const float s = scale_.value().data()[0];
    // i % cols is the column in row-major order: with three columns, element 4 gets the bias of
    // column 1.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = out[i] * s + bias_.value().data()[i % x.cols()];
    return Tensor::from_vec(x.rows(), x.cols(), std::move(out));
  }
  tensor::Result<Tensor> backward(const Tensor& x, const Tensor& g) override {
    // Counted before the shape check, so that a refused call counts too; the test of the first
    // backward error relies on this.
    ++backward_calls;
    if (g.shape() != x.shape()) return tensor::fail(TensorError::shape_mismatch(g.shape(), x.shape()));
    float ds = 0.0f;
    std::vector<float> db(x.cols(), 0.0f), dx(g.data().begin(), g.data().end());
    const float s = scale_.value().data()[0];
    for (std::size_t i = 0; i < dx.size(); ++i) {
      // Both parameter gradients use g as it came in; only the copy in dx is scaled. The shape
      // check above keeps the index valid for x as well.
      ds += x.data()[i] * g.data()[i];
      db[i % x.cols()] += g.data()[i];
      dx[i] *= s;
    }
    if (auto ok = scale_.accumulate(t(1, 1, {ds})); !ok) return tensor::fail(ok.error());
    if (auto ok = bias_.accumulate(t(1, x.cols(), db)); !ok) return tensor::fail(ok.error());
    return Tensor::from_vec(x.rows(), x.cols(), std::move(dx));
  }
  // Scale comes before bias, here and in the mutable visit. Loading, attaching and policy steps
  // follow this order, and the tests below depend on it to tell which parameter was reached before
  // a failure.
  Status visit_parameters(const ParameterVisitor& visit) const override {
    if (auto ok = visit(scale_); !ok) return ok;
    return visit(bias_);
  }
  Status visit_parameters_mut(const ParameterVisitorMut& visit) override {
    if (auto ok = visit(scale_); !ok) return ok;
    return visit(bias_);
  }

  Parameter scale_;
  Parameter bias_;
  int backward_calls = 0;
};

// No parameters, no overrides besides the two required operations.
class Passthrough final : public Module {
 public:
  tensor::Result<Tensor> forward(const Tensor& x) const override { return x; }
  tensor::Result<Tensor> backward(const Tensor&, const Tensor& g) override { return g; }
};

const Tensor& input() {
  static const Tensor x = t(2, 3, {1, 2, 3, 4, 5, 6});
  return x;
}

// For bands of one common shape only, since the result is dereferenced without a check.
GradientBands bands(const Tensor& above, const Tensor& here, const Tensor& beneath) {
  return *GradientBands::create(above, here, beneath);
}

TEST(ModuleDefaults, BackwardBandsSkipsZeroBandsAndSumsTheOthers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Tensor z = zeros(2, 3);
  const Tensor a = t(2, 3, {1, 0, 0, 0, 0, 2});
  const Tensor h = t(2, 3, {0, 0.5f, 0, 1, 0, 0});
  const Tensor b = t(2, 3, {0, 0, -1, 0, 0, 0});
  const Tensor with_nan = t(2, 3, {0, 0, 0, 0, nan, 0});
  struct Case {
    const char* name;
    Tensor above, here, beneath;
    int calls;
  };
  const Case cases[] = {
      {"all zero", z, z, z, 0},
      {"only here", z, h, z, 1},
      {"above and beneath", a, z, b, 2},
      {"all three", a, h, b, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh layers for each case, so that neither call counts nor gradients carry over from the
    // one before.
    ScaleShift layer(3);
    ScaleShift reference(3);
    auto total = layer.backward_bands(input(), bands(c.above, c.here, c.beneath));
    ASSERT_TRUE(total) << total.error().message();
    // One call per band that is not all zero. For "only here" the single call gives a scale
    // gradient of 2 * 0.5 + 4 * 1 = 5, a bias gradient of {1, 0.5, 0} and the input gradient {0,
    // 1, 0, 2, 0, 0}.
    EXPECT_EQ(layer.backward_calls, c.calls);

    // The same bands through backward one by one, skipping the zero ones.
    std::vector<float> expected(6, 0.0f);
    for (const Tensor* band : {&c.above, &c.here, &c.beneath}) {
      bool zero = true;
      // The comparison takes -0 for zero and NaN for non-zero.
      for (float v : band->data()) zero = zero && v == 0.0f;
      if (zero) continue;
      const auto dx = reference.backward(input(), *band);
      ASSERT_TRUE(dx);
      for (std::size_t i = 0; i < 6; ++i) expected[i] += dx->data()[i];
    }
    EXPECT_EQ(values(*total), expected);
    EXPECT_EQ(total->shape(), input().shape());
    // The gradient stays an empty optional when no band was run, which is different from a
    // gradient of zeros.
    EXPECT_EQ(layer.scale_.gradient().has_value(), c.calls > 0) << "all-zero bands accumulate nothing";
    if (c.calls > 0) {
      EXPECT_EQ(values(*layer.scale_.gradient()), values(*reference.scale_.gradient()));
      EXPECT_EQ(values(*layer.bias_.gradient()), values(*reference.bias_.gradient()));
    }
  }

  // A band holding NaN has a NaN norm, which counts as non-zero: backward
  // runs, and the non-finite input gradient fails the summation.
  ScaleShift layer(3);
  // The two other bands are zero, so the one call counted below can only come from the NaN band.
  auto r = layer.backward_bands(input(), bands(z, with_nan, z));
  EXPECT_EQ(layer.backward_calls, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TensorError::Kind::NonFiniteValue);
}

TEST(ModuleDefaults, BackwardBandsReturnsTheFirstBackwardError) {
  ScaleShift layer(3);
  // Bands of another shape than the input: the layer's backward refuses them.
  const Tensor g = t(3, 2, {1, 1, 1, 1, 1, 1});
  // The three bands agree with each other, so creating them succeeds and the mismatch comes to
  // light only in the layer. One call is counted: after the first failure the remaining bands are
  // not tried.
  auto r = layer.backward_bands(input(), bands(g, g, g));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TensorError::shape_mismatch({3, 2}, {2, 3}));
  EXPECT_EQ(layer.backward_calls, 1);
}

TEST(ModuleDefaults, StateDictSharesStorageAndLoadFollowsVisitingOrder) {
  ScaleShift layer(3);
  auto state = layer.state_dict();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->size(), 2u);
  // Equal storage ids show that the dictionary shares the parameters' memory and holds no copies.
  EXPECT_EQ(state->at("ss::scale").storage_id(), layer.scale_.value().storage_id());
  EXPECT_EQ(state->at("ss::bias").storage_id(), layer.bias_.value().storage_id());

  // An extra key is ignored.
  StateDict next{{"ss::scale", t(1, 1, {5})}, {"ss::bias", t(1, 3, {1, 2, 3})}, {"other", t(1, 1, {9})}};
  ASSERT_TRUE(layer.load_state_dict(next));
  EXPECT_EQ(values(layer.scale_.value()), (std::vector<float>{5}));
  EXPECT_EQ(values(layer.bias_.value()), (std::vector<float>{1, 2, 3}));
  // Loading takes over the storage of the given tensor, so the layer and the dictionary share it
  // afterwards.
  EXPECT_EQ(layer.bias_.value().storage_id(), next.at("ss::bias").storage_id());

  // A missing name: the earlier parameter keeps its new value, the later one its old.
  auto missing = layer.load_state_dict({{"ss::scale", t(1, 1, {7})}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), TensorError::missing_parameter("ss::bias"));
  EXPECT_EQ(missing.error().message(), "missing parameter 'ss::bias' while loading module state");
  EXPECT_EQ(values(layer.scale_.value()), (std::vector<float>{7}));
  EXPECT_EQ(values(layer.bias_.value()), (std::vector<float>{1, 2, 3}));

  // The first missing parameter in visiting order is named.
  auto first = layer.load_state_dict({});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), TensorError::missing_parameter("ss::scale"));

  // The same number of elements is not enough: 3 x 1 is refused for a 1 x 3 parameter. The error
  // names the parameter's shape first and the loaded one second.
  auto shape = layer.load_state_dict({{"ss::scale", t(1, 1, {1})}, {"ss::bias", t(3, 1, {1, 2, 3})}});
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error(), TensorError::shape_mismatch({1, 3}, {3, 1}));
}

TEST(ModuleDefaults, AParameterlessLayerKeepsEveryDefault) {
  Passthrough layer;
  auto state = layer.state_dict();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->empty());
  EXPECT_TRUE(layer.load_state_dict({{"anything", t(1, 1, {1})}}));
  int visits = 0;
  // The comma expression counts the visit and then returns success, so a visitor that was called
  // would show in the count and not as an error.
  EXPECT_TRUE(layer.visit_parameters([&](const Parameter&) -> Status { return ++visits, Status{}; }));
  EXPECT_TRUE(layer.visit_parameters_mut([&](Parameter&) -> Status { return ++visits, Status{}; }));
  EXPECT_EQ(visits, 0);
  EXPECT_TRUE(layer.train());
  EXPECT_TRUE(layer.eval());
  EXPECT_TRUE(layer.infuse_text("text"));
  EXPECT_TRUE(layer.reserved_hook_one());
  EXPECT_TRUE(layer.reserved_hook_two());
  EXPECT_TRUE(layer.before_band_backward(BandSnapshot{}));
  EXPECT_TRUE(layer.after_band_backward());
  EXPECT_TRUE(layer.attach_hypergrad(-1.0f, 0.1f));
  EXPECT_TRUE(layer.attach_realgrad(0.1f));
  EXPECT_TRUE(layer.apply_step(0.1f));
  EXPECT_TRUE(layer.zero_accumulators());
  // The optional queries answer with an empty optional by default, and not with an error.
  EXPECT_FALSE(layer.psi_probe().has_value());
  EXPECT_FALSE(layer.psychoid_sample(input(), input()).has_value());
  EXPECT_FALSE(layer.reserved_query().has_value());
}

// Records the flag it receives; train and eval come from the defaults.
class FlagLayer final : public Module {
 public:
  tensor::Result<Tensor> forward(const Tensor& x) const override { return x; }
  tensor::Result<Tensor> backward(const Tensor&, const Tensor& g) override { return g; }
  // The one hook overridden here: train must arrive as true and eval as false.
  Status set_training(bool training) override {
    flags.push_back(training);
    return {};
  }
  std::vector<bool> flags;
};

TEST(ModuleDefaults, TrainAndEvalGoThroughSetTraining) {
  FlagLayer layer;
  ASSERT_TRUE(layer.train());
  ASSERT_TRUE(layer.eval());
  // Goes through the base class, as callers holding a Module do, and must reach the same override.
  Module& as_module = layer;
  ASSERT_TRUE(as_module.train());
  EXPECT_EQ(layer.flags, (std::vector<bool>{true, false, true}));
}

TEST(ModuleDefaults, AttachVisitsEveryParameterAndStopsAtTheFirstFailure) {
  ScaleShift layer(3);
  // The second argument is the learning rate. Both kinds of accumulator are attached to the same
  // layer, and the loop below finds them side by side on each parameter.
  ASSERT_TRUE(layer.attach_hypergrad(-1.0f, 0.05f));
  ASSERT_TRUE(layer.attach_realgrad(0.1f));
  for (const Parameter* p : {&layer.scale_, &layer.bias_}) {
    SCOPED_TRACE(p->name());
    ASSERT_TRUE(p->hypergrad().has_value());
    EXPECT_EQ(p->hypergrad()->learning_rate(), 0.05f);
    ASSERT_TRUE(p->realgrad().has_value());
    EXPECT_EQ(p->realgrad()->learning_rate(), 0.1f);
  }

  // A topos of volume 1 fits the 1 x 1 scale but not the 1 x 3 bias.
  ScaleShift fresh(3);
  // The last argument is the largest volume allowed and the third the saturation, as read back
  // below.
  const auto topos = *pure::OpenCartesianTopos::create(-0.5f, 1e-6f, 10.0f, 16, 1);
  auto s = fresh.attach_hypergrad_with_topos(-0.5f, 0.02f, topos);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), TensorError::Kind::TensorVolumeExceeded);
  // Attaching is not undone on failure: the scale, visited first, keeps its accumulator while the
  // bias has none.
  ASSERT_TRUE(fresh.scale_.hypergrad().has_value());
  EXPECT_EQ(fresh.scale_.hypergrad()->topos().max_volume(), 1u);
  EXPECT_EQ(fresh.scale_.hypergrad()->topos().saturation(), 10.0f);
  EXPECT_FALSE(fresh.bias_.hypergrad().has_value());

  auto bad = fresh.attach_realgrad(-1.0f);
  ASSERT_FALSE(bad.has_value());
  // The rate is refused at the first parameter, so not even the scale gets an accumulator.
  EXPECT_FALSE(fresh.scale_.realgrad().has_value());
}

// Gives a fixed factor of 0.5 and records the names in the order in which it is asked.
struct NamingPolicy final : StepPolicy {
  mutable std::vector<std::string> names;
  std::size_t segment_count() const override { return 1; }
  float scale(std::string_view name, const runtime::zspace_round::SegmentProfile&) override {
    names.emplace_back(name);
    return 0.5f;
  }
};

TEST(ModuleDefaults, StepVisitsApplyEveryParameter) {
  // With this gradient the scale receives 1 - 2 + 1.5 + 8 + 0 - 3 = 5.5 and the bias {3, -1, 0},
  // so a step has something to move.
  const Tensor g = t(2, 3, {1, -1, 0.5f, 2, 0, -0.5f});
  // Without a policy the policy step is exactly apply_step.
  ScaleShift a(3), b(3);
  ASSERT_TRUE(a.backward(input(), g));
  ASSERT_TRUE(b.backward(input(), g));
  ASSERT_TRUE(a.apply_step(0.1f));
  ASSERT_TRUE(b.apply_step_with_policy(nullptr, 0.1f));
  EXPECT_EQ(values(a.scale_.value()), values(b.scale_.value()));
  EXPECT_EQ(values(a.bias_.value()), values(b.bias_.value()));
  // Guards against an empty success: the two layers would also agree if neither had moved.
  EXPECT_NE(values(a.scale_.value()), (std::vector<float>{2.0f}));

  // With one, each parameter is asked in visiting order and stepped scaled.
  ScaleShift c(3), d(3);
  ASSERT_TRUE(c.backward(input(), g));
  ASSERT_TRUE(d.backward(input(), g));
  NamingPolicy policy;
  ASSERT_TRUE(c.apply_step_with_policy(&policy, 0.1f));
  EXPECT_EQ(policy.names, (std::vector<std::string>{"ss::scale", "ss::bias"}));
  // Builds the expected result by hand: halve the accumulated gradients, then take a plain step at
  // the same rate.
  ASSERT_TRUE(d.visit_parameters_mut([](Parameter& p) { return p.scale_accumulators(0.5f); }));
  ASSERT_TRUE(d.apply_step(0.1f));
  EXPECT_EQ(values(c.scale_.value()), values(d.scale_.value()));
  EXPECT_EQ(values(c.bias_.value()), values(d.bias_.value()));

  ASSERT_TRUE(c.backward(input(), g));
  ASSERT_TRUE(c.zero_accumulators());
  // Zeroing keeps the gradient in place and fills it with zeros, so the optional still holds a
  // value.
  EXPECT_EQ(values(*c.scale_.gradient()), (std::vector<float>{0}));
  EXPECT_EQ(values(*c.bias_.gradient()), (std::vector<float>{0, 0, 0}));

  // A refused rate stops at the first parameter.
  auto refused = c.apply_step(0.0f);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TensorError::Kind::NonPositiveLearningRate);
}

// Parameters visited in a given order (an index may come twice).
class Visiting final : public Module {
 public:
  std::vector<Parameter> params;
  // Indices into params; each must be below params.size(), as the visit does not check them.
  std::vector<std::size_t> order;
  tensor::Result<Tensor> forward(const Tensor& x) const override { return x; }
  tensor::Result<Tensor> backward(const Tensor&, const Tensor& g) override { return g; }
  Status visit_parameters_mut(const ParameterVisitorMut& visit) override {
    for (std::size_t i : order)
      if (auto ok = visit(params[i]); !ok) return ok;
    return {};
  }
};

// Records what it is shown; its segment count moves after `moves_after` calls
// and its factor alternates, so each step depends on the ones before.
struct ProfileLog final : StepPolicy {
  std::size_t segments = 3;
  int moves_after = 1 << 30;
  int calls = 0;
  std::vector<std::pair<std::string, runtime::zspace_round::SegmentProfile>> seen;
  std::vector<AheadProfile> held;  // profiles made before the step
  // The count depends on the calls made so far: with moves_after = 2 the first two steps see 3
  // segments, and from the third on there are 5. Profiles made ahead for 3 segments no longer fit
  // from there.
  std::size_t segment_count() const override { return calls >= moves_after ? segments + 2 : segments; }
  // The span looks into held, so held must not change while a step is using it.
  std::span<const AheadProfile> ahead_profiles() const override { return held; }
  float scale(std::string_view name, const runtime::zspace_round::SegmentProfile& profile) override {
    seen.emplace_back(std::string(name), profile);
    // calls is raised first, so the factors run 0.5, 1, 0.5 and so on. A step asked out of turn
    // would get the wrong factor and leave other values behind.
    return ++calls % 2 ? 0.5f : 1.0f;
  }
};

TEST(ModuleDefaults, PolicyStepsSeeEveryProfileAsTheParameterHoldsIt) {
  enum Held { None, InOrder, OutOfOrder };
  struct Case {
    const char* name;
    std::vector<std::size_t> order;
    int moves_after;
    Held held = None;
  };
  // Each case strains profiles made ahead in another way. A moving count makes them stale midway;
  // a parameter met twice has already been changed by its first step when it comes round again;
  // held profiles may be listed in an order other than the visiting one. Whatever the case, the
  // policy must see what the parameter holds at its turn.
  const Case cases[] = {
      {"each once", {0, 1, 2, 3, 4}, 1 << 30},
      {"reversed, count moves", {4, 3, 2, 1, 0}, 2},
      {"one met twice", {0, 2, 1, 2, 3}, 1 << 30},
      {"profiles held by the policy", {4, 0, 3, 1, 2}, 1 << 30, InOrder},
      {"held profiles, count moves", {4, 0, 3, 1, 2}, 2, InOrder},
      {"held profiles of another order", {4, 0, 3, 1, 2}, 1 << 30, OutOfOrder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Large enough in all for the profiles to be made on the pool.
    Visiting module, twins;
    for (std::size_t i = 0; i < 5; ++i) {
      // 40000 elements per parameter, 200000 over the five.
      std::vector<float> v(200 * 200), g(200 * 200);
      for (std::size_t k = 0; k < v.size(); ++k) {
        v[k] = std::sin(0.001f * static_cast<float>(k + 7 * i));
        g[k] = std::cos(0.003f * static_cast<float>(k * (i + 1)));
      }
      // Both modules get equal values and gradients in tensors of their own, so that stepping one
      // can be compared with stepping the other.
      for (Visiting* m : {&module, &twins}) {
        m->params.emplace_back("p" + std::to_string(i), t(200, 200, v));
        ASSERT_TRUE(m->params.back().accumulate(t(200, 200, g)));
      }
    }
    module.order = twins.order = c.order;
    // Two policies with the same settings, because calls advances with each step and sharing one
    // would shift the factors and the segment count.
    ProfileLog policy, reference;
    policy.moves_after = reference.moves_after = c.moves_after;
    if (c.held != None) {
      // Made for 3 segments, the count the policy starts with. The entries point into
      // module.params, which must not grow from here on, since reallocation would leave the
      // pointers dangling.
      for (std::size_t i : c.order) policy.held.push_back({&module.params[i], module.params[i].policy_profile(3)});
      if (c.held == OutOfOrder) std::reverse(policy.held.begin(), policy.held.end());
    }
    ASSERT_TRUE(module.apply_step_with_policy(&policy, 0.25f));
    // Reference: each parameter stepped on its own, in the visiting order.
    for (std::size_t i : c.order) ASSERT_TRUE(twins.params[i].apply_step_with_policy(&reference, 0.25f));
    // The loop below indexes seen by step, so the number of calls has to be right first.
    ASSERT_EQ(policy.seen.size(), c.order.size());
    for (std::size_t k = 0; k < c.order.size(); ++k) {
      EXPECT_EQ(policy.seen[k].first, reference.seen[k].first);
      EXPECT_TRUE(policy.seen[k].second == reference.seen[k].second) << "step " << k;
    }
    // Covers all five, including parameter 4, which the "one met twice" case does not visit and
    // which must stay equal in both modules.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(values(module.params[i].value()), values(twins.params[i].value()));
  }
}

TEST(GradientBands, CreateChecksShapesAndCombinedSums) {
  const Tensor a = t(1, 3, {1, 2, 3}), h = t(1, 3, {10, 20, 30}), b = t(1, 3, {100, 200, 300});
  auto ok = GradientBands::create(a, h, b);
  ASSERT_TRUE(ok);
  EXPECT_EQ(values(*ok->combined()), (std::vector<float>{111, 222, 333}));
  // The bands keep the storage of the tensors they were made from.
  EXPECT_EQ(ok->here().storage_id(), h.storage_id());

  auto here_bad = GradientBands::create(a, t(3, 1, {0, 0, 0}), b);
  ASSERT_FALSE(here_bad.has_value());
  // The offending band's shape comes first and the shape of the above band, which the others are
  // held to, second. Here too an equal element count does not help.
  EXPECT_EQ(here_bad.error(), TensorError::shape_mismatch({3, 1}, {1, 3}));
  auto beneath_bad = GradientBands::create(a, h, t(1, 2, {0, 0}));
  ASSERT_FALSE(beneath_bad.has_value());
  EXPECT_EQ(beneath_bad.error(), TensorError::shape_mismatch({1, 2}, {1, 3}));
}

}  // namespace
}  // namespace qn::nn
