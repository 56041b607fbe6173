/*
 * Exercises the container that runs children in order, forward from first to last and backward
 * from last to first. Its central rule is that a forward keeps what the backward on the same input
 * needs: that pass serves one backward and is dropped when a parameter value changes, and without
 * it the backward recomputes. Two small layers make this visible, one by counting its passes and
 * one by giving up its cache on use. The remaining tests cover state keys, training flags,
 * nesting, errors and short training runs with falling loss.
 */
#include "nn/layer_test_support.h"
#include "nn/module/sequential.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/module/gradient_bands.h"
#include "nn/layers/linear.h"
#include "nn/losses/mse.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using tensor::Status;
using namespace test;

// y = x * s for a 1 x 1 parameter s named "{name}::s"; counts its passes and
// records the training flags it receives.
class Scale final : public Module {
 public:
  // The counter belongs to the test and may be shared by several layers, so it must outlive them;
  // null turns counting off.
  Scale(std::string name, float s, int* forwards = nullptr) : s_(name + "::s", t(1, 1, {s})), forwards_(forwards) {}
  tensor::Result<Tensor> forward(const Tensor& x) const override {
    if (forwards_) ++*forwards_;
    std::vector<float> v = values(x);
    for (float& e : v) e *= s_.value().data()[0];
    return Tensor::from_vec(x.rows(), x.cols(), v);
  }
  // With y = s * x, the gradient for s is the sum of x * g and the gradient for x is g * s. For x
  // = {1, 2, 3} and g = {1, -1, 0.5} the sum is 1 - 2 + 1.5 = 0.5. x and g need the same number of
  // elements.
  tensor::Result<Tensor> backward(const Tensor& x, const Tensor& g) override {
    ++backwards;
    float ds = 0;
    std::vector<float> dx = values(g);
    for (std::size_t i = 0; i < dx.size(); ++i) {
      ds += x.data()[i] * g.data()[i];
      dx[i] *= s_.value().data()[0];
    }
    if (auto ok = s_.accumulate(t(1, 1, {ds})); !ok) return tensor::fail(ok.error());
    return Tensor::from_vec(g.rows(), g.cols(), dx);
  }
  Status visit_parameters(const ParameterVisitor& v) const override { return v(s_); }
  Status visit_parameters_mut(const ParameterVisitorMut& v) override { return v(s_); }
  Status set_training(bool training) override {
    // Refuses before recording, so flags lists only the settings that were accepted.
    if (fail_training) return tensor::fail(TensorError::generic("refused"));
    flags.push_back(training);
    return {};
  }
  Parameter s_;
  int* forwards_;
  int backwards = 0;
  bool fail_training = false;
  std::vector<bool> flags;
};

// tanh(x), keeping its output from forward for the one backward that
// consumes it; a backward without a preceding forward fails.
class ConsumingTanh final : public Module {
 public:
  // Each successful forward replaces the kept output, so a backward belongs to the latest forward.
  tensor::Result<Tensor> forward(const Tensor& x) const override {
    std::vector<float> v = values(x);
    for (float& e : v) e = std::tanh(e);
    auto y = Tensor::from_vec(x.rows(), x.cols(), v);
    if (y) kept_ = *y;
    return y;
  }
  tensor::Result<Tensor> backward(const Tensor&, const Tensor& g) override {
    if (!kept_) return tensor::fail(TensorError::generic("backward without forward"));
    const Tensor y = std::move(*kept_);
    // Moving out of an optional leaves it engaged, so the reset is what makes a second backward
    // fail.
    kept_.reset();
    std::vector<float> dx = values(g);
    // The derivative of tanh is 1 - tanh(x)^2, which needs only the kept output; that is why
    // backward ignores its input argument.
    for (std::size_t i = 0; i < dx.size(); ++i) dx[i] *= 1.0f - y.data()[i] * y.data()[i];
    return Tensor::from_vec(g.rows(), g.cols(), dx);
  }
  // Mutable because forward is const and still has to store its output.
  mutable std::optional<Tensor> kept_;
};

// The fold over the comma operator pushes from left to right, so the argument order is the order
// of execution.
template <class... Layers>
Sequential seq(std::unique_ptr<Layers>... layers) {
  Sequential s;
  (s.push(std::move(layers)), ...);
  return s;
}

// Tests build twins with the same name and sizes and expect equal results, so they rely on the
// starting weights being reproducible.
std::unique_ptr<Linear> linear(const char* name, std::size_t in, std::size_t out) {
  return std::make_unique<Linear>(*Linear::create(name, in, out));
}

TEST(Sequential, AnEmptyContainerPassesEverythingThrough) {
  Sequential s;
  EXPECT_TRUE(s.is_empty());
  EXPECT_EQ(s.len(), 0u);
  const Tensor x = t(2, 2, {1, 2, 3, 4});
  const Tensor g = t(2, 2, {5, 6, 7, 8});
  // Compared by storage id: an empty container hands back the same tensor, not an equal copy.
  EXPECT_EQ(s.forward(x)->storage_id(), x.storage_id());
  EXPECT_EQ(s.backward(x, g)->storage_id(), g.storage_id());
  EXPECT_TRUE(s.state_dict()->empty());
  // A key that no parameter asks for is ignored.
  EXPECT_TRUE(s.load_state_dict({{"any", x}}));
  int visits = 0;
  EXPECT_TRUE(s.visit_parameters([&](const Parameter&) -> Status { return ++visits, Status{}; }));
  EXPECT_EQ(visits, 0);
}

TEST(Sequential, BackwardReusesTheForwardOfTheSameInputOnce) {
  int forwards = 0;
  Sequential s = seq(std::make_unique<Scale>("a", 2.0f, &forwards));
  // The cast holds because seq pushed a Scale at this position.
  auto& child = static_cast<Scale&>(s.child(0));
  Scale alone("a", 2.0f);
  const Tensor x = t(1, 3, {1, 2, 3});
  const Tensor g = t(1, 3, {1, -1, 0.5f});
  EXPECT_EQ(values(*s.forward(x)), values(*alone.forward(x)));
  EXPECT_EQ(values(*s.backward(x, g)), values(*alone.backward(x, g)));
  EXPECT_EQ(forwards, 1) << "the kept pass serves the backward";
  EXPECT_EQ(values(*child.s_.gradient()), values(*alone.s_.gradient()));

  // The kept pass was consumed: the next backward recomputes.
  ASSERT_TRUE(s.backward(x, g));
  EXPECT_EQ(forwards, 2);
  // Another input (equal values, other storage) recomputes too.
  ASSERT_TRUE(s.forward(x));
  ASSERT_TRUE(s.backward(t(1, 3, {1, 2, 3}), g));
  // The forward is the third pass. The backward gets equal numbers in other storage, so it runs a
  // fourth: the kept pass is matched by identity, not by content.
  EXPECT_EQ(forwards, 4);
  // A step between forward and backward drops the kept pass.
  ASSERT_TRUE(s.forward(x));
  ASSERT_TRUE(s.apply_step(2.0f));
  ASSERT_TRUE(s.backward(x, g));
  // One pass for the forward and one for the backward, because the step changed the weight the
  // kept pass was computed with.
  EXPECT_EQ(forwards, 6);
}

TEST(Sequential, AGradientTheLastChildRefusesKeepsTheForward) {
  int forwards = 0;
  Sequential s = seq(std::make_unique<Scale>("a", 2.0f, &forwards), linear("l", 3, 2));
  Sequential twin = seq(std::make_unique<Scale>("a", 2.0f), linear("l", 3, 2));
  const Tensor x = t(1, 3, {1, 2, 3});
  const Tensor g = t(1, 2, {1, -1});
  ASSERT_TRUE(s.forward(x));
  ASSERT_TRUE(twin.forward(x));
  // The last child maps to two columns, so these fail on width, on row count against the one-row
  // input, and on a NaN entry. All must be refused before the kept pass is consumed.
  for (const Tensor& bad : {t(1, 5, {1, 2, 3, 4, 5}), t(2, 2, {1, 2, 3, 4}), t(1, 2, {NAN, 1})})
    EXPECT_FALSE(s.backward(x, bad));
  EXPECT_EQ(values(*s.backward(x, g)), values(*twin.backward(x, g)));
  EXPECT_EQ(forwards, 1) << "the retried backward ran on the kept forward";
}

TEST(Sequential, AVisitThatChangesNoValueKeepsTheForward) {
  int forwards = 0;
  Sequential s = seq(std::make_unique<Scale>("a", 2.0f, &forwards));
  const Tensor x = t(1, 3, {1, 2, 3});
  const Tensor g = t(1, 3, {1, -1, 0.5f});
  ASSERT_TRUE(s.forward(x));
  // Attaching tapes and clearing them visit the parameters mutably but change no value, so mutable
  // access alone must not drop the kept pass.
  ASSERT_TRUE(s.attach_realgrad(0.5f));
  ASSERT_TRUE(s.zero_accumulators());
  ASSERT_TRUE(s.backward(x, g));
  EXPECT_EQ(forwards, 1) << "tapes and cleared accumulators leave the forward as it was";
  ASSERT_TRUE(s.forward(x));
  ASSERT_TRUE(s.load_state_dict({{"a::s", t(1, 1, {3.0f})}}));
  ASSERT_TRUE(s.backward(x, g));
  // The second forward makes 2. The load replaces the weight, so the backward recomputes and makes
  // 3.
  EXPECT_EQ(forwards, 3) << "a new value needs a new forward";
}

TEST(Sequential, BandsRunOneBackwardOnTheirSum) {
  struct Case {
    const char* name;
    std::vector<float> above, here, beneath;
    int backwards;
  };
  const Case cases[] = {
      {"three non-zero bands", {1, 0, 0}, {0, 2, 0}, {0, 0, -1}, 1},
      {"one non-zero band", {0, 0, 0}, {0, 2, 0}, {0, 0, 0}, 1},
      {"all zero", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int forwards = 0;
    Sequential s = seq(std::make_unique<Scale>("a", 2.0f, &forwards), std::make_unique<Scale>("b", 3.0f, &forwards));
    const Tensor x = t(1, 3, {1, 2, 3});
    ASSERT_TRUE(s.forward(x));
    auto bands = GradientBands::create(t(1, 3, c.above), t(1, 3, c.here), t(1, 3, c.beneath));
    // The bands are added first and sent through the children once, not once per band. When all
    // are zero the children's backward is skipped and the result is zero.
    auto dx = s.backward_bands(x, *bands);
    ASSERT_TRUE(dx);
    EXPECT_EQ(forwards, 2) << "each child's forward runs once per training step";
    EXPECT_EQ(static_cast<Scale&>(s.child(0)).backwards, c.backwards);
    std::vector<float> want(3);
    // The factor 6 is the product of the weights 2 and 3. The first case sums to {1, 2, -1} and so
    // gives {6, 12, -6}.
    for (std::size_t i = 0; i < 3; ++i) want[i] = c.backwards ? (c.above[i] + c.here[i] + c.beneath[i]) * 6.0f : 0.0f;
    EXPECT_EQ(values(*dx), want);
  }
}

TEST(Sequential, AChildThatConsumesItsCacheTrains) {
  Sequential s = seq(linear("l1", 2, 4), std::make_unique<ConsumingTanh>(), linear("l2", 4, 1));
  const Tensor x = t(4, 2, {0.5f, -0.5f, 1, 0.25f, -1, 0.5f, 0.1f, -0.2f});
  // A target the tanh layer can reach: a linear map of the input.
  std::vector<float> ys(4);
  // For the first row this is 0.3 * 0.5 + 0.2 * 0.5 = 0.25.
  for (std::size_t r = 0; r < 4; ++r) ys[r] = 0.3f * x.data()[r * 2] - 0.2f * x.data()[r * 2 + 1];
  const Tensor y = t(4, 1, ys);
  const MeanSquaredError mse;
  float first = 0, last = 0;
  for (int step = 0; step < 400; ++step) {
    auto pred = s.forward(x);
    ASSERT_TRUE(pred);
    auto loss = mse.forward(*pred, y);
    auto g = mse.backward(*pred, y);
    ASSERT_TRUE(loss && g) << step;
    last = loss->data()[0];
    if (step == 0) first = last;
    auto zero = *Tensor::zeros(4, 1);
    // Only the middle band carries the loss gradient, so the sum of the bands equals an ordinary
    // backward on g.
    auto bands = GradientBands::create(zero, *g, zero);
    // The tanh layer has one output to give per forward, so a second backward through the children
    // within a step would fail here.
    ASSERT_TRUE(s.backward_bands(x, *bands)) << step;
    ASSERT_TRUE(s.apply_step(2.0f));
    // Gradients add up across calls, so each step has to begin from cleared buffers.
    ASSERT_TRUE(s.zero_accumulators());
  }
  EXPECT_LT(last, first * 0.2f) << first << " -> " << last;
}

TEST(Sequential, DuplicateKeysFailAndLoadsReachEveryChild) {
  Sequential s = seq(std::make_unique<Scale>("same", 1.0f), std::make_unique<Scale>("same", 2.0f));
  auto state = s.state_dict();
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), TensorError::serialization_error("duplicate state key 'same::s' in container"));
  // Loading looks up each parameter's key separately, so one entry reaches both children even
  // though saving refuses the duplicate.
  ASSERT_TRUE(s.load_state_dict({{"same::s", t(1, 1, {7})}}));
  EXPECT_EQ(values(static_cast<Scale&>(s.child(0)).s_.value()), (std::vector<float>{7}));
  EXPECT_EQ(values(static_cast<Scale&>(s.child(1)).s_.value()), (std::vector<float>{7}));
  auto missing = s.load_state_dict({});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), TensorError::missing_parameter("same::s"));
}

TEST(Sequential, TrainingFlagsStopAtTheFirstFailingChild) {
  Sequential s = seq(std::make_unique<Scale>("a", 1.0f), std::make_unique<Scale>("b", 1.0f),
                     std::make_unique<Scale>("c", 1.0f));
  auto& a = static_cast<Scale&>(s.child(0));
  auto& b = static_cast<Scale&>(s.child(1));
  auto& c = static_cast<Scale&>(s.child(2));
  ASSERT_TRUE(s.eval());
  b.fail_training = true;
  ASSERT_FALSE(s.train().has_value());
  // eval gave false to all three children. train then reached a, was refused by b and stopped, so
  // c still has only its first flag; earlier children are not rolled back.
  EXPECT_EQ(a.flags, (std::vector<bool>{false, true}));
  EXPECT_EQ(c.flags, (std::vector<bool>{false}));
}

TEST(Sequential, NestedContainersActAsTheFlattenedSequence) {
  Sequential inner = seq(std::make_unique<Scale>("b", 3.0f), std::make_unique<Scale>("c", -1.0f));
  // The inner container is moved in and becomes an ordinary child; inner must not be used
  // afterwards.
  Sequential nested = seq(std::make_unique<Scale>("a", 2.0f), std::make_unique<Sequential>(std::move(inner)));
  Sequential flat = seq(std::make_unique<Scale>("a", 2.0f), std::make_unique<Scale>("b", 3.0f),
                        std::make_unique<Scale>("c", -1.0f));
  const Tensor x = t(1, 2, {1, 2});
  const Tensor g = t(1, 2, {0.5f, 1});
  EXPECT_EQ(values(*nested.forward(x)), values(*flat.forward(x)));
  EXPECT_EQ(values(*nested.backward(x, g)), values(*flat.backward(x, g)));
  std::vector<std::string> a, b;
  std::vector<std::vector<float>> ga, gb;
  ASSERT_TRUE(nested.visit_parameters([&](const Parameter& p) -> Status {
    a.push_back(p.name());
    // Dereferencing the gradient relies on the backward above having reached each parameter.
    ga.push_back(values(*p.gradient()));
    return {};
  }));
  ASSERT_TRUE(flat.visit_parameters([&](const Parameter& p) -> Status {
    b.push_back(p.name());
    gb.push_back(values(*p.gradient()));
    return {};
  }));
  // Nesting adds no prefix: the keys are the same as in the flat sequence and come in execution
  // order.
  EXPECT_EQ(a, (std::vector<std::string>{"a::s", "b::s", "c::s"}));
  EXPECT_EQ(a, b);
  EXPECT_EQ(ga, gb);
}

TEST(Sequential, ChildErrorsAreReturnedAndAFailedForwardKeepsNothing) {
  Sequential s = seq(linear("l1", 2, 3), linear("l2", 4, 1));  // the second child does not fit
  const Tensor x = t(1, 2, {1, 2});
  auto y = s.forward(x);
  ASSERT_FALSE(y.has_value());
  EXPECT_EQ(y.error(), TensorError::shape_mismatch({1, 3}, {4, 1}));
  // No pass was kept, so the backward recomputes the forward and meets the same mismatch. The
  // error is about the 1 x 3 intermediate, not about the gradient passed in.
  auto b = s.backward(x, t(1, 1, {1}));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), TensorError::shape_mismatch({1, 3}, {4, 1}));
}

// Two Linear layers on a linear target; returns the last loss.
float train_two_linear(Sequential& net, int steps, float lr) {
  const std::size_t n = 16;
  const std::vector<float> xs = tensor::optest::pattern(n * 3, 1.0f);
  std::vector<float> ys(n * 2);
  const float a[3][2] = {{0.5f, -0.25f}, {0.1f, 0.3f}, {-0.2f, 0.4f}};
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t j = 0; j < 2; ++j)
      ys[r * 2 + j] = xs[r * 3] * a[0][j] + xs[r * 3 + 1] * a[1][j] + xs[r * 3 + 2] * a[2][j];
  const Tensor x = t(n, 3, xs), y = t(n, 2, ys);
  const MeanSquaredError mse;
  float loss = 0;
  for (int step = 0; step < steps; ++step) {
    auto pred = net.forward(x);
    EXPECT_TRUE(pred);
    if (!pred) return INFINITY;
    auto value = mse.forward(*pred, y);
    auto g = mse.backward(*pred, y);
    EXPECT_TRUE(value && g);
    if (!value || !g) return INFINITY;
    loss = value->data()[0];
    if (!net.backward(x, *g) || !net.apply_step(lr) || !net.zero_accumulators()) return INFINITY;
  }
  return loss;
}

TEST(Sequential, TwoLinearLayersLearnAndTheirStateRestores) {
  struct Case {
    const char* name;
    bool realgrad;
  };
  for (const Case c : {Case{"plain gradients", false}, Case{"realgrad tapes", true}}) {
    SCOPED_TRACE(c.name);
    Sequential net = seq(linear("l1", 3, 4), linear("l2", 4, 2));
    // The tape carries the working rate of 2. The 1e-3 passed to the steps below only has to be a
    // valid rate, because the tape does not step with it.
    if (c.realgrad) {
      ASSERT_TRUE(net.attach_realgrad(2.0f));
    }
    // This call already performs one step, so the next one continues from the updated weights
    // rather than starting over.
    const float start = train_two_linear(net, 1, c.realgrad ? 1e-3f : 2.0f);
    const float end = train_two_linear(net, 400, c.realgrad ? 1e-3f : 2.0f);
    EXPECT_LT(end, 1e-3f) << start << " -> " << end;
    EXPECT_LT(end, start * 1e-2f);

    auto state = net.state_dict();
    ASSERT_TRUE(state);
    // Two entries for each of the two Linear layers.
    EXPECT_EQ(state->size(), 4u);
    Sequential fresh = seq(linear("l1", 3, 4), linear("l2", 4, 2));
    const Tensor probe = t(2, 3, {0.3f, -0.7f, 0.2f, 1, 0, -1});
    // The fresh network must differ before loading; otherwise the equality afterwards would prove
    // nothing.
    EXPECT_NE(values(*fresh.forward(probe)), values(*net.forward(probe)));
    ASSERT_TRUE(fresh.load_state_dict(*state));
    EXPECT_EQ(values(*fresh.forward(probe)), values(*net.forward(probe)));
  }
}

}  // namespace
}  // namespace qn::nn
