/*
 * Checks a dense layer against references worked out apart from it: products from the plain tensor
 * routines, sums in double precision, or bit patterns where rounding and the sign of zero matter.
 * Layers come from one helper that fixes the parameter prefix, and another replaces weight and
 * bias together through the state dictionary. From there the tests drive forward, backward,
 * clearing and stepping in the order training would. The layer keeps packed copies of its weight,
 * so several tests change the weight between passes and compare again. Failure tests look at the
 * error and also at what the layer holds afterwards.
 */
#include "nn/layer_test_support.h"
#include "nn/layers/linear.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/module/checks.h"
#include "tensor/matmul.h"
#include "tensor/meta_json.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using namespace test;

// NaN never compares equal to itself, so errors that carry it are checked by kind or message and
// not with a plain comparison of the error.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// The check here is EXPECT and not ASSERT because the fatal macros can only be used in functions
// returning void.
Linear make(std::size_t in, std::size_t out) {
  auto l = Linear::create("fc", in, out);
  EXPECT_TRUE(l.has_value());
  return std::move(*l);
}

// Whether two value lists hold the same bits.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // Comparing bytes tells -0 from +0, which == on floats does not. The sizes are compared first so
  // that memcmp stays within both buffers.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Sets a parameter's value through the state dictionary.
void load(Linear& l, const Tensor& weight, const Tensor& bias) {
  // The keys carry the "fc" prefix that make() gives, so this works only for layers named that
  // way. A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_TRUE(l.load_state_dict({{"fc::weight", weight}, {"fc::bias", bias}}));
}

// Pins the starting weight to a running f32 sum of 0.01. The fifth entry is 0.049999997 and not
// 0.05, so filling with k * 0.01f would not reproduce these values.
TEST(Linear, CreateBuildsTheRunningSumRampAndZeroBias) {
  Linear l = make(2, 3);
  EXPECT_EQ(l.weight().name(), "fc::weight");
  EXPECT_EQ(l.bias().name(), "fc::bias");
  EXPECT_EQ(values(l.weight().value()), (std::vector<float>{0.01f, 0.02f, 0.03f, 0.04f, 0.049999997f, 0.059999995f}));
  EXPECT_EQ(values(l.bias().value()), (std::vector<float>{0, 0, 0}));
  EXPECT_FALSE(l.weight().gradient() || l.weight().hypergrad() || l.weight().realgrad());
  // The drift of the running sum, far along the ramp.
  const std::vector<float> ramp = f32_ramp(1000);
  EXPECT_EQ(ramp[99], 0.99999934f);
  EXPECT_EQ(ramp[999], 10.0001335f);
  // 25 * 40 is 1000, so this weight covers the whole reference ramp and shows that the sum runs on
  // across rows without restarting.
  Linear wide = make(25, 40);
  EXPECT_EQ(values(wide.weight().value()), ramp);

  struct Case {
    std::size_t in, out;
  };
  // 2^61 values: the product fits in size_t but no f32 buffer can hold it.
  for (Case c : {Case{0, 3}, Case{3, 0}, Case{0, 0}, Case{std::size_t{1} << 40, std::size_t{1} << 40},
                 Case{std::size_t{1} << 31, std::size_t{1} << 30}}) {
    // 2^40 * 2^40 is 2^80, which wraps to 0 in a 64-bit size_t, so the overflow has to be caught
    // before the product is trusted as an element count. The error still reports the two
    // dimensions as they were given.
    auto bad = Linear::create("fc", c.in, c.out);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), TensorError::invalid_dimensions(c.in, c.out));
  }
}

TEST(Linear, ForwardIsTheProductPlusTheBiasRow) {
  Linear l = make(2, 3);
  const Tensor x = t(4, 2, {1, 2, -1, 0.5f, 3, -2, 0, 0});
  auto y = l.forward(x);
  ASSERT_TRUE(y);
  // The bias is still zero here, so the output has to equal the bare product exactly, with no
  // tolerance.
  EXPECT_EQ(values(*y), values(*tensor::matmul(x, l.weight().value())));

  // With this weight the first row {1, 2} gives {1, 2, 0}, and adding the bias makes it {1.5, 1.5,
  // 1}. The last row of x is zero, so its output is the bias itself.
  load(l, t(2, 3, {1, 0, 2, 0, 1, -1}), t(1, 3, {0.5f, -0.5f, 1}));
  auto shifted = l.forward(x);
  ASSERT_TRUE(shifted);
  const auto product = values(*tensor::matmul(x, l.weight().value()));
  const std::vector<float> bias{0.5f, -0.5f, 1};
  // The product is row-major with three columns, so i % 3 picks the bias entry of the column.
  for (std::size_t i = 0; i < product.size(); ++i) EXPECT_EQ(values(*shifted)[i], product[i] + bias[i % 3]) << i;

  auto bad = l.forward(t(4, 5, std::vector<float>(20, 1)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), TensorError::shape_mismatch({4, 5}, {2, 3}));
}

TEST(Linear, ForwardChecksValuesInOrderBeforePacking) {
  struct Case {
    const char* name;
    std::vector<float> input, weight, bias;
    const char* label;
  };
  // The weight case also has a NaN in the bias, so its label shows that the weight is examined
  // before the bias. In the output case each value is finite, but 1e30 * 1e30 is past the f32
  // range of about 3.4e38.
  const Case cases[] = {
      {"input", {1, kNan}, {1, 1, 1, 1, 1, 1}, {0, 0, 0}, "linear_input"},
      {"weight", {1, 1}, {1, 1, 1, 1, kNan, 1}, {0, kNan, 0}, "linear_weight"},
      {"bias", {1, 1}, {1, 1, 1, 1, 1, 1}, {0, kNan, 0}, "linear_bias"},
      {"output", {1e30f, 1e30f}, {1e30f, 1, 1, 1, 1, 1}, {0, 0, 0}, "linear_output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Linear l = make(2, 3);
    load(l, t(2, 3, c.weight), t(1, 3, c.bias));
    // The capture starts after the layer is built and loaded, so it records only what forward
    // does.
    OpCapture capture;
    auto y = l.forward(t(1, 2, c.input));
    ASSERT_FALSE(y.has_value());
    EXPECT_EQ(y.error().kind(), TensorError::Kind::NonFiniteValue);
    EXPECT_NE(y.error().message().find(c.label), std::string::npos) << y.error().message();
    // The output case is left out because its overflow only exists once the product has been
    // computed.
    if (std::string(c.name) != "output") {
      EXPECT_TRUE(capture.ops().empty()) << "nothing may run before the checks";
    }
  }
}

// The parameter gradients are divided by the number of rows, while the input gradient is not. The
// two references below differ in just that way.
TEST(Linear, BackwardGivesBatchMeanGradients) {
  Linear l = make(3, 2);
  const Tensor x = t(4, 3, {1, 2, 3, -1, 0.5f, 2, 0, 1, -2, 4, -3, 1});
  const Tensor g = t(4, 2, {0.5f, -1, 2, 0.25f, -0.5f, 1, 1, 1});
  auto dx = l.backward(x, g);
  ASSERT_TRUE(dx);
  // References computed here in double precision.
  std::vector<float> dw(6), db(2), want_dx(12);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 2; ++j) {
      double s = 0;
      // Sums column i of x against column j of g. For the first entry this is 0.5 - 2 + 0 + 4 =
      // 2.5, and dividing by the 4 rows gives 0.625.
      for (std::size_t r = 0; r < 4; ++r) s += double(x.data()[r * 3 + i]) * g.data()[r * 2 + j];
      dw[i * 2 + j] = float(s / 4);
    }
  // The bias gradient is the column mean of g: for column 0, (0.5 + 2 - 0.5 + 1) / 4 = 0.75.
  for (std::size_t j = 0; j < 2; ++j) db[j] = (g.data()[j] + g.data()[2 + j] + g.data()[4 + j] + g.data()[6 + j]) / 4;
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t i = 0; i < 3; ++i) {
      double s = 0;
      // Each entry is a row of g against a row of the weight, that is g times the transposed
      // weight, with no division by the batch size.
      for (std::size_t j = 0; j < 2; ++j) s += double(g.data()[r * 2 + j]) * l.weight().value().data()[i * 2 + j];
      want_dx[r * 3 + i] = float(s);
    }
  // The tolerance is relative for references above 1 in magnitude and a flat 1e-6 below, so that
  // entries near zero do not demand an impossibly small difference.
  auto near = [](const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-6f * std::max(1.0f, std::fabs(b[i]))) << i;
  };
  near(values(*l.weight().gradient()), dw);
  near(values(*l.bias().gradient()), db);
  near(values(*dx), want_dx);

  // A second backward without clearing adds to the first, so the gradient has to come out doubled.
  ASSERT_TRUE(l.backward(x, g));
  std::vector<float> twice = values(*l.weight().gradient());
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(twice[i], 2 * dw[i], 1e-6f * std::max(1.0f, 2 * std::fabs(dw[i])));
}

// A mean over no rows would divide by zero, so the empty batch has to succeed without
// contributing. An attached realgrad stays at zero, and a plain gradient stays absent and is not
// created as a tensor of zeros.
TEST(Linear, BackwardOfAnEmptyBatchAccumulatesNothing) {
  Linear l = make(3, 2);
  ASSERT_TRUE(l.attach_realgrad(0.1f));
  auto dx = l.backward(*Tensor::zeros(0, 3), *Tensor::zeros(0, 2));
  ASSERT_TRUE(dx);
  EXPECT_EQ(dx->shape(), (tensor::Shape{0, 3}));
  for (float v : l.weight().realgrad()->gradient()) EXPECT_EQ(v, 0.0f);
  Linear plain = make(3, 2);
  ASSERT_TRUE(plain.backward(*Tensor::zeros(0, 3), *Tensor::zeros(0, 2)));
  EXPECT_FALSE(plain.weight().gradient().has_value());
  EXPECT_FALSE(plain.bias().gradient().has_value());
}

TEST(Linear, BackwardErrorsLeaveTheParametersUntouched) {
  struct Case {
    const char* name;
    Tensor input, grad;
    std::optional<Tensor> weight;
    std::string expected;
  };
  const Tensor w_big = t(2, 3, {1e30f, 1, 1, 1, 1, 1});
  // The last three cases have finite inputs and overflow in one chosen result. For the bias, 3e38
  // + 3e38 leaves the f32 range while the weight gradient, scaled by 1e-3, stays near 3e35. For
  // the input gradient, 1e10 * 1e30 overflows while the weight gradient is about 1e7. Each failure
  // thus comes after earlier results could already have been computed, and none of those may reach
  // the parameters.
  const Case cases[] = {
      {"row counts", t(2, 2, {1, 1, 1, 1}), t(3, 3, std::vector<float>(9, 1)), {},
       TensorError::shape_mismatch({2, 2}, {3, 3}).message()},
      {"input cols", t(2, 4, std::vector<float>(8, 1)), t(2, 3, std::vector<float>(6, 1)), {},
       TensorError::shape_mismatch({2, 4}, {2, 3}).message()},
      {"grad cols", t(2, 2, {1, 1, 1, 1}), t(2, 5, std::vector<float>(10, 1)), {},
       TensorError::shape_mismatch({2, 5}, {2, 3}).message()},
      {"input value", t(1, 2, {kNan, 1}), t(1, 3, {1, 1, 1}), {},
       TensorError::non_finite_value("linear_backward_input", kNan).message()},
      {"grad value", t(1, 2, {1, 1}), t(1, 3, {1, kNan, 1}), {},
       TensorError::non_finite_value("linear_backward_grad_output", kNan).message()},
      {"weight value", t(1, 2, {1, 1}), t(1, 3, {1, 1, 1}), t(2, 3, {1, 1, kNan, 1, 1, 1}),
       TensorError::non_finite_value("linear_weight", kNan).message()},
      {"weight gradient", t(1, 2, {1e30f, 1}), t(1, 3, {1e30f, 1, 1}), {},
       TensorError::non_finite_value("linear_weight_grad", std::numeric_limits<float>::infinity()).message()},
      {"bias gradient", t(2, 2, {1e-3f, 0, 1e-3f, 0}), t(2, 3, {3e38f, 0, 0, 3e38f, 0, 0}), {},
       TensorError::non_finite_value("linear_bias_grad", std::numeric_limits<float>::infinity()).message()},
      {"input gradient", t(1, 2, {1e-3f, 1e-3f}), t(1, 3, {1e10f, 0, 0}), w_big,
       TensorError::non_finite_value("linear_input_grad", std::numeric_limits<float>::infinity()).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Linear l = make(2, 3);
    if (c.weight) load(l, *c.weight, t(1, 3, {0, 0, 0}));
    auto r = l.backward(c.input, c.grad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.expected);
    EXPECT_FALSE(l.weight().gradient().has_value());
    EXPECT_FALSE(l.bias().gradient().has_value());
  }
  // The same failures after a backward and a clear: the weight gradient may
  // have been written straight into the cleared gradient, and goes back to +0.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " into cleared gradients");
    Linear l = make(2, 3);
    // This good backward creates the gradients and the clear leaves them present but zero, which
    // is the state the failures below must restore.
    ASSERT_TRUE(l.backward(t(1, 2, {1, 2}), t(1, 3, {1, 2, 3})));
    ASSERT_TRUE(l.zero_accumulators());
    if (c.weight) load(l, *c.weight, t(1, 3, {0, 0, 0}));
    auto r = l.backward(c.input, c.grad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.expected);
    // Comparing the bits with 0 also rejects -0, which a float comparison would accept.
    for (const Parameter* p : {&l.weight(), &l.bias()})
      for (float v : values(*p->gradient())) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
  }
}

// A cleared plain gradient takes the weight gradient straight from the
// product. Against a layer whose cleared gradient is shared (so the product
// is added into a copy of it): the same gradient bits (a -0 of the product
// becomes +0, as in 0 + value), the same op and metadata events, and the
// same values and events from the step that follows.
TEST(Linear, AClearedGradientTakesTheProductAsAddingItWould) {
  struct Shape {
    std::size_t rows, in, out;
  };
  for (const Shape s : {Shape{4, 16, 32}, Shape{64, 300, 200}}) {
    SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.in) + "x" + std::to_string(s.out));
    std::vector<float> xv(s.rows * s.in), gv(s.rows * s.out);
    // i * 7 % 13 runs over 0 to 12, so the values are multiples of 0.25 from -1.5 to 1.5, exact in
    // f32. The cast to int comes before the subtraction because an unsigned 0 - 6 would wrap.
    for (std::size_t i = 0; i < xv.size(); ++i) xv[i] = static_cast<float>(static_cast<int>(i * 7 % 13) - 6) * 0.25f;
    for (std::size_t i = 0; i < gv.size(); ++i) gv[i] = static_cast<float>(static_cast<int>(i * 5 % 11) - 5) * 0.5f;
    // Input column 0 holds one -denorm_min: its sums, scaled by 1/rows, are -0.
    for (std::size_t r = 0; r < s.rows; ++r) xv[r * s.in] = 0.0f;
    // With 4 rows the sum is -denorm_min * 1, and a quarter of the smallest subnormal rounds to
    // zero but keeps its sign. The first row of g is set to ones below so that this holds in each
    // output column.
    xv[0] = -std::numeric_limits<float>::denorm_min();
    for (std::size_t j = 0; j < s.out; ++j) gv[j] = 1.0f;
    const Tensor x = t(s.rows, s.in, xv), g = t(s.rows, s.out, gv);
    auto product = tensor::matmul_lhs_transpose_scaled(x, g, 1.0f / static_cast<float>(s.rows),
                                                       tensor::MatmulBackend::Auto);
    // Confirms that the raw product really has a -0 in front. Without it the sign check on the
    // gradient further down would prove nothing.
    ASSERT_TRUE(product);
    ASSERT_TRUE(std::signbit(product->data()[0]) && product->data()[0] == 0.0f);

    Linear direct = make(s.in, s.out), added = make(s.in, s.out);
    for (Linear* l : {&direct, &added}) {
      ASSERT_TRUE(l->backward(x, g));
      ASSERT_TRUE(l->zero_accumulators());
    }
    // This handle is the only difference between the two layers: it keeps a second owner on the
    // cleared gradient. It has to live until both runs are done, or they would no longer be set up
    // differently.
    const Tensor held = *added.weight().gradient();
    struct Run {
      std::vector<tensor::optest::OpRecord> ops;
      std::vector<std::string> metas;
      std::vector<float> weight_grad, bias_grad, weight;
    };
    // Gradients are copied out before the step, so the record holds what backward left there
    // whatever the step does with them.
    auto run = [&](Linear& l) {
      Run out;
      tensor::optest::OpCapture capture;
      EXPECT_TRUE(l.backward(x, g));
      out.weight_grad = values(*l.weight().gradient());
      out.bias_grad = values(*l.bias().gradient());
      EXPECT_TRUE(l.apply_step(0.125f));
      out.weight = values(l.weight().value());
      out.ops = capture.ops();
      for (const auto& m : capture.metas()) out.metas.push_back(m.op + " " + tensor::meta_value_dump(m.data));
      return out;
    };
    const Run a = run(direct), b = run(added);
    // The product had -0 in this place, so a gradient of +0 shows that the direct route does not
    // simply keep the product's bits.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.weight_grad[0]), 0u);
    EXPECT_TRUE(same_bits(a.weight_grad, b.weight_grad));
    EXPECT_TRUE(same_bits(a.bias_grad, b.bias_grad));
    EXPECT_TRUE(same_bits(a.weight, b.weight));
    ASSERT_EQ(a.ops.size(), b.ops.size());
    // Records are compared by position, so a change in the order of operations fails as well as a
    // change in their shapes.
    for (std::size_t i = 0; i < a.ops.size(); ++i) {
      EXPECT_EQ(a.ops[i].op, b.ops[i].op) << i;
      EXPECT_EQ(a.ops[i].input, b.ops[i].input) << i;
      EXPECT_EQ(a.ops[i].output, b.ops[i].output) << i;
    }
    EXPECT_EQ(a.metas, b.metas);
    // The shared copy kept the +0 values it held.
    for (float v : values(held)) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
  }
}

TEST(Linear, AStepOrALoadIsSeenByTheNextForward) {
  Linear l = make(2, 2);
  const Tensor x = t(1, 2, {1, 2});
  // Without this first pass there would be no old copy that the later passes could wrongly reuse.
  ASSERT_TRUE(l.forward(x));  // fills the packed copy
  ASSERT_TRUE(l.backward(x, t(1, 2, {1, -1})));
  ASSERT_TRUE(l.apply_step(0.5f));
  auto after_step = l.forward(x);
  ASSERT_TRUE(after_step);
  // The reference multiplies by the weight as it stands after the step, so a forward still using
  // the earlier weight would differ.
  auto expect = *tensor::matmul(x, l.weight().value());
  for (std::size_t j = 0; j < 2; ++j)
    EXPECT_EQ(values(*after_step)[j], values(expect)[j] + l.bias().value().data()[j]);
  load(l, t(2, 2, {5, 6, 7, 8}), t(1, 2, {0, 0}));
  // {1, 2} times the loaded weight is {5 + 14, 6 + 16} = {19, 22}, with a zero bias.
  EXPECT_EQ(values(*l.forward(x)), (std::vector<float>{19, 22}));
  // The transposed copy follows too.
  EXPECT_EQ(values(*l.backward(x, t(1, 2, {1, 0}))), (std::vector<float>{5, 7}));
}

// The library reads the layer's packed weight in row-major order for these
// shapes (small tiles), the order the packs keep beside their own: the
// forward and the input gradient must follow the weight through a step and
// a load, as the plain products of its current value do.
TEST(Linear, ProductsOfTheLibraryFollowTheWeightThroughStepAndLoad) {
  struct Shape {
    std::size_t batch, in, out;
  };
  for (const Shape s : {Shape{256, 64, 48}, Shape{300, 40, 64}, Shape{64, 96, 128}}) {
    Linear l = make(s.in, s.out);
    std::vector<float> xv(s.batch * s.in), gv(s.batch * s.out), wv(s.in * s.out);
    for (std::size_t i = 0; i < xv.size(); ++i) xv[i] = static_cast<float>(i % 13) * 0.25f - 1.5f;
    for (std::size_t i = 0; i < gv.size(); ++i) gv[i] = static_cast<float>(i % 7) * 0.5f - 1.5f;
    for (std::size_t i = 0; i < wv.size(); ++i) wv[i] = static_cast<float>(i % 11) * 0.125f - 0.5f;
    const Tensor x = t(s.batch, s.in, xv), g = t(s.batch, s.out, gv);
    load(l, t(s.in, s.out, wv), t(1, s.out, std::vector<float>(s.out, 0.0f)));
    const std::string shape = std::to_string(s.batch) + "x" + std::to_string(s.in) + "x" + std::to_string(s.out);
    // Weight and bias are read afresh on each call, so the same lambda serves before and after an
    // update.
    auto check = [&](const char* when) {
      const std::vector<float> w = values(l.weight().value());
      const std::vector<float> b = values(l.bias().value());
      auto y = l.forward(x);
      ASSERT_TRUE(y);
      // This backward also leaves the gradient that apply_step uses later, so the first check has
      // to run before the step.
      auto dx = l.backward(x, g);
      ASSERT_TRUE(dx);
      const std::vector<float> yv = values(*y), dxv = values(*dx);
      for (std::size_t r = 0; r < s.batch; ++r) {
        for (std::size_t c = 0; c < s.out; ++c) {
          double want = b[c];
          for (std::size_t k = 0; k < s.in; ++k) want += double(xv[r * s.in + k]) * w[k * s.out + c];
          // The bound grows with the expected value because the layer sums in f32. ASSERT ends the
          // lambda at the first mismatch, so one wrong product does not report thousands of
          // entries.
          ASSERT_NEAR(yv[r * s.out + c], want, 1e-4 * (1.0 + std::abs(want))) << shape << " " << when << " y " << r;
        }
        for (std::size_t k = 0; k < s.in; ++k) {
          double want = 0.0;
          for (std::size_t c = 0; c < s.out; ++c) want += double(gv[r * s.out + c]) * w[k * s.out + c];
          ASSERT_NEAR(dxv[r * s.in + k], want, 1e-4 * (1.0 + std::abs(want))) << shape << " " << when << " dx " << r;
        }
      }
    };
    check("first");
    ASSERT_TRUE(l.apply_step(0.5f));
    check("after a step");
    // Reversing the weight and setting the bias to one changes both parameters, so a leftover of
    // either would show in the results.
    std::vector<float> reloaded(wv.rbegin(), wv.rend());
    load(l, t(s.in, s.out, reloaded), t(1, s.out, std::vector<float>(s.out, 1.0f)));
    check("after a load");
  }
}

}  // namespace
}  // namespace qn::nn
