#include "nn/layers/conv/conv.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include "nn/layers/conv/contraction.h"
#include "nn/module/execution.h"
#include "tensor/observe.h"
#include "tensor/random.h"
#include "util/panic.h"

namespace qn::nn {
namespace {

using tensor::Shape;
using tensor::Tensor;
using tensor::TensorError;

Tensor t(std::size_t r, std::size_t c, std::vector<float> v) { return Tensor::from_vec(r, c, std::move(v)).value(); }
Tensor rnd(std::size_t r, std::size_t c, std::uint64_t seed) { return *tensor::randn(r, c, 0.0f, 1.0f, seed); }
std::vector<float> values(const Tensor& x) { return {x.data().begin(), x.data().end()}; }

ZConv::Config cfg(std::size_t c, std::size_t o, std::size_t kh, std::size_t kw, std::size_t s, std::size_t p,
                  std::size_t d, std::size_t h, std::size_t w) {
  return {c, o, kh, kw, s, s, p, p, d, d, h, w};
}

// The convolution by its definition, in double.
struct Reference {
  std::vector<double> y, dx, dw, db;
};

Reference reference(const ZConv::Config& c, const Tensor& x, const Tensor& weight, const Tensor& bias,
                    const Tensor* g, std::size_t oh, std::size_t ow) {
  const std::size_t n = x.rows(), taps = c.in_channels * c.kernel_h * c.kernel_w, pos = oh * ow;
  Reference r;
  r.y.assign(n * c.out_channels * pos, 0.0);
  r.dx.assign(n * x.cols(), 0.0);
  r.dw.assign(c.out_channels * taps, 0.0);
  r.db.assign(c.out_channels, 0.0);
  for (std::size_t b = 0; b < n; ++b)
    for (std::size_t o = 0; o < c.out_channels; ++o)
      for (std::size_t oy = 0; oy < oh; ++oy)
        for (std::size_t ox = 0; ox < ow; ++ox) {
          const std::size_t out = b * c.out_channels * pos + o * pos + oy * ow + ox;
          const double gv = g ? g->data()[out] : 0.0;
          double sum = bias.data()[o];
          r.db[o] += gv / double(n);
          for (std::size_t ch = 0; ch < c.in_channels; ++ch)
            for (std::size_t ky = 0; ky < c.kernel_h; ++ky)
              for (std::size_t kx = 0; kx < c.kernel_w; ++kx) {
                const long y = long(oy * c.stride_h + ky * c.dilation_h) - long(c.pad_h);
                const long xx = long(ox * c.stride_w + kx * c.dilation_w) - long(c.pad_w);
                if (y < 0 || xx < 0 || y >= long(c.input_h) || xx >= long(c.input_w)) continue;
                const std::size_t in = b * x.cols() + (ch * c.input_h + std::size_t(y)) * c.input_w + std::size_t(xx);
                const std::size_t wi = o * taps + (ch * c.kernel_h + ky) * c.kernel_w + kx;
                sum += double(weight.data()[wi]) * x.data()[in];
                r.dx[in] += double(weight.data()[wi]) * gv;
                r.dw[wi] += gv * x.data()[in] / double(n);
              }
          r.y[out] = sum;
        }
  return r;
}

void expect_near(const Tensor& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.data().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got.data()[i], want[i], tol) << i;
}

TEST(ZConv, GeometryAndItsErrors) {
  struct Case {
    const char* what;
    ZConv::Config c;
    std::size_t out_h, out_w;  // 0: fails with `error`
    TensorError error;
  };
  const TensorError none = TensorError::invalid_value("unused");
  const Case cases[] = {
      {"valid", cfg(1, 1, 3, 3, 1, 0, 1, 5, 5), 3, 3, none},
      {"same", cfg(1, 1, 3, 3, 1, 1, 1, 5, 5), 5, 5, none},
      {"strided", cfg(1, 1, 3, 3, 2, 1, 1, 5, 5), 3, 3, none},
      {"dilated", cfg(1, 1, 3, 3, 1, 0, 2, 5, 5), 1, 1, none},
      {"rectangular", {2, 1, 2, 3, 1, 2, 0, 1, 1, 1, 4, 6}, 3, 3, none},
      {"dilated past the input", cfg(1, 1, 3, 3, 1, 0, 3, 5, 5), 0, 0, TensorError::invalid_dimensions(5, 7)},
      {"wide kernel names the padded height", cfg(1, 1, 1, 7, 1, 0, 1, 5, 5), 0, 0,
       TensorError::invalid_dimensions(5, 7)},
      {"extent overflows", {1, 1, 3, 1, 1, 1, 0, 0, std::numeric_limits<std::size_t>::max() / 2 + 1, 1, 5, 5}, 0, 0,
       TensorError::invalid_dimensions(3, std::numeric_limits<std::size_t>::max() / 2 + 1)},
      {"zero stride", cfg(1, 1, 3, 3, 0, 0, 1, 5, 5), 0, 0, TensorError::invalid_dimensions(1, 0)},
      {"zero input", cfg(1, 1, 3, 3, 1, 0, 1, 0, 5), 0, 0, TensorError::invalid_dimensions(1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto layer = ZConv::create("conv", c.c);
    if (c.out_h == 0) {
      ASSERT_FALSE(layer.has_value());
      EXPECT_EQ(layer.error(), c.error);
      continue;
    }
    ASSERT_TRUE(layer.has_value());
    auto g = layer->geometry();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->out_h, c.out_h);
    EXPECT_EQ(g->out_w, c.out_w);
  }
}

TEST(ZConv, SetDilationKeepsTheOldPairOnError) {
  ZConv layer = *ZConv::create("conv", cfg(1, 1, 3, 3, 1, 0, 1, 5, 5));
  EXPECT_EQ(layer.set_dilation(0, 1).error(), TensorError::invalid_dimensions(1, 0));
  EXPECT_EQ(layer.set_dilation(3, 1).error(), TensorError::invalid_dimensions(5, 7));
  EXPECT_EQ(layer.config().dilation_h, 1u);
  EXPECT_EQ(layer.config().dilation_w, 1u);
  ASSERT_TRUE(layer.set_dilation(2, 2));
  EXPECT_EQ(layer.geometry()->out_h, 1u);
}

TEST(ZConv, StartsFromTheDeterministicWeight) {
  const ZConv layer = *ZConv::create("conv", cfg(2, 3, 3, 3, 1, 1, 1, 4, 4));
  EXPECT_EQ(layer.weight().name(), "conv::weight");
  EXPECT_EQ(layer.bias().name(), "conv::bias");
  EXPECT_EQ(layer.weight().value().shape(), (Shape{3, 18}));
  EXPECT_NEAR(layer.weight().value().data()[0], 0.02f, 0);
  EXPECT_NEAR(layer.weight().value().data()[1], 0.0314f, 1e-7f);
  EXPECT_NEAR(layer.weight().value().data()[2], 0.049298f, 1e-7f);
  EXPECT_EQ(values(layer.bias().value()), (std::vector<float>{0, 0, 0}));
  const StateDict state = *layer.state_dict();
  EXPECT_EQ(state.size(), 2u);
}

TEST(ZConv, ForwardAndBackwardFollowTheDefinition) {
  const ZConv::Config cases[] = {
      cfg(1, 1, 3, 3, 1, 0, 1, 5, 5), cfg(1, 2, 3, 3, 1, 1, 1, 5, 5), cfg(2, 3, 3, 3, 2, 1, 1, 6, 5),
      cfg(3, 2, 3, 3, 1, 0, 2, 7, 7), {2, 2, 2, 3, 2, 1, 0, 2, 1, 2, 5, 8},  // rectangular, mixed
      cfg(1, 4, 1, 1, 3, 2, 1, 4, 4),                                         // padding beyond the kernel
  };
  std::uint64_t seed = 11;
  for (const ZConv::Config& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_channels << "->" << c.out_channels << " k" << c.kernel_h << "x"
                                      << c.kernel_w << " s" << c.stride_h << "," << c.stride_w << " p" << c.pad_h
                                      << "," << c.pad_w << " d" << c.dilation_h);
    ZConv layer = *ZConv::create("conv", c);
    const Tensor bias = rnd(1, c.out_channels, seed++);
    const Tensor weight = rnd(c.out_channels, c.in_channels * c.kernel_h * c.kernel_w, seed++);
    ASSERT_TRUE(layer.load_state_dict({{"conv::weight", weight}, {"conv::bias", bias}}));
    const ConvGeometry geo = *layer.geometry();
    const Tensor x = rnd(3, c.in_channels * c.input_h * c.input_w, seed++);
    const Tensor g = rnd(3, c.out_channels * geo.out_h * geo.out_w, seed++);
    const Reference ref = reference(c, x, weight, bias, &g, geo.out_h, geo.out_w);
    auto y = layer.forward(x);
    ASSERT_TRUE(y.has_value());
    expect_near(*y, ref.y, 1e-4);
    auto dx = layer.backward(x, g);
    ASSERT_TRUE(dx.has_value());
    expect_near(*dx, ref.dx, 1e-4);
    expect_near(*layer.weight().gradient(), ref.dw, 1e-4);
    expect_near(*layer.bias().gradient(), ref.db, 1e-5);
  }
}

TEST(ZConv, PaddingTapsReadZeroAndTakeNoGradient) {
  ZConv layer = *ZConv::create("conv", cfg(1, 1, 3, 3, 1, 1, 1, 1, 1));
  ASSERT_TRUE(layer.load_state_dict({{"conv::weight", t(1, 9, std::vector<float>(9, 1.0f))}, {"conv::bias", t(1, 1, {0})}}));
  EXPECT_EQ(values(*layer.forward(t(1, 1, {2}))), (std::vector<float>{2}));
  // Only the centre tap touches the single pixel.
  EXPECT_EQ(values(*layer.backward(t(1, 1, {2}), t(1, 1, {1}))), (std::vector<float>{1}));
  EXPECT_EQ(values(*layer.weight().gradient()), (std::vector<float>{0, 0, 0, 0, 2, 0, 0, 0, 0}));
}

TEST(ZConv, ShapeErrorsAndEmptyBatches) {
  ZConv layer = *ZConv::create("conv", cfg(2, 3, 3, 3, 1, 1, 1, 4, 4));
  EXPECT_EQ(layer.forward(*Tensor::zeros(1, 31)).error(), TensorError::shape_mismatch({1, 31}, {1, 32}));
  EXPECT_EQ(layer.backward(*Tensor::zeros(2, 32), *Tensor::zeros(1, 48)).error(),
            TensorError::shape_mismatch({1, 48}, {2, 48}));
  EXPECT_EQ(layer.backward(*Tensor::zeros(2, 32), *Tensor::zeros(2, 47)).error(),
            TensorError::shape_mismatch({2, 47}, {2, 48}));
  auto y = layer.forward(*Tensor::zeros(0, 32));
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(y->shape(), (Shape{0, 48}));
  auto dx = layer.backward(*Tensor::zeros(0, 32), *Tensor::zeros(0, 48));
  ASSERT_TRUE(dx.has_value());
  EXPECT_EQ(dx->shape(), (Shape{0, 32}));
  EXPECT_FALSE(layer.weight().gradient().has_value());
}

TEST(ZConv, BandWiseBackwardBuildsOnePatchMatrixForAllBands) {
  const ZConv::Config c = cfg(2, 3, 3, 3, 1, 1, 1, 4, 4);
  const Tensor x = rnd(2, 32, 5);
  const Tensor g = rnd(2, 48, 6);
  const Tensor zero = *Tensor::zeros(2, 48);

  ZConv plain = *ZConv::create("conv", c);
  const Tensor want = *plain.backward(x, g);

  ZConv banded = *ZConv::create("conv", c);
  auto all_zero = banded.backward_bands(x, *GradientBands::create(zero, zero, zero));
  ASSERT_TRUE(all_zero.has_value());
  EXPECT_EQ(values(*all_zero), std::vector<float>(64, 0.0f));
  EXPECT_FALSE(banded.weight().gradient().has_value());

  auto one = banded.backward_bands(x, *GradientBands::create(zero, g, zero));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(values(*one), values(want));
  EXPECT_EQ(values(*banded.weight().gradient()), values(*plain.weight().gradient()));
  EXPECT_EQ(values(*banded.bias().gradient()), values(*plain.bias().gradient()));

  // Two non-zero bands: both kernels run and accumulate.
  ZConv twice = *ZConv::create("conv", c);
  auto two = twice.backward_bands(x, *GradientBands::create(g, zero, g));
  ASSERT_TRUE(two.has_value());
  for (std::size_t i = 0; i < 64; ++i) EXPECT_FLOAT_EQ(two->data()[i], 2 * want.data()[i]);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(twice.bias().gradient()->data()[i], 2 * plain.bias().gradient()->data()[i]);

  // A NaN band counts as non-zero; a band of the wrong shape fails.
  std::vector<float> nan(96, 0.0f);
  nan[0] = std::numeric_limits<float>::quiet_NaN();
  ZConv with_nan = *ZConv::create("conv", c);
  auto bad = with_nan.backward_bands(x, *GradientBands::create(zero, zero, t(2, 48, nan)));
  // The kernel ran for it: its weight product met the NaN.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), TensorError::Kind::NonFiniteValue);
  EXPECT_EQ(std::string(bad.error().label()), "matmul_lhs_transpose_scaled_output");
  const Tensor wrong = *Tensor::zeros(1, 48);
  EXPECT_EQ(with_nan.backward_bands(x, *GradientBands::create(wrong, wrong, wrong)).error(),
            TensorError::shape_mismatch({1, 48}, {2, 48}));
}

// Without an op observer, under a CPU context, the layer runs its fused
// passes; with one it runs the step-by-step passes whose events the observer
// sees. Both must give the same values (in every bit where the arithmetic
// is ours, see expect_within_product_rounding) and the same errors.
ExecutionContext cpu_context() {
  ExecutionContext cpu = ExecutionContext::for_device(runtime::DeviceCaps::for_backend(runtime::BackendKind::Cpu));
  cpu.tensor_util = 1;
  cpu.matmul = 1;
  cpu.prepacked_matmul = 1;
  return cpu;
}

// Runs `f` with an op observer installed; `events` counts what it saw.
template <class F>
auto observed(F&& f, std::size_t* events = nullptr) {
  auto count = std::make_shared<std::size_t>(0);
  auto previous = tensor::install_op_observer(tensor::make_op_observer([count](const tensor::OpEvent&) { ++*count; }));
  auto result = f();
  tensor::install_op_observer(previous);
  if (events) *events = *count;
  return result;
}

void expect_same_bits(const Tensor& got, const Tensor& want, const char* what) {
  ASSERT_EQ(got.shape(), want.shape()) << what;
  ASSERT_EQ(std::memcmp(got.data().data(), want.data().data(), got.data().size() * sizeof(float)), 0) << what;
}

// The input gradient's patch product goes through the dense library on
// both paths, but as different calls (per sample and transposed on the
// fused path, over the whole batch on the steps), and the library may round
// two different calls differently (its kernels, chosen by processor, fuse
// multiply and add in some and not in others). So the input gradients are
// compared within that rounding: |got - want| <= (out_c + taps + 1) * eps *
// (the same sums over |G| and |W|), the error bound of the products and the
// fold for both paths. Everything else is our own arithmetic and must agree
// in every bit.
void expect_within_product_rounding(const Tensor& got, const Tensor& want, const Tensor& abs_sums,
                                    std::size_t terms, const char* what) {
  ASSERT_EQ(got.shape(), want.shape()) << what;
  ASSERT_EQ(abs_sums.shape(), want.shape()) << what;
  const double eps = std::numeric_limits<float>::epsilon();
  for (std::size_t i = 0; i < got.data().size(); ++i) {
    const double bound = double(terms + 1) * eps * abs_sums.data()[i];
    ASSERT_LE(std::fabs(double(got.data()[i]) - want.data()[i]), bound) << what << " at " << i;
  }
}

Tensor abs_of(const Tensor& x) {
  std::vector<float> v = values(x);
  for (float& e : v) e = std::fabs(e);
  return t(x.rows(), x.cols(), std::move(v));
}

Tensor abs_sum_of(const Tensor& a, const Tensor& b) {
  std::vector<float> v = values(a);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::fabs(v[i]) + std::fabs(b.data()[i]);
  return t(a.rows(), a.cols(), std::move(v));
}

struct FusedCase {
  ZConv::Config config;
  std::size_t samples;
};

ZConv loaded(const ZConv::Config& c, std::uint64_t seed) {
  ZConv layer = *ZConv::create("conv", c);
  const Tensor w = rnd(c.out_channels, c.in_channels * c.kernel_h * c.kernel_w, seed);
  const Tensor b = rnd(1, c.out_channels, seed + 1);
  EXPECT_TRUE(layer.load_state_dict({{"conv::weight", w}, {"conv::bias", b}}));
  return layer;
}

TEST(ZConvFused, SameBitsAsTheStepByStepPasses) {
  // Channel counts off the register blocks, rows longer than a register pair,
  // strides (a column stride above 1 takes the channel-vectorised forward),
  // dilations, padding beyond the kernel, one sample and samples sharing a
  // register block, and patch gradients too large for one block.
  const FusedCase cases[] = {
      {cfg(3, 5, 3, 3, 1, 1, 1, 8, 8), 2},
      {cfg(2, 17, 3, 3, 1, 1, 1, 7, 37), 3},
      {{4, 33, 5, 3, 2, 1, 2, 0, 1, 2, 11, 13}, 2},
      {cfg(3, 6, 3, 3, 2, 1, 1, 9, 9), 9},
      {cfg(1, 40, 1, 1, 3, 2, 1, 4, 4), 5},
      {cfg(2, 3, 3, 3, 1, 3, 3, 10, 10), 1},
      {{2, 8, 2, 4, 1, 3, 0, 2, 2, 1, 6, 17}, 4},
      // Patch gradients folded in several blocks of output rows, the last
      // one short, at column strides 1 and 2.
      {cfg(16, 3, 3, 3, 1, 1, 1, 12, 40), 2},
      {cfg(16, 4, 3, 3, 2, 1, 1, 23, 81), 1},
  };
  auto guard = ExecutionContext::enter(cpu_context());
  // On the pool as it is, and on one thread, where the weight and bias sums
  // read the output gradient as it is instead of its patch-row copy.
  for (const bool one_thread : {false, true}) {
    SCOPED_TRACE(one_thread ? "one thread" : "the pool");
    std::optional<oneapi::tbb::global_control> limit;
    if (one_thread) limit.emplace(oneapi::tbb::global_control::max_allowed_parallelism, 1);
    std::uint64_t seed = 101;
    for (const FusedCase& fc : cases) {
      const ZConv::Config& c = fc.config;
      SCOPED_TRACE(::testing::Message() << c.in_channels << "->" << c.out_channels << " k" << c.kernel_h << "x"
                                        << c.kernel_w << " s" << c.stride_h << "," << c.stride_w << " p" << c.pad_h
                                        << "," << c.pad_w << " d" << c.dilation_h << "," << c.dilation_w << " n"
                                        << fc.samples);
      ZConv fused = loaded(c, seed), step = loaded(c, seed);
      seed += 2;
      const ConvGeometry geo = *fused.geometry();
      const Tensor x = rnd(fc.samples, c.in_channels * c.input_h * c.input_w, seed++);
      const Tensor g = rnd(fc.samples, c.out_channels * geo.out_h * geo.out_w, seed++);
      const Tensor g2 = rnd(fc.samples, c.out_channels * geo.out_h * geo.out_w, seed++);

      // The step-by-step input gradient of |G| through |W|: the sums of the
      // magnitudes of every term that the bound scales.
      const std::size_t terms = c.out_channels + c.kernel_h * c.kernel_w;
      const auto abs_sums = [&](const Tensor& grad) {
        ZConv magnitudes = *ZConv::create("conv", c);
        EXPECT_TRUE(magnitudes.load_state_dict(
            {{"conv::weight", abs_of(fused.weight().value())}, {"conv::bias", fused.bias().value()}}));
        return *observed([&] { return magnitudes.backward(x, grad); });
      };

      std::size_t events = 0;
      expect_same_bits(*fused.forward(x), *observed([&] { return step.forward(x); }, &events), "forward");
      EXPECT_GT(events, 0u);  // the observer saw the steps
      expect_within_product_rounding(*fused.backward(x, g), *observed([&] { return step.backward(x, g); }),
                                     abs_sums(abs_of(g)), terms, "input gradient");
      expect_same_bits(*fused.weight().gradient(), *step.weight().gradient(), "weight gradient");
      expect_same_bits(*fused.bias().gradient(), *step.bias().gradient(), "bias gradient");

      // Two non-zero bands over one padded input, accumulating on the above.
      const Tensor zero = *Tensor::zeros(g.rows(), g.cols());
      const GradientBands bands = *GradientBands::create(g, zero, g2);
      expect_within_product_rounding(*fused.backward_bands(x, bands),
                                     *observed([&] { return step.backward_bands(x, bands); }),
                                     abs_sums(abs_sum_of(g, g2)), terms, "band-wise input gradient");
      expect_same_bits(*fused.weight().gradient(), *step.weight().gradient(), "band-wise weight gradient");
      expect_same_bits(*fused.bias().gradient(), *step.bias().gradient(), "band-wise bias gradient");
    }
  }
}

TEST(ZConvFused, BandsCountAsZeroAsTheirNormsDo) {
  // A band whose squares all underflow has a squared norm of 0 and is
  // skipped (nothing accumulates); one holding a NaN is not, and fails as
  // the steps fail.
  const ZConv::Config c = cfg(2, 3, 3, 3, 1, 1, 1, 5, 6);
  auto guard = ExecutionContext::enter(cpu_context());
  const Tensor x = rnd(2, 60, 7);
  const Tensor zero = *Tensor::zeros(2, 90);
  const Tensor tiny = *Tensor::from_vec(2, 90, std::vector<float>(180, 1e-30f));
  ZConv fused = loaded(c, 3), step = loaded(c, 3);
  const GradientBands small = *GradientBands::create(zero, tiny, zero);
  expect_same_bits(*fused.backward_bands(x, small), *observed([&] { return step.backward_bands(x, small); }),
                   "input gradient");
  EXPECT_FALSE(fused.weight().gradient().has_value());
  EXPECT_FALSE(step.weight().gradient().has_value());

  std::vector<float> with_nan(180, 0.0f);
  with_nan[17] = std::numeric_limits<float>::quiet_NaN();
  const GradientBands bad = *GradientBands::create(*Tensor::from_vec(2, 90, std::move(with_nan)), zero, zero);
  auto got = fused.backward_bands(x, bad);
  auto want = observed([&] { return step.backward_bands(x, bad); });
  ASSERT_FALSE(got.has_value());
  ASSERT_FALSE(want.has_value());
  EXPECT_EQ(got.error(), want.error());
}

TEST(ZConvFused, NonFiniteValuesFailAsTheStepsDo) {
  const ZConv::Config c = cfg(2, 3, 3, 3, 1, 1, 1, 5, 6);
  auto guard = ExecutionContext::enter(cpu_context());
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const Tensor x = rnd(2, 60, 7);
  const Tensor g = rnd(2, 90, 8);
  auto with = [](Tensor base, std::size_t at, float v) {
    std::vector<float> values(base.data().begin(), base.data().end());
    values[at] = v;
    return *Tensor::from_vec(base.rows(), base.cols(), std::move(values));
  };
  auto same_error = [](const auto& got, const auto& want) {
    ASSERT_FALSE(got.has_value());
    ASSERT_FALSE(want.has_value());
    EXPECT_EQ(got.error(), want.error());
  };
  {  // A NaN input and an infinite bias fail the bias addition.
    ZConv fused = loaded(c, 3), step = loaded(c, 3);
    const Tensor bad_x = with(x, 17, nan);
    same_error(fused.forward(bad_x), observed([&] { return step.forward(bad_x); }));
    const Tensor bias = with(*Tensor::zeros(1, 3), 1, inf);
    for (ZConv* layer : {&fused, &step}) {
      ASSERT_TRUE(layer->load_state_dict({{"conv::weight", layer->weight().value()}, {"conv::bias", bias}}));
    }
    same_error(fused.forward(x), observed([&] { return step.forward(x); }));
  }
  {  // A NaN gradient fails the weight product; nothing is accumulated.
    ZConv fused = loaded(c, 3), step = loaded(c, 3);
    const Tensor bad_g = with(g, 40, nan);
    same_error(fused.backward(x, bad_g), observed([&] { return step.backward(x, bad_g); }));
    EXPECT_FALSE(fused.weight().gradient().has_value());
    EXPECT_FALSE(fused.bias().gradient().has_value());
  }
  {  // Finite weight sums but an overflowing patch gradient: the patch product fails.
    ZConv fused = loaded(c, 3), step = loaded(c, 3);
    const Tensor big_w = *Tensor::from_vec(3, 18, std::vector<float>(54, 1e30f));
    for (ZConv* layer : {&fused, &step}) {
      ASSERT_TRUE(layer->load_state_dict({{"conv::weight", big_w}, {"conv::bias", *Tensor::zeros(1, 3)}}));
    }
    const Tensor zero_x = *Tensor::zeros(2, 60);
    const Tensor big_g = *Tensor::from_vec(2, 90, std::vector<float>(180, 1e30f));
    auto got = fused.backward(zero_x, big_g);
    same_error(got, observed([&] { return step.backward(zero_x, big_g); }));
    EXPECT_EQ(std::string(got.error().label()), "matmul_prepacked_output");
    EXPECT_FALSE(fused.weight().gradient().has_value());
  }
}

// The contraction's bits: each output is the sequential f32 sum over s.
TEST(ZConvContraction, VectorisedKernelKeepsTheSequentialSum) {
  for (auto [p, s, o] : {std::tuple<std::size_t, std::size_t, std::size_t>{37, 19, 5}, {300, 144, 32}, {8, 1, 17}}) {
    const Tensor a = rnd(p, s, p + s);
    const Tensor b = rnd(o, s, o * 7);
    const std::size_t ad[] = {p, s}, bd[] = {o, s};
    auto r = labelled_contraction({&a, ad, U"ps"}, {&b, bd, U"os"}, U"po");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->shape(), (Shape{p, o}));
    for (std::size_t i = 0; i < p; ++i) {
      for (std::size_t j = 0; j < o; ++j) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < s; ++k) sum = sum + a.data()[i * s + k] * b.data()[j * s + k];
        const float got = r->data()[i * o + j];
        ASSERT_EQ(std::memcmp(&got, &sum, sizeof(float)), 0) << i << "," << j;
      }
    }
    // The general walk gives the same bits for the transposed output.
    auto rt = labelled_contraction({&a, ad, U"ps"}, {&b, bd, U"os"}, U"op");
    ASSERT_TRUE(rt.has_value());
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = 0; j < o; ++j) ASSERT_EQ(rt->data()[j * p + i], r->data()[i * o + j]);
  }
}

TEST(ZConvContraction, GeneralLabels) {
  // A matrix product written as (i, k) x (k, j) -> (i, j) and an outer product.
  const Tensor a = t(2, 3, {1, 2, 3, 4, 5, 6});
  const Tensor b = t(3, 2, {1, 0, 0, 1, 2, 2});
  const std::size_t ad[] = {2, 3}, bd[] = {3, 2};
  EXPECT_EQ(values(*labelled_contraction({&a, ad, U"ik"}, {&b, bd, U"kj"}, U"ij")), (std::vector<float>{7, 8, 16, 17}));
  const Tensor u = t(1, 2, {1, 2}), v = t(1, 3, {1, 10, 100});
  const std::size_t ud[] = {2}, vd[] = {3};
  EXPECT_EQ(values(*labelled_contraction({&u, ud, U"i"}, {&v, vd, U"j"}, U"ij")),
            (std::vector<float>{1, 10, 100, 2, 20, 200}));
  // Everything contracted: one value.
  const std::size_t flat[] = {6};
  auto dot = labelled_contraction({&a, flat, U"k"}, {&a, flat, U"k"}, U"");
  ASSERT_TRUE(dot.has_value());
  EXPECT_EQ(values(*dot), (std::vector<float>{91}));
}

TEST(ZConvContraction, ChecksOperandsInOrder) {
  const Tensor a = t(2, 3, {1, 2, 3, 4, 5, 6});
  const std::size_t good[] = {2, 3}, short_dims[] = {2, 2}, other[] = {3, 2};
  EXPECT_EQ(labelled_contraction({&a, short_dims, U"ps"}, {&a, short_dims, U"os"}, U"po").error(),
            TensorError::data_length(4, 6));
  EXPECT_EQ(labelled_contraction({&a, good, U"ps"}, {&a, short_dims, U"os"}, U"po").error(),
            TensorError::data_length(4, 6));
  // s is bound to 3 by the first operand, then met with 2.
  const Tensor b = t(3, 2, std::vector<float>(6, 1.0f));
  EXPECT_EQ(labelled_contraction({&a, good, U"ps"}, {&b, other, U"os"}, U"po").error(),
            TensorError::invalid_dimensions(3, 2));
  const std::size_t huge[] = {std::numeric_limits<std::size_t>::max(), 2};
  EXPECT_EQ(labelled_contraction({&a, huge, U"ps"}, {&a, good, U"os"}, U"po").error(),
            TensorError::invalid_dimensions(2, 3));
}

TEST(ZConvContraction, IndexHelpers) {
  const std::uint64_t idx[] = {2, 0, 2};
  const std::size_t sizes[] = {5, 6, 7};
  EXPECT_EQ(collect_indexed_rows(idx, sizes), (std::vector<std::size_t>{7, 5, 7}));
  EXPECT_EQ(collect_pair_buffer(U"sop", U"pso"), (std::vector<std::uint64_t>{1, 2, 0}));
  const std::uint64_t past[] = {3};
  EXPECT_THROW(collect_indexed_rows(past, sizes), qn::Panic);
}

}  // namespace
}  // namespace qn::nn
