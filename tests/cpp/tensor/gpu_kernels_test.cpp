// GPU layer norm, GELU backward and fused attention: argument checks and
// results against CPU references.
#include <gtest/gtest.h>

#include "tensor/gpu_test_support.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tensor/gpu/context.h"
#include "tensor/gpu/wgpu_dense.h"
#include "tensor/gpu/wgpu_testing.h"
#include "tensor/observe.h"

namespace {

using qn::test::error_of;

namespace wd = qn::tensor::wgpu_dense;
using Values = std::vector<float>;

// Every vector in this file passes the same last argument, 777, so operands of equal length and
// range within a test are told apart by their seed. Give a new operand a seed of its own, or a
// kernel that swaps two inputs could still pass.
Values sample(std::size_t n, std::uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
  return qn::test::gpu_sample(n, seed, lo, hi, 777u);
}

// The tolerance is absolute for references up to 1 in size and relative above that: with tol 1e-6
// a reference of 30 allows 3e-5. A tol of 0 demands equality, and a NaN in the result fails
// because its difference compares false. The size check comes first so that the loop cannot index
// past the shorter vector. An ASSERT_ here leaves only this helper; the calling test goes on.
void expect_close(const Values& got, const Values& want, float tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tol * std::max(1.0f, std::fabs(want[i]))) << what << " at " << i;
  }
}

// Holds a forced workgroup limit for one scope, so that an ASSERT_ that returns early from a test
// still clears it. The destructor sets 0 and not the former value, so two guards must not overlap:
// the end of the inner one would also clear the outer one's limit.
struct LimitOverride {
  explicit LimitOverride(std::uint32_t n) { wd::testing::set_workgroup_limit_override(n); }
  ~LimitOverride() { wd::testing::set_workgroup_limit_override(0); }
};

// Collects the metadata events of this thread while alive.
struct MetadataCapture {
  // Filled in the order in which the operations report. The name is copied into a string so that
  // an entry does not depend on the event once the callback has returned.
  std::vector<std::pair<std::string, qn::tensor::MetaValue>> events;
  // The observer that was installed before this one. It is kept so that the destructor can put it
  // back and captures can nest.
  qn::tensor::OpMetadataObserver previous;
  MetadataCapture() {
    // The callback captures this, so the object has to stay where it was built while the observer
    // is installed; a copied or moved capture would leave events going to the first object.
    previous = qn::tensor::install_op_metadata_observer(
        qn::tensor::make_op_metadata_observer([this](const qn::tensor::OpMetadataEvent& e) {
          events.emplace_back(std::string(e.op_name), e.data);
        }));
  }
  // The body of a destructor runs before the members are destroyed, so the observer is replaced
  // while the events vector it writes to still exists.
  ~MetadataCapture() { qn::tensor::install_op_metadata_observer(previous); }
};

// ---- layer norm -------------------------------------------------------------

// f64 reference: the mean, then the mean of the squared deviations from it.
// The input plus residual is formed in f32, as the kernel reads it.
Values layer_norm_cpu(const Values& x, const Values* residual, const Values& gamma, const Values& beta,
                      float eps, std::size_t rows, std::size_t cols) {
  Values out(x.size());
  auto value = [&](std::size_t i) { return double(x[i] + (residual ? (*residual)[i] : 0.0f)); };
  for (std::size_t r = 0; r < rows; ++r) {
    // The row is walked twice, as the squared deviations need the finished mean. The shortcut of
    // mean square minus squared mean would subtract two numbers near 1e12 for a row at offset 1e6
    // to find a variance near 1, and lose digits even in f64.
    double s = 0, q = 0;
    for (std::size_t c = 0; c < cols; ++c) s += value(r * cols + c);
    const double mean = s / cols;
    for (std::size_t c = 0; c < cols; ++c) q += (value(r * cols + c) - mean) * (value(r * cols + c) - mean);
    // The variance divides by cols, not by cols - 1, and eps is added inside the root. With eps 0
    // a constant row would divide by zero here, so callers need either a positive eps or a row
    // with some spread.
    const double inv = 1.0 / std::sqrt(q / cols + eps);
    // gamma and beta hold one value per column and are shared by all rows. They apply after the
    // normalisation, and the result is rounded to f32 once, at the end.
    for (std::size_t c = 0; c < cols; ++c)
      out[r * cols + c] = static_cast<float>((value(r * cols + c) - mean) * inv * gamma[c] + beta[c]);
  }
  return out;
}

// There is no GPU requirement here on purpose: a wrong argument has to be reported on a machine
// without an adapter too. Several cases carry more than one wrong argument, and the expected text
// then fixes which check comes first.
TEST(GpuLayerNormErrors, ChecksRunInOrderBeforeTheDevice) {
  // For a 2 x 3 call, six and three are the right lengths for the input and for gamma or beta,
  // while five and two are one short. The overflow case needs a checked product: SIZE_MAX x 3
  // would wrap to SIZE_MAX - 2 and show up as a length mismatch instead.
  const Values six = sample(6, 1), three = sample(3, 2), two = sample(2, 3), five = sample(5, 4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"zero rows", [&] { return error_of(wd::layer_norm({}, std::nullopt, three, three, 1e-5f, 0, 3)); }, "layer norm dimensions must be positive"},
      // The epsilon check comes before every length check.
      {"negative epsilon", [&] { return error_of(wd::layer_norm(five, std::nullopt, two, two, -1e-9f, 2, 3)); }, "layer norm epsilon must be finite and non-negative"},
      {"nan epsilon", [&] { return error_of(wd::layer_norm(six, std::nullopt, three, three, nan, 2, 3)); }, "layer norm epsilon must be finite and non-negative"},
      {"inf epsilon", [&] { return error_of(wd::layer_norm(six, std::nullopt, three, three, INFINITY, 2, 3)); }, "layer norm epsilon must be finite and non-negative"},
      {"overflow", [&] { return error_of(wd::layer_norm(six, std::nullopt, three, three, 0.0f, SIZE_MAX, 3)); }, "layer norm volume exceeds usize range"},
      {"input", [&] { return error_of(wd::layer_norm(five, std::nullopt, three, three, 0.0f, 2, 3)); }, "layer norm input length mismatch: expected 6 elements, got 5"},
      {"residual", [&] { return error_of(wd::layer_norm(six, five, three, three, 0.0f, 2, 3)); }, "layer norm residual length mismatch: expected 6 elements, got 5"},
      {"gamma before beta", [&] { return error_of(wd::layer_norm(six, std::nullopt, two, two, 0.0f, 2, 3)); }, "layer norm gamma length mismatch: expected 3 elements, got 2"},
      {"beta", [&] { return error_of(wd::layer_norm(six, std::nullopt, three, two, 0.0f, 2, 3)); }, "layer norm beta length mismatch: expected 3 elements, got 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
  // The probe answers false where the call itself would give an error. 2^32 rows is one more than
  // a 32-bit unsigned count can hold, although the volume still fits a 64-bit size.
  EXPECT_FALSE(wd::supports_layer_norm(0, 3));
  EXPECT_FALSE(wd::supports_layer_norm(3, 0));
  EXPECT_FALSE(wd::supports_layer_norm(std::size_t{1} << 32, 1));
}

TEST(GpuLayerNorm, MatchesCpuReferenceWithAndWithoutResidual) {
  QN_REQUIRE_GPU();
  // The 1 x 1 row has no deviation from its mean, so its result is beta with or without the
  // residual. The 300 and 1024 column rows are longer than the workgroup size of 256 that the
  // kernel reports in its metadata, and 5 and 9 columns are odd lengths well below it.
  struct Shape {
    std::size_t rows, cols;
  } shapes[] = {{1, 1}, {3, 5}, {4, 300}, {2, 1024}, {70, 9}};
  for (const Shape& s : shapes) {
    EXPECT_TRUE(wd::supports_layer_norm(s.rows, s.cols));
    const Values x = sample(s.rows * s.cols, 11), res = sample(s.rows * s.cols, 12);
    const Values gamma = sample(s.cols, 13, 0.5f, 1.5f), beta = sample(s.cols, 14);
    for (bool with_residual : {false, true}) {
      // One arm has to be spelled as the optional type, because a span and std::nullopt have no
      // common type for the conditional. The span only views res, which must outlive the call.
      const wd::OptSpan r = with_residual ? wd::OptSpan(std::span<const float>(res)) : std::nullopt;
      auto got = wd::layer_norm(x, r, gamma, beta, 1e-5f, s.rows, s.cols);
      const std::string what = std::to_string(s.rows) + "x" + std::to_string(s.cols) + (with_residual ? " residual" : "");
      ASSERT_TRUE(got) << what << ": " << got.error().message;
      expect_close(*got, layer_norm_cpu(x, with_residual ? &res : nullptr, gamma, beta, 1e-5f, s.rows, s.cols), 2e-4f,
                   what);
    }
  }
}

// Rows whose values share a large offset, a long row without one, and rows
// near the ends of the f32 range, against the f64 reference. A common f32
// layer norm is off by about 5e-5 at an offset of 1e3, 1e-3 at 1e4, 5e-2 at
// 1e6 and 3.4e-7 on 10^6 values without offset; the kernel stays within a
// few ulps of the normalised values on all of them.
TEST(GpuLayerNorm, OffsetAndLongRowsMeetTheF64Reference) {
  QN_REQUIRE_GPU();
  struct Case {
    const char* name;
    std::size_t cols;
    // A uniform spread of +- w has variance w * w / 3, so 1.7320508 gives a variance of 1. The
    // normalised row is then close to the input minus its offset, and the absolute tolerances
    // compare with values of at most about 1.73.
    double offset, half_width;  // values uniform in offset +- half_width
    double tol;                 // largest absolute error of the normalised row
    Values row;                 // explicit values instead of the uniform ones
  } cases[] = {
      {"four values near 1e4", 4, 0, 0, 1e-5, {10001, 10002, 10003, 10004}},
      {"offset 1e3", 4096, 1e3, 1.7320508, 1e-5, {}},
      {"offset 1e4", 4096, 1e4, 1.7320508, 1e-5, {}},
      {"offset 1e6", 4096, 1e6, 1.7320508, 1e-5, {}},
      {"offset -3e5, 65 values", 65, -3e5, 1.7320508, 1e-5, {}},
      {"10^6 values, mean 0.001", 1000000, 0.001, 1.7320508, 6.8e-7, {}},
      {"values near 1e19", 4, 0, 0, 1e-5, {1e19f, 2e19f, 3e19f, 4e19f}},
      {"values near the f32 limit", 4, 0, 0, 1e-5, {3e38f, -3e38f, 1e38f, -1e38f}},
      {"tiny spread", 3, 0, 0, 1e-5, {1e-30f, 2e-30f, 3e-30f}},
  };
  for (const Case& c : cases) {
    // An explicit row takes its length from its own values; the offset and half width of such a
    // case are not used. Only the cases with an empty row are filled from the sampler.
    Values x = c.row;
    if (x.empty()) {
      x = sample(c.cols, 41, -1.0f, 1.0f);
      // The shift is computed in f64 and rounded to f32 once. At 1e6 neighbouring f32 values are
      // 0.0625 apart, so the row is visibly coarse, but the kernel and the reference both read
      // these rounded values and the rounding does not count as kernel error.
      for (float& v : x) v = static_cast<float>(c.offset + c.half_width * v);
    }
    // With gamma 1 and beta 0 the output is the normalised row itself, so the error below is that
    // of the mean and variance and is not scaled by anything.
    const Values gamma(x.size(), 1.0f), beta(x.size(), 0.0f);
    auto got = wd::layer_norm(x, std::nullopt, gamma, beta, 1e-5f, 1, x.size());
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    const Values want = layer_norm_cpu(x, nullptr, gamma, beta, 1e-5f, 1, x.size());
    double worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double err = std::fabs(double((*got)[i]) - want[i]);
      if (!(err <= worst)) worst = err;  // a NaN error stays
    }
    EXPECT_LE(worst, c.tol) << c.name;
  }
  // The stated normalised row of the first case.
  auto four = wd::layer_norm(cases[0].row, std::nullopt, Values(4, 1.0f), Values(4, 0.0f), 1e-5f, 1, 4);
  ASSERT_TRUE(four) << four.error().message;
  // The mean is 10002.5 and the deviations are +-1.5 and +-0.5, so the variance is (2.25 + 0.25 +
  // 0.25 + 2.25) / 4 = 1.25. Dividing 1.5 and 0.5 by sqrt(1.25001) gives the 1.34164 and 0.44721
  // listed here.
  expect_close(*four, {-1.3416355f, -0.4472118f, 0.4472118f, 1.3416355f}, 1e-5f, "four values near 1e4");
}

TEST(GpuLayerNorm, ConstantRowsGiveBetaAndNegativeZeroEpsilonIsAccepted) {
  QN_REQUIRE_GPU();
  // Two rows of equal values have zero variance, so only epsilon keeps the root away from zero.
  // Each deviation is 0 too, which cancels gamma and leaves beta in both rows.
  const Values x = {3, 3, 3, 3, -1, -1, -1, -1};
  const Values gamma = {2, 2, 2, 2}, beta = {0.5f, -1, 0, 7};
  auto got = wd::layer_norm(x, std::nullopt, gamma, beta, 1e-3f, 2, 4);
  ASSERT_TRUE(got) << got.error().message;
  expect_close(*got, {0.5f, -1, 0, 7, 0.5f, -1, 0, 7}, 1e-5f, "constant rows");
  // -0.0f has its sign bit set but compares equal to zero, so the epsilon check has to compare
  // values and not look at the sign. The row needs some spread as epsilon adds nothing: mean 1.5,
  // deviation 0.5 and variance 0.25 give -1 and 1.
  auto zero = wd::layer_norm(Values{1, 2}, std::nullopt, Values{1, 1}, Values{0, 0}, -0.0f, 1, 2);
  ASSERT_TRUE(zero) << zero.error().message;
  expect_close(*zero, {-1, 1}, 1e-5f, "epsilon -0");
}

TEST(GpuLayerNorm, TiledRowsAndMetadata) {
  QN_REQUIRE_GPU();
  LimitOverride cap(4);
  const std::size_t rows = 10, cols = 6;
  const Values x = sample(rows * cols, 21), gamma = sample(cols, 22), beta = sample(cols, 23);
  MetadataCapture capture;
  // The input serves as its own residual, so both sides normalise x + x. The capture above was
  // installed just before this call, which makes this the one operation it sees.
  auto got = wd::layer_norm(x, x, gamma, beta, 0.01f, rows, cols);
  ASSERT_TRUE(got) << got.error().message;
  expect_close(*got, layer_norm_cpu(x, &x, gamma, beta, 0.01f, rows, cols), 2e-4f, "tiled");
  // One event is expected for the whole call even though the limit of 4 is below the 10 rows:
  // observers count operations, not dispatches.
  ASSERT_EQ(capture.events.size(), 1u);
  EXPECT_EQ(capture.events[0].first, "layer_norm");
  // The text is compared as a whole, so the order of the keys and the number format are part of
  // what is checked. The epsilon prints as 0.009999999776482582 because 0.01f is widened to double
  // before it is written.
  EXPECT_EQ(capture.events[0].second.dump(),
            "{\"backend\":\"wgpu_dense\",\"cols\":6,\"epsilon\":0.009999999776482582,"
            "\"flags\":{\"use_residual\":true},\"kernel\":{\"workgroup_size\":256},\"rows\":10}");
}

// ---- GELU backward ----------------------------------------------------------

float gelu_grad(float z) {
  const double k0 = 0.7978845608028654, k1 = 0.044715;
  // u is the argument of the tanh in the approximation 0.5 * z * (1 + tanh(u)), whose derivative
  // this function returns.
  const double u = k0 * (z + k1 * z * z * z), t = std::tanh(u);
  // The product rule gives two terms: the factor z drops out of the first, and the second goes
  // through tanh, with 1 - t * t times du/dz = k0 * (1 + 3 * k1 * z * z). At z = 0 the second term
  // vanishes and t is 0, so the slope is exactly 0.5; two tests below rely on that.
  return static_cast<float>(0.5 * (1 + t) + 0.5 * z * (1 - t * t) * k0 * (1 + 3 * k1 * z * z));
}

TEST(GpuGeluBackwardErrors, ChecksRunInOrderBeforeTheDevice) {
  // The z case passes five values for the gradient as well, so its expected text also shows that z
  // is checked before the gradient.
  const Values six = sample(6, 1), five = sample(5, 2);
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"zero", [&] { return error_of(wd::gelu_backward(six, six, std::nullopt, 0, 6)); }, "tensor dimensions must be positive"},
      {"z", [&] { return error_of(wd::gelu_backward(five, five, std::nullopt, 2, 3)); }, "z length mismatch: expected 6 elements, got 5"},
      {"grad", [&] { return error_of(wd::gelu_backward(six, five, std::nullopt, 2, 3)); }, "grad length mismatch: expected 6 elements, got 5"},
      {"residual", [&] { return error_of(wd::gelu_backward(six, six, five, 2, 3)); }, "residual gradient length mismatch: expected 6 elements, got 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
}

void check_gelu_backward(std::size_t rows, std::size_t cols, bool with_residual, const std::string& label) {
  // z covers -4 to 4, where the slope of GELU runs from nearly 0 through its curved middle to
  // nearly 1. The default range of the sampler would leave out both flat ends.
  const Values z = sample(rows * cols, 31, -4, 4), g = sample(rows * cols, 32), res = sample(rows * cols, 33);
  auto got = wd::gelu_backward(z, g, with_residual ? wd::OptSpan(std::span<const float>(res)) : std::nullopt, rows, cols);
  const std::string what = label + " " + std::to_string(rows) + "x" + std::to_string(cols) + (with_residual ? " residual" : "");
  ASSERT_TRUE(got) << what << ": " << got.error().message;
  // The three expected outputs are the gradient for z, the same plus the incoming residual
  // gradient, and one bias gradient per column.
  Values gz(z.size()), dr(z.size()), db(cols, 0.0f);
  std::vector<double> dbd(cols, 0.0);
  for (std::size_t i = 0; i < z.size(); ++i) {
    gz[i] = g[i] * gelu_grad(z[i]);
    dr[i] = (with_residual ? res[i] : 0.0f) + gz[i];
    // The data is row-major, so i % cols is the column. The sum is kept in f64 to keep the
    // reference's own rounding from growing with the number of rows.
    dbd[i % cols] += gz[i];
  }
  for (std::size_t c = 0; c < cols; ++c) db[c] = static_cast<float>(dbd[c]);
  expect_close(got->grad_z, gz, 1e-5f, what + " gz");
  expect_close(got->grad_residual, dr, 1e-5f, what + " dr");
  // A column sum adds one term per row, so the allowed error grows with the rows: 60 rows allow
  // 6e-3 where 1 row allows 1e-4.
  expect_close(got->grad_bias, db, 1e-4f * static_cast<float>(rows), what + " db");
}

TEST(GpuGeluBackward, MatchesCpuReferenceOnShapeTable) {
  QN_REQUIRE_GPU();
  // The kernel works in tiles of 16 x 16. 16 x 16 fills one tile exactly, 1 x 17 puts one column
  // into a second tile, 33 x 5 puts one row into a third, and 3 x 513 puts one column into a 33rd.
  struct Shape {
    std::size_t rows, cols;
  } shapes[] = {{1, 1}, {1, 17}, {16, 16}, {33, 5}, {40, 300}, {3, 513}};
  for (const Shape& s : shapes) {
    for (bool with_residual : {false, true}) check_gelu_backward(s.rows, s.cols, with_residual, "device grid");
  }
}

TEST(GpuGeluBackward, TiledGridMatchesCpuReference) {
  QN_REQUIRE_GPU();
  // 200 columns make ceil(200 / 16) = 13 tiles across and 60 rows make ceil(60 / 16) = 4 down.
  // Just the first count is above 8, so the grid has to be split across the columns.
  LimitOverride cap(8);  // 13 x 4 tiles: the 13 columns of tiles exceed it
  check_gelu_backward(60, 200, true, "limit 8");
}

// The bias reduction walks the row tiles of a column (one per 16 rows) in one
// invocation; a software adapter ends that walk after 65535 iterations, so
// more row tiles than that are summed in blocks.
// With z = 0 and an upstream gradient of 1 every value is 0.5, so each tile
// adds exactly 8 and the sums are exact.
TEST(GpuGeluBackward, BiasSumsOverMoreRowTilesThanOneWalkHolds) {
  QN_REQUIRE_GPU();
  // 1,120,000 rows make 70000 row tiles, which is 4465 more than one walk can cover.
  const std::size_t rows = 16 * 70000, cols = 2;
  auto got = wd::gelu_backward(Values(rows * cols, 0.0f), Values(rows * cols, 1.0f), std::nullopt, rows, cols);
  ASSERT_TRUE(got) << got.error().message;
  // Exact comparison works because the sums stay whole: 1,120,000 x 0.5 = 560000 is far below
  // 2^24, up to which f32 holds every integer. One lost or repeated tile would move the sum by 8.
  EXPECT_EQ(got->grad_bias, Values(cols, 0.5f * rows));
}

TEST(GpuGeluBackward, ZeroPreActivationHalvesTheGradient) {
  QN_REQUIRE_GPU();
  // The slope at 0 is 0.5, so gradients of 2, -4 and 1 come back as 1, -2 and 0.5. With a single
  // row the bias gradient is that same row.
  auto got = wd::gelu_backward(Values{0, 0, 0}, Values{2, -4, 1}, std::nullopt, 1, 3);
  ASSERT_TRUE(got) << got.error().message;
  expect_close(got->grad_z, {1, -2, 0.5f}, 1e-6f, "gz");
  // The tolerance of 0 asks for equal values: without a residual the kernel must pass its own
  // result through and not compute it a second way.
  expect_close(got->grad_residual, got->grad_z, 0.0f, "dr equals gz");
  expect_close(got->grad_bias, {1, -2, 0.5f}, 1e-6f, "db");
}

// ---- fused attention ----------------------------------------------------------

Values attention_cpu(float scale, const Values& q, const Values& k, const Values& v, std::size_t contexts,
                     std::size_t seq, std::size_t dim, const Values* z_bias, const Values* attn_bias) {
  Values out(q.size());
  for (std::size_t c = 0; c < contexts; ++c) {
    for (std::size_t i = 0; i < seq; ++i) {
      std::vector<double> logits(seq);
      double m = -1e300;
      for (std::size_t j = 0; j < seq; ++j) {
        double dot = 0;
        // Queries, keys and values are laid out by context, then position, then head element. Keys
        // are taken from the query's own context c, so contexts do not mix.
        for (std::size_t d = 0; d < dim; ++d) dot += double(q[(c * seq + i) * dim + d]) * k[(c * seq + j) * dim + d];
        double l = dot * scale;
        // The z-bias has one value per context and key and is the same for all queries. The
        // attention bias below has one value per query and key pair, hence its extra factor seq in
        // the index.
        if (z_bias) l += (*z_bias)[c * seq + j];
        if (attn_bias) l += (*attn_bias)[(c * seq + i) * seq + j];
        logits[j] = l;
        m = std::max(m, l);
      }
      double sum = 0;
      // Taking off the largest logit first makes the largest weight exp(0) = 1. No exponential can
      // overflow, and the sum is at least 1, so the division below is sound; two plain logits of
      // 1000 would already overflow in f64. The assignment inside the sum replaces each logit by
      // its weight, which the next loop reads.
      for (double& l : logits) sum += (l = std::exp(l - m));
      for (std::size_t d = 0; d < dim; ++d) {
        double acc = 0;
        for (std::size_t j = 0; j < seq; ++j) acc += logits[j] / sum * v[(c * seq + j) * dim + d];
        out[(c * seq + i) * dim + d] = static_cast<float>(acc);
      }
    }
  }
  return out;
}

TEST(GpuAttentionErrors, ChecksRunInOrderBeforeTheDevice) {
  // Each length case is wrong in just the buffer it names, and the last one passes a valid z-bias
  // so that the check of the attention bias is reached.
  const Values twelve = sample(12, 1), eleven = sample(11, 2), four = sample(4, 3), three = sample(3, 4);
  const Values seven = sample(7, 6);
  // contexts 2, sequence 2, head_dim 3: volume 12, z-bias 4, attention bias 8.
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"zero", [&] { return error_of(wd::fused_attention(1, twelve, twelve, twelve, 2, 0, 3)); }, "attention dimensions must be positive"},
      {"overflow", [&] { return error_of(wd::fused_attention(1, twelve, twelve, twelve, SIZE_MAX, 2, 3)); }, "attention volume exceeds usize range"},
      {"queries", [&] { return error_of(wd::fused_attention(1, eleven, twelve, twelve, 2, 2, 3)); }, "query buffer length mismatch: expected 12 elements, got 11"},
      {"keys", [&] { return error_of(wd::fused_attention(1, twelve, eleven, twelve, 2, 2, 3)); }, "key buffer length mismatch: expected 12 elements, got 11"},
      {"values", [&] { return error_of(wd::fused_attention(1, twelve, twelve, eleven, 2, 2, 3)); }, "value buffer length mismatch: expected 12 elements, got 11"},
      {"z-bias", [&] { return error_of(wd::fused_attention(1, twelve, twelve, twelve, 2, 2, 3, three)); }, "z-bias length mismatch: expected 4 elements, got 3"},
      {"attn bias", [&] { return error_of(wd::fused_attention(1, twelve, twelve, twelve, 2, 2, 3, four, seven)); }, "attention bias length mismatch: expected 8 elements, got 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
  EXPECT_FALSE(wd::supports_fused_attention(0, 1, 1));
  EXPECT_FALSE(wd::supports_fused_attention(1, std::size_t{1} << 32, 1));
}

TEST(GpuAttention, MatchesCpuReferenceWithAndWithoutBiases) {
  QN_REQUIRE_GPU();
  // A device can be present and still lack this kernel. The smallest possible shape serves as the
  // probe, and the test is skipped rather than failed when it answers false.
  if (!wd::supports_fused_attention(1, 1, 1)) GTEST_SKIP() << "fused attention kernel absent on this device";
  // Head sizes lie around the limits the kernel reports in its metadata: 130 is just over the
  // workgroup size of 128, 256 is the largest head held in workgroup memory, and 257 and 600 have
  // to take the path for wider heads.
  struct Shape {
    std::size_t contexts, seq, dim;
  } shapes[] = {{1, 1, 1}, {2, 5, 3}, {3, 7, 130}, {1, 40, 256}, {2, 3, 257}, {1, 6, 600}};
  for (const Shape& s : shapes) {
    const std::size_t n = s.contexts * s.seq * s.dim;
    const Values q = sample(n, 41), k = sample(n, 42), v = sample(n, 43);
    const Values zb = sample(s.contexts * s.seq, 44), ab = sample(s.contexts * s.seq * s.seq, 45);
    const float scale = 1.0f / std::sqrt(static_cast<float>(s.dim));
    // The two low bits of mode switch the biases independently: 0 is none, 1 the z-bias, 2 the
    // attention bias, 3 both.
    for (int mode = 0; mode < 4; ++mode) {
      const bool use_z = mode & 1, use_a = mode & 2;
      auto got = wd::fused_attention(scale, q, k, v, s.contexts, s.seq, s.dim,
                                     use_z ? wd::OptSpan(std::span<const float>(zb)) : std::nullopt,
                                     use_a ? wd::OptSpan(std::span<const float>(ab)) : std::nullopt);
      const std::string what = std::to_string(s.contexts) + "x" + std::to_string(s.seq) + "x" +
                               std::to_string(s.dim) + " mode " + std::to_string(mode);
      ASSERT_TRUE(got) << what << ": " << got.error().message;
      expect_close(*got, attention_cpu(scale, q, k, v, s.contexts, s.seq, s.dim, use_z ? &zb : nullptr,
                                       use_a ? &ab : nullptr),
                   2e-5f, what);
    }
  }
}

TEST(GpuAttention, SpecialCasesAndHeadsBeyondWorkgroupMemory) {
  QN_REQUIRE_GPU();
  if (!wd::supports_fused_attention(1, 1, 1)) GTEST_SKIP() << "fused attention kernel absent on this device";
  // Sequence 1: each output row is its context's value row.
  const Values v = {1, 2, 3, 4};
  // The softmax over a single key is 1 whatever the query and scale are, so the values must come
  // back bit for bit. There are two contexts, and a kernel that read the other context's values
  // would return the rows swapped.
  auto one = wd::fused_attention(0.5f, Values{9, 9, -9, 9}, Values{1, 1, 1, 1}, v, 2, 1, 2);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(*one, v);
  // Equal logits (zero queries) give the plain mean of the value rows.
  auto mean = wd::fused_attention(1.0f, Values(6, 0.0f), sample(6, 7), Values{1, 10, 2, 20, 6, 60}, 1, 3, 2);
  ASSERT_TRUE(mean) << mean.error().message;
  // Each weight is 1/3, so the columns give (1 + 2 + 6) / 3 = 3 and (10 + 20 + 60) / 3 = 30. The
  // sampled keys have no influence because the queries are zero.
  expect_close(*mean, {3, 30, 3, 30, 3, 30}, 1e-6f, "mean");
  // The probe of the automatic route stops at the workgroup-memory head;
  // an explicit call computes wider heads too (sequence 1: the value row).
  EXPECT_TRUE(wd::supports_fused_attention(1, 1, 256));
  EXPECT_FALSE(wd::supports_fused_attention(1, 1, 257));
  const Values wide_v = sample(257, 8);
  auto wide = wd::fused_attention(1.0f, Values(257, 1.0f), Values(257, 1.0f), wide_v, 1, 1, 257);
  ASSERT_TRUE(wide) << wide.error().message;
  EXPECT_EQ(*wide, wide_v);
}

// A software adapter stops the loops of an invocation after 65535
// iterations: a key loop whose walks over the head take longer is refused
// (and not offered to the automatic route) rather than returned cut short.
// Per key: two walks of ceil(head_dim / 128) for a wide head, the 7-round
// tree and the key loop; plus the query and output walks.
TEST(GpuAttention, SoftwareAdapterRefusesWalksBeyondItsLoopCap) {
  QN_REQUIRE_GPU();
  auto ctx = *wd::context();
  if (!ctx->adapter_info.is_software) GTEST_SKIP() << "not a software adapter";
  if (!ctx->fused_attention) GTEST_SKIP() << "fused attention kernel absent on this device";
  // Runs close to the cap take from seconds to minutes on a software
  // adapter; those cases ask only the probe.
  struct Case {
    std::size_t sequence, head_dim;
    // The totals against the cap of 65535 are, in order, 2528, 64248, 68264, 98416, 65529 and
    // 65540, so the last two cases lie on either side of it. refused is the expected outcome; run
    // tells whether the call itself is made or just the probe.
    bool refused, run;
  } cases[] = {
      {3, 40000, false, true},     // 3 x 634 + 626 iterations
      {31, 128000, false, false},  // 31 x 2008 + 2000
      {33, 128000, true, true},    // 33 x 2008 + 2000
      {2, 2099200, true, true},    // 2 x 32808 + 32800
      {5957, 1, false, false},     // 5957 x 11 + 2
      {5958, 1, true, false},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.sequence) + " keys of " + std::to_string(c.head_dim);
    // The probe has two reasons to say no: the loop cap and a head above 256. So 3 keys of 40000
    // are computed when asked for explicitly, though the probe turns them down.
    EXPECT_EQ(wd::supports_fused_attention(1, c.sequence, c.head_dim), !c.refused && c.head_dim <= 256) << what;
    if (!c.run) continue;
    const std::size_t n = c.sequence * c.head_dim;
    const Values q = sample(n, 61), k = sample(n, 62), v = sample(n, 63);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
    auto got = wd::fused_attention(scale, q, k, v, 1, c.sequence, c.head_dim);
    if (c.refused) {
      EXPECT_EQ(error_of(got), "fused attention over " + std::to_string(c.sequence) + " keys of head dimension " +
                                   std::to_string(c.head_dim) +
                                   " needs more than 65535 loop iterations per invocation on a software adapter")
          << what;
      continue;
    }
    ASSERT_TRUE(got) << what << ": " << got.error().message;
    expect_close(*got, attention_cpu(scale, q, k, v, 1, c.sequence, c.head_dim, nullptr, nullptr), 2e-5f, what);
  }
}

TEST(GpuAttention, TiledGridAndMetadata) {
  QN_REQUIRE_GPU();
  if (!wd::supports_fused_attention(1, 1, 1)) GTEST_SKIP() << "fused attention kernel absent on this device";
  LimitOverride cap(5);  // sequence 6 exceeds the limit: the grid is tiled
  const std::size_t contexts = 3, seq = 6, dim = 5, n = contexts * seq * dim;
  const Values q = sample(n, 51), k = sample(n, 52), v = sample(n, 53), zb = sample(contexts * seq, 54);
  MetadataCapture capture;
  // Only the z-bias is passed, so the flags in the event below must show one bias set and the
  // other not.
  auto got = wd::fused_attention(0.25f, q, k, v, contexts, seq, dim, zb);
  ASSERT_TRUE(got) << got.error().message;
  expect_close(*got, attention_cpu(0.25f, q, k, v, contexts, seq, dim, &zb, nullptr), 2e-5f, "tiled");
  ASSERT_EQ(capture.events.size(), 1u);
  // The event name is scaled_dot_attention and differs from the name of the function called; an
  // observer that filters by name depends on it. The scale of 0.25 has an exact binary form and
  // therefore prints without a tail.
  EXPECT_EQ(capture.events[0].first, "scaled_dot_attention");
  EXPECT_EQ(capture.events[0].second.dump(),
            "{\"backend\":\"wgpu_dense\",\"contexts\":3,\"flags\":{\"use_attn_bias\":false,\"use_z_bias\":true},"
            "\"head_dim\":5,\"kernel\":{\"max_head_dim\":256,\"workgroup_size\":128},\"scale\":0.25,\"sequence\":6}");
}


// The bind group helpers of the fixed kernels bind their buffers in the
// layouts' order: storage-only buffers at the storage slots and a
// uniform-only buffer at the uniform slot pass validation, so a helper that
// drops, adds or moves a binding is caught here.
TEST(GpuKernelBindGroups, HelpersBindTheBuffersInLayoutOrder) {
  QN_REQUIRE_GPU();
  auto ctx = *wd::context();
  const float four[4] = {0, 0, 0, 0};
  auto storage = [&](const char* label) {
    return wd::create_buffer_init(*ctx, label, four, sizeof four, wd::api::buffer_usage::Storage);
  };
  auto uniform = [&](const char* label) {
    return wd::create_buffer_init(*ctx, label, four, sizeof four, wd::api::buffer_usage::Uniform);
  };
  struct Case {
    std::string name;
    std::function<wd::OwnedBindGroup()> build;
  };
  // Owns the buffers for the whole test, since the helpers are handed raw handles by the two
  // lambdas below.
  std::vector<wd::OwnedBuffer> keep;
  auto s = [&](const char* label) {
    keep.push_back(storage(label));
    return keep.back().get();
  };
  auto u = [&](const char* label) {
    keep.push_back(uniform(label));
    return keep.back().get();
  };
  // The cases create 6, 3 and 5 buffers, 14 at most, so the vector does not have to reallocate
  // while handles taken from it are in use. Raise the number if many cases are added.
  keep.reserve(32);
  std::vector<Case> cases = {
      {"fused_gelu_back",
       [&] { return wd::fused_gelu_back_bind_group(*ctx, s("z"), s("g"), s("gz"), s("dr"), s("partials"), u("u")); }},
      {"reduce_db", [&] { return wd::reduce_db_bind_group(*ctx, s("partials"), s("db"), u("ru")); }},
  };
  // The attention kernel is optional on a device, so its case joins the table only when it exists.
  // The shared zeros buffer fills the two bias slots, because a layout slot may not be left empty.
  if (ctx->fused_attention) {
    cases.push_back({"fused_attention", [&] {
                       return wd::fused_attention_bind_group(*ctx, *ctx->fused_attention, s("q"), s("k"), s("v"),
                                                             ctx->zeros_buffer(), ctx->zeros_buffer(), s("out"),
                                                             u("params"));
                     }});
  }
  for (const Case& c : cases) {
    // The scope opens before the bind group is built and is finished right after, so a validation
    // error is charged to the helper that caused it and not to a later case.
    wd::ErrorScope scope(*ctx);
    wd::OwnedBindGroup group = c.build();
    const auto error = scope.finish();
    // The streamed *error is evaluated only when the expectation fails, which is just when there
    // is an error to read.
    EXPECT_FALSE(error.has_value()) << c.name << ": " << *error;
    EXPECT_TRUE(group) << c.name;
  }
}

}  // namespace
