// GPU row softmax, hardmax and their combination; layout parameters; the
// Z-space band metrics kernel.
#include <gtest/gtest.h>

#include "tensor/gpu_test_support.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <fstream>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tensor/gpu/shaders.h"
#include "tensor/gpu/softmax.h"
#include "tensor/gpu/softmax_tune.h"
#include "tensor/gpu/wgpu_dense.h"
#include "tensor/gpu/wgpu_testing.h"
#include "tensor/observe.h"
#include "tensor/softmax.h"
#include "tensor/tensor.h"
#include "util/env.h"
#include "tensor/kernels/kernel_store.h"

namespace {

using qn::test::error_of;

namespace wd = qn::tensor::wgpu_dense;
using qn::tensor::Layout;
using Values = std::vector<float>;

// Callers vary only the size, the seed and the range; the last argument of the generator stays
// fixed. The default range mixes signs, and the band metrics test narrows it to 0..0.2 so that its
// rows have a positive sum.
Values sample(std::size_t n, std::uint32_t seed, float lo = -3.0f, float hi = 3.0f) {
  return qn::test::gpu_sample(n, seed, lo, hi, 17u);
}

// Softmax and hardmax of one logical row of finite values: the hard maximum
// is the first column holding the row maximum.
void row_reference(const Values& row, Values& soft, Values& hard) {
  // The strict comparison keeps the earlier column on a tie: for {2, 5, 5, 1} first becomes 1 and
  // stays there. The row must not be empty, since row[first] is read unconditionally.
  std::size_t first = 0;
  for (std::size_t i = 1; i < row.size(); ++i)
    if (row[i] > row[first]) first = i;
  const double m = row[first];
  double sum = 0;
  soft.assign(row.size(), 0.0f);
  hard.assign(row.size(), 0.0f);
  // Subtracting the maximum makes each exponent at most 0 and the largest term exactly 1, so the
  // sum lies between 1 and the row length and can't overflow. Working in double keeps the
  // reference's own rounding well below the 1e-6 tolerance used by the tests.
  for (std::size_t i = 0; i < row.size(); ++i) sum += std::exp(double(row[i]) - m);
  for (std::size_t i = 0; i < row.size(); ++i) soft[i] = static_cast<float>(std::exp(double(row[i]) - m) / sum);
  hard[first] = 1.0f;
}

// Caps the workgroup limit for one scope. The destructor also runs when an ASSERT leaves the test
// early, so the cap can't leak into later tests. It writes 0 rather than the previous value, so
// two overrides must not be nested.
struct LimitOverride {
  explicit LimitOverride(std::uint32_t n) { wd::testing::set_workgroup_limit_override(n); }
  ~LimitOverride() { wd::testing::set_workgroup_limit_override(0); }
};

// Needs no GPU, because the layout is resolved from the shape alone. In the chimera cases with 0
// columns the product stripes * tile equals cols, so the product rule would accept them and only
// the separate positivity rule can refuse them. The last case has 2^32 columns, one more than a
// u32 can hold.
TEST(GpuSoftmaxLayout, ParamsAndRejections) {
  struct Case {
    Layout layout;
    std::size_t rows, cols;
    std::string want_error;
    // For chimera(2, 3) over 6 columns the expected values are {6, 6, 3, 2, 1}: the column count
    // twice, then tile, then stripes, then a nonzero flag. Row-major leaves the last three at 0.
    wd::SoftmaxLayoutParams want;
  } cases[] = {
      {Layout::row_major(), 2, 3, "", {3, 3, 0, 0, 0}},
      {Layout::chimera(2, 3), 4, 6, "", {6, 6, 3, 2, 1}},
      {Layout::col_major(), 2, 3, "softmax does not support layout ColMajor for 2x3 tensors", {}},
      {Layout::tiled(4, 4, 8), 2, 3, "softmax does not support layout Tiled { tm: 4, tn: 4, tk: 8 } for 2x3 tensors", {}},
      {Layout::chimera(2, 3), 4, 5, "chimera layout must satisfy stripes * tile == cols", {}},
      {Layout::chimera(0, 3), 4, 0, "chimera layout requires positive stripes and tile", {}},
      {Layout::chimera(2, 0), 4, 0, "chimera layout requires positive stripes and tile", {}},
      {Layout::row_major(), 1, std::size_t{1} << 32, "cols exceed u32::MAX for softmax", {}},
  };
  for (const Case& c : cases) {
    auto got = wd::softmax_layout_params(c.layout, c.rows, c.cols);
    // An empty want_error marks a case that must succeed; otherwise the whole message has to
    // match, including the layout and shape printed in it.
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(error_of(got), c.want_error);
    }
  }
}

// There is no GPU requirement here, so these errors must appear on a machine without an adapter.
// Two cases break two rules at once to pin the order: 5 values for 5x0 also have the wrong length,
// yet the dimension error wins, and the ColMajor case has an unsupported layout, yet the length
// error wins.
TEST(GpuSoftmaxErrors, ChecksRunInOrderBeforeTheDevice) {
  const Values five = sample(5, 1);
  struct Case {
    std::string name;
    // Each call is deferred into a function so that it runs inside the loop, where a failure is
    // reported with the case's name. The lambdas hold a reference to five, which outlives them.
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"zero rows", [&] { return error_of(wd::row_softmax({}, 0, 3, Layout::row_major())); }, "matrix dimensions must be positive"},
      {"zero cols hardmax", [&] { return error_of(wd::row_hardmax(five, 5, 0, Layout::row_major())); }, "matrix dimensions must be positive"},
      {"length", [&] { return error_of(wd::row_softmax(five, 2, 3, Layout::row_major())); }, "input length mismatch: expected 6 elements, got 5"},
      {"length both", [&] { return error_of(wd::row_softmax_hardmax(five, 2, 3, Layout::col_major())); }, "input length mismatch: expected 6 elements, got 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
  // The support query answers false for shapes the kernels can't take instead of returning an
  // error: first a zero dimension, then a row count of 2^32, which doesn't fit a u32.
  EXPECT_FALSE(wd::supports_row_softmax(0, 5));
  EXPECT_FALSE(wd::supports_row_softmax(std::size_t{1} << 32, 1));
}

TEST(GpuSoftmax, OptionalKernelsAreBuilt) {
  QN_REQUIRE_GPU();
  // The result is dereferenced without a check, so the GPU requirement above has to come first.
  auto ctx = *wd::context();
  EXPECT_TRUE(ctx->softmax_pipeline);
  EXPECT_TRUE(ctx->softmax_zspace.has_value());
  EXPECT_TRUE(ctx->softmax_vellix.has_value());
  EXPECT_TRUE(wd::supports_row_softmax(2, 3));
  // The subgroup pipeline must be present exactly when the device has the feature; a missing one
  // on a capable device fails as much as an unexpected one elsewhere.
  EXPECT_EQ(static_cast<bool>(ctx->softmax_subgroup_pipeline), ctx->supports_subgroups);
}

// Without the subgroup feature the subgroup kernel must fail for that
// capability alone (so its text is otherwise valid); with it, it is built.
TEST(GpuSoftmax, SubgroupKernelNeedsOnlyTheFeature) {
  QN_REQUIRE_GPU();
  auto ctx = *wd::context();
  // Compiles the shader text directly instead of looking at the context's pipeline, so that the
  // error message can be examined on devices without the feature.
  auto module = wd::compile_shader_module(*ctx, "test.softmax.subgroup", wd::shaders::softmax_subgroup());
  if (ctx->supports_subgroups) {
    EXPECT_TRUE(module) << module.error().message;
    return;
  }
  ASSERT_FALSE(module);
  // Both checks search the message text: it has to name the missing capability and must not
  // contain a parse failure, which would mean that the shader was rejected for its syntax.
  EXPECT_NE(module.error().message.find("SUBGROUP"), std::string::npos) << module.error().message;
  EXPECT_EQ(module.error().message.find("parsing error"), std::string::npos) << module.error().message;
}

// Runs the three entry points on the same input and compares them with one CPU reference, so they
// are also checked against each other. The shapes go from a single element through rows longer
// than 256 columns to a case with many more rows than columns.
TEST(GpuSoftmax, MatchesCpuReferenceOnShapeTable) {
  QN_REQUIRE_GPU();
  struct Shape {
    std::size_t rows, cols;
  } shapes[] = {{1, 1}, {2, 3}, {5, 300}, {3, 1000}, {70, 17}};
  for (const Shape& s : shapes) {
    const Values x = sample(s.rows * s.cols, 3);
    auto soft = wd::row_softmax(x, s.rows, s.cols, Layout::row_major());
    auto hard = wd::row_hardmax(x, s.rows, s.cols, Layout::row_major());
    auto both = wd::row_softmax_hardmax(x, s.rows, s.cols, Layout::row_major());
    const std::string what = std::to_string(s.rows) + "x" + std::to_string(s.cols);
    // All three results are checked before any is dereferenced, and the error texts of all three
    // are printed together because any of them may have failed.
    ASSERT_TRUE(soft && hard && both) << what << ": " << error_of(soft) << " " << error_of(hard) << " " << error_of(both);
    for (std::size_t r = 0; r < s.rows; ++r) {
      Values row(x.begin() + r * s.cols, x.begin() + (r + 1) * s.cols), ws, wh;
      row_reference(row, ws, wh);
      for (std::size_t c = 0; c < s.cols; ++c) {
        const std::size_t i = r * s.cols + c;
        ASSERT_NEAR((*soft)[i], ws[c], 1e-6) << what << " softmax " << i;
        // Hardmax values are compared exactly, since a mask holds only 0 and 1 and a tolerance
        // would hide nothing useful; softmax goes through float arithmetic on the device and gets
        // 1e-6.
        ASSERT_EQ((*hard)[i], wh[c]) << what << " hardmax " << i;
        ASSERT_NEAR(both->softmax[i], ws[c], 1e-6) << what << " combined softmax " << i;
        ASSERT_EQ(both->mask[i], wh[c]) << what << " combined mask " << i;
      }
    }
  }
}

// Expected values are written out by hand because row_reference covers finite rows only: for an
// all -inf row it would compute -inf minus -inf, which is NaN, while the kernels must give zeros
// and mark no column. In the whole-range case the difference between the two values overflows a
// float to -inf, whose exponential is 0, hence {0, 1}.
TEST(GpuSoftmax, TiesGoToTheFirstColumnAndVeryNegativeRowsKeepTheirMaximum) {
  QN_REQUIRE_GPU();
  const float inf = std::numeric_limits<float>::infinity();
  const float lowest = std::numeric_limits<float>::lowest();
  struct Case {
    const char* name;
    Values row;
    // An empty soft list means that the case checks only the mask. The very negative rows catch a
    // maximum search that starts from a finite floor such as -1e30: such a search would find no
    // column at all in them.
    Values soft, mask;
  } cases[] = {
      {"two tied maxima", {2, 5, 5, 1}, {}, {0, 1, 0, 0}},
      {"tie across threads", {}, {}, {}},
      {"single very negative value", {-1e32f}, {1}, {1}},
      {"equal values below -1e30", {-1e38f, -1e38f, -1e38f, -1e38f}, {0.25f, 0.25f, 0.25f, 0.25f}, {1, 0, 0, 0}},
      {"tied maximum below -1e30", {-3e30f, -2e30f, -5e30f, -2e30f}, {0, 0.5f, 0, 0.5f}, {0, 1, 0, 0}},
      {"lowest finite values", {lowest, lowest}, {0.5f, 0.5f}, {1, 0}},
      {"span of the whole range", {lowest, std::numeric_limits<float>::max()}, {0, 1}, {0, 1}},
      {"all -inf", {-inf, -inf, -inf}, {0, 0, 0}, {0, 0, 0}},
  };
  // 600 zeros with the maximum at 300 and 557: threads 44 and 45 (of 256)
  // each see one, and the lower column must win.
  cases[1].row.assign(600, 0.0f);
  // 300 is 256 + 44 and 557 is 2 x 256 + 45, so the two maxima fall to neighbouring threads on
  // different passes. The tie can then be settled only when the threads' results are merged.
  cases[1].row[557] = cases[1].row[300] = 1.0f;
  cases[1].mask.assign(600, 0.0f);
  cases[1].mask[300] = 1.0f;
  for (const Case& c : cases) {
    const std::size_t cols = c.row.size();
    auto both = wd::row_softmax_hardmax(c.row, 1, cols, Layout::row_major());
    auto hard = wd::row_hardmax(c.row, 1, cols, Layout::row_major());
    auto soft = wd::row_softmax(c.row, 1, cols, Layout::row_major());
    ASSERT_TRUE(both && hard && soft) << c.name;
    // The whole mask is compared, so a second marked column fails just as a missing one does.
    EXPECT_EQ(both->mask, c.mask) << c.name;
    EXPECT_EQ(*hard, c.mask) << c.name;
    if (c.soft.empty()) continue;
    for (std::size_t i = 0; i < cols; ++i) {
      EXPECT_NEAR(both->softmax[i], c.soft[i], 1e-6) << c.name << " " << i;
      EXPECT_NEAR((*soft)[i], c.soft[i], 1e-6) << c.name << " " << i;
    }
  }
}

// A software adapter (llvmpipe) silently ends an invocation's loops after
// 65535 iterations in all: a row too long for its workgroup's walks came back
// with no maximum marked. Such rows must be refused (and reported as
// unsupported, so that automatic requests stay on the CPU); rows that are
// accepted must be right.
TEST(GpuSoftmax, RowsTooLongToWalkAreRefusedNotLeftUnmarked) {
  QN_REQUIRE_GPU();
  // Shared among 256 threads, one walk over these rows takes 12288 or 36864 steps per thread. Two
  // walks take 24576 or 73728, which lie on either side of the 65535 limit.
  for (std::size_t cols : {std::size_t{3} << 20, std::size_t{9} << 20}) {
    Values row(cols, 0.0f);
    // The maximum sits in the last column, the one a walk that ends early would miss.
    row[cols - 1] = 5.0f;
    auto hard = wd::row_hardmax(row, 1, cols, Layout::row_major());
    auto both = wd::row_softmax_hardmax(row, 1, cols, Layout::row_major());
    // The support query decides which behaviour is expected, so the test holds on any adapter: a
    // shape reported as unsupported must be refused by both entry points, and a supported one must
    // give a correct mask.
    if (!wd::supports_row_softmax(1, cols)) {
      EXPECT_FALSE(hard) << cols;
      EXPECT_FALSE(both) << cols;
      continue;
    }
    ASSERT_TRUE(hard) << cols << ": " << hard.error().message;
    ASSERT_TRUE(both) << cols << ": " << both.error().message;
    for (const Values* mask : {&*hard, &both->mask}) {
      // Counting the nonzero entries and then checking the last one rules out both an unmarked row
      // and a row with extra marks, without a reference as large as the input.
      std::size_t marked = 0;
      for (float v : *mask) marked += v != 0.0f;
      EXPECT_EQ(marked, 1u) << cols;
      EXPECT_EQ(mask->back(), 1.0f) << cols;
    }
  }
}

// A matrix past the device's storage binding limit is refused by the kernels,
// so it must count as unsupported: the automatic hardmax road returns GPU
// errors, and it failed with the binding error for such a matrix instead of
// running on the CPU.
TEST(GpuSoftmax, MatricesPastTheBindingLimitAreUnsupportedAndAutoHardmaxRunsOnTheCpu) {
  QN_REQUIRE_GPU();
  // The member initialiser of saved runs before the constructor body, so the old value is read
  // before it is overwritten. The destructor undoes both settings even when an ASSERT ends the
  // test early, and it tells an unset variable from a set one.
  struct Restore {
    std::optional<std::string> saved = qn::util::env_get("QUENLITH_WGPU_ALLOW_SOFTWARE");
    Restore() {
      qn::util::env_set("QUENLITH_WGPU_ALLOW_SOFTWARE", "1");
      wd::testing::set_storage_binding_limit_override(16384);
    }
    ~Restore() {
      wd::testing::set_storage_binding_limit_override(0);
      if (saved) qn::util::env_set("QUENLITH_WGPU_ALLOW_SOFTWARE", *saved);
      else qn::util::env_unset("QUENLITH_WGPU_ALLOW_SOFTWARE");
    }
  } restore;
  // If automatic routing were off, the Auto calls below would run on the CPU whatever the size,
  // and the test would prove nothing about the binding limit.
  ASSERT_TRUE(wd::auto_routing_allowed());
  // The limit is inclusive: 64 x 64 floats of 4 bytes fill the 16384 bytes exactly and are
  // accepted, while one more column adds 256 bytes and is not.
  EXPECT_TRUE(wd::supports_row_softmax(64, 64));   // 16384 bytes
  EXPECT_FALSE(wd::supports_row_softmax(64, 65));  // 16640 bytes
  // 64 x 65 values (more than the 4096 the automatic road keeps on the CPU),
  // each row's maximum at column (r * 7) % 65.
  const std::size_t rows = 64, cols = 65;
  Values values(rows * cols);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) values[r * cols + c] = c == (r * 7) % cols ? 2.0f : -float(c % 5);
  auto input = qn::tensor::Tensor::from_vec(rows, cols, values);
  ASSERT_TRUE(input);
  auto check_mask = [&](const qn::tensor::Tensor& mask) {
    const auto m = mask.data();
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c)
        EXPECT_EQ(m[r * cols + c], c == (r * 7) % cols ? 1.0f : 0.0f) << r << ", " << c;
  };
  // Each of the three Auto entry points is tried, because each has to fall back to the CPU rather
  // than hand on the device's binding error.
  auto hard = qn::tensor::row_hardmax_with_backend(*input, qn::tensor::TensorBackend::Auto);
  ASSERT_TRUE(hard) << hard.error().message();
  check_mask(*hard);
  auto both = qn::tensor::row_softmax_hardmax_with_backend(*input, qn::tensor::TensorBackend::Auto);
  ASSERT_TRUE(both) << both.error().message();
  // The combined call returns a pair whose second part is the mask; the vellix call below returns
  // a struct with a named hardmax instead.
  check_mask(both->second);
  auto vellix = qn::tensor::row_softmax_hardmax_vellix_with_backend(*input, qn::tensor::TensorBackend::Auto);
  ASSERT_TRUE(vellix) << vellix.error().message();
  check_mask(vellix->hardmax);
}

TEST(GpuSoftmax, ChimeraOrderIsKept) {
  QN_REQUIRE_GPU();
  // stripes 2, tile 3: logical column idx lies at (idx % 3) * 2 + idx / 3.
  const std::size_t rows = 2, cols = 6;
  const Values x = sample(rows * cols, 5);
  auto soft = wd::row_softmax(x, rows, cols, Layout::chimera(2, 3));
  ASSERT_TRUE(soft) << soft.error().message;
  for (std::size_t r = 0; r < rows; ++r) {
    Values logical(cols), ws, wh;
    // Gathers the physical row into logical order: idx 0 to 5 read positions 0, 2, 4, 1, 3, 5. For
    // idx 4 that is (4 % 3) * 2 + 4 / 3 = 3.
    for (std::size_t idx = 0; idx < cols; ++idx) logical[idx] = x[r * cols + (idx % 3) * 2 + idx / 3];
    row_reference(logical, ws, wh);
    for (std::size_t idx = 0; idx < cols; ++idx) {
      // The output is read through the same mapping as the input, so the kernel must write each
      // result back to the position its value came from and not return the row in logical order.
      EXPECT_NEAR((*soft)[r * cols + (idx % 3) * 2 + idx / 3], ws[idx], 1e-6) << r << "," << idx;
    }
  }
  // The length is right here, 12 values for 2x6, so the layout error is the one that surfaces,
  // with the shape included in its text.
  EXPECT_EQ(error_of(wd::row_softmax(x, 2, 6, Layout::col_major())),
            "softmax does not support layout ColMajor for 2x6 tensors");
}

TEST(GpuSoftmax, TiledRowsAndMetadata) {
  QN_REQUIRE_GPU();
  // With at most 3 workgroups per dimension, five rows can't be dispatched in a single line. The
  // grid has six places, so the last one has no row and must not disturb the output.
  LimitOverride cap(3);  // five rows over a 3 x 2 grid
  const Values x = sample(5 * 7, 9);
  std::vector<std::pair<std::string, qn::tensor::MetaValue>> events;
  // The observer stores into the local events vector by reference. Installing it returns the
  // previous observer, which is kept for putting back.
  auto previous = qn::tensor::install_op_metadata_observer(qn::tensor::make_op_metadata_observer(
      [&](const qn::tensor::OpMetadataEvent& e) { events.emplace_back(std::string(e.op_name), e.data); }));
  auto soft = wd::row_softmax(x, 5, 7, Layout::row_major());
  auto hard = wd::row_hardmax(x, 5, 7, Layout::row_major());
  // The previous observer goes back before the first ASSERT; an early return would otherwise leave
  // one installed that refers to a destroyed vector.
  qn::tensor::install_op_metadata_observer(previous);
  ASSERT_TRUE(soft && hard) << error_of(soft) << " " << error_of(hard);
  for (std::size_t r = 0; r < 5; ++r) {
    Values row(x.begin() + r * 7, x.begin() + (r + 1) * 7), ws, wh;
    row_reference(row, ws, wh);
    for (std::size_t c = 0; c < 7; ++c) {
      EXPECT_NEAR((*soft)[r * 7 + c], ws[c], 1e-6);
      EXPECT_EQ((*hard)[r * 7 + c], wh[c]);
    }
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "row_softmax");
  // The event is compared as its complete serialized text, so an added, renamed or reordered key
  // fails here.
  EXPECT_EQ(events[0].second.dump(),
            "{\"backend\":\"wgpu_dense\",\"cols\":7,\"layout\":{\"chimera_stripes\":0,\"chimera_tile\":0,\"flags\":0},"
            "\"rows\":5,\"variant\":\"workgroup\"}");
  EXPECT_EQ(events[1].first, "row_hardmax");
  // Hardmax reports 2 in the flags where softmax reports 0, so the metadata tells the two
  // operations apart by more than their names.
  EXPECT_EQ(events[1].second.find("layout")->find("flags")->as_uint(), 2u);
}

TEST(GpuSoftmax, ZspaceBandMetrics) {
  QN_REQUIRE_GPU();
  const float phi = 1.618034f, angle = 2.3999631f;
  // One column: band_above = cols, band_here = 0, so v gives (v, 1, 0, 0).
  auto single = wd::softmax_zspace_metrics(Values{0.5f}, 1, 1);
  ASSERT_TRUE(single) << single.error().message;
  EXPECT_EQ(*single, (Values{0.5f, 1.0f, 0.0f, 0.0f}));
  // A row of energy below the floor gives the neutral metrics.
  auto low = wd::softmax_zspace_metrics(Values{0, 0, 0}, 1, 3);
  ASSERT_TRUE(low) << low.error().message;
  EXPECT_EQ(*low, (Values{0.0f, 0.33333334f, 0.33333334f, 0.0f}));
  // General rows against the band definition.
  const std::size_t rows = 3, cols = 10;
  const Values p = sample(rows * cols, 11, 0.0f, 0.2f);
  auto got = wd::softmax_zspace_metrics(p, rows, cols);
  ASSERT_TRUE(got) << got.error().message;
  // For 10 columns this gives floor(6.18) = 6 above and, on the next line, floor(3.82) = 3 here,
  // which leaves one column beneath.
  std::uint32_t above_n = static_cast<std::uint32_t>(std::max(1.0f, std::floor(float(cols) / phi)));
  std::uint32_t here_n = static_cast<std::uint32_t>(std::max(1.0f, std::floor(float(cols) / (phi * phi))));
  // Keeps the two bands within the row. With one column both start at 1 because of the lower
  // bound, and here is then cut to 1 - 1 = 0.
  if (above_n + here_n >= cols) here_n = cols - above_n;
  for (std::size_t r = 0; r < rows; ++r) {
    double focus = 0, swirl = 0, above = 0, here = 0, beneath = 0;
    for (std::size_t c = 0; c < cols; ++c) {
      const double v = p[r * cols + c];
      focus += v * v;
      // Swirl depends on the column index, so it is sensitive to the order of the row, while focus
      // is not.
      swirl += v * std::sin(float(c) * angle);
      (c < above_n ? above : c < above_n + here_n ? here : beneath) += v;
    }
    // The input rows aren't normalised, so every metric is divided by the row's sum. Beneath
    // enters this sum but isn't returned: the output holds four values per row, and beneath is
    // what above and here leave of 1.
    const double e = above + here + beneath;
    const double want[] = {focus / e, above / e, here / e, swirl / e};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR((*got)[r * 4 + k], want[k], 1e-5) << r << "," << k;
  }
}


// ---- variant choice: estimators, history and report ----------------------------

namespace tuning {

// Goes through float on purpose: the widened float differs slightly from the double literal, and
// the tight tolerances below need the rounded value.
constexpr double kPhi = static_cast<double>(1.618034f);

// Builds a record with a fixed key and no estimator blocks; tests that need a key or a block set
// it afterwards.
wd::SoftmaxTuningRecord record(wd::SoftmaxVariant v, double ms, std::optional<wd::SoftmaxZSpaceSummary> z = {}) {
  wd::SoftmaxTuningRecord r;
  r.variant = v;
  r.measured_ms = ms;
  r.key = "k";
  r.zspace = z;
  return r;
}

TEST(GpuSoftmaxTuning, EmptyHistoryLeavesTheMeasurementAlone) {
  const double m = 2.5;
  const std::vector<wd::SoftmaxTuningRecord> none;
  // With no earlier records the prior falls back to the candidate's own time, so prior and
  // posterior agree and the uplift is 0.
  const auto bayes = wd::estimate_bayes(none, wd::SoftmaxVariant::Workgroup, m, std::nullopt);
  EXPECT_NEAR(bayes.prior_ms, m, 1e-12);
  EXPECT_NEAR(bayes.posterior_ms, m, 1e-12);
  EXPECT_NEAR(bayes.uplift_ms, 0.0, 1e-12);
  const auto metro = wd::estimate_metropolis(none, wd::SoftmaxVariant::Workgroup, m, std::nullopt);
  EXPECT_EQ(metro.expected_ms, m);
  EXPECT_EQ(metro.acceptance, 0.0f);
  EXPECT_EQ(metro.tries, 0u);
  EXPECT_EQ(metro.proposal_focus, 0.5f);
  const auto anneal = wd::estimate_anneal(none, wd::SoftmaxVariant::Workgroup, m, std::nullopt, bayes, metro);
  EXPECT_NEAR(anneal.annealed_ms, m, 1e-12);
  EXPECT_EQ(anneal.temperature, 0.35f);
  const auto consensus =
      wd::estimate_consensus(none, wd::SoftmaxVariant::Workgroup, m, std::nullopt, bayes, metro, anneal);
  EXPECT_FLOAT_EQ(consensus.harmony, 0.25f);
  EXPECT_NEAR(consensus.consensus_ms, m, 1e-9) << "every estimate equals m";
  // Weights without metrics: wm 0.55, wb 0.25 x 0.5 + 0.45 + 0.075, wmet 0.3, wa 0.25 + 0.075.
  const double total = 0.55 + 0.65 + 0.3 + 0.325;
  EXPECT_NEAR(consensus.bayes_weight, 0.65 / total, 1e-6);
  EXPECT_NEAR(consensus.metropolis_weight, 0.3 / total, 1e-6);
  EXPECT_NEAR(consensus.anneal_weight, 0.325 / total, 1e-6);
}

TEST(GpuSoftmaxTuning, BayesUsesOnlyRecordsOfTheCandidatesVariant) {
  // One earlier workgroup record at 2 ms, candidate measured at 1 ms, no metrics:
  // W = 1, prior 2, v = 0.1^2, kappa = phi, b = 0.08.
  const double m = 1.0;
  const std::vector<wd::SoftmaxTuningRecord> one = {record(wd::SoftmaxVariant::Workgroup, 2.0)};
  const auto got = wd::estimate_bayes(one, wd::SoftmaxVariant::Workgroup, m, std::nullopt);
  // P is the sum of the two precisions, 100 from the prior and about 252.8 from the measurement.
  // The posterior is their weighted mean, (200 + 252.8) / 352.8 = 1.283 ms, and the half-width of
  // the credible interval is 1 / sqrt(P), about 0.053.
  const double P = 1 / 0.01 + kPhi / 0.0064;
  EXPECT_NEAR(got.prior_ms, 2.0, 1e-12);
  EXPECT_NEAR(got.posterior_ms, (2.0 / 0.01 + kPhi / 0.0064) / P, 1e-9);
  EXPECT_NEAR(got.credible_high_ms - got.posterior_ms, std::sqrt(1 / P), 1e-9);
  EXPECT_NEAR(got.confidence, (kPhi + 1) / (kPhi + 1 + kPhi), 1e-6);
  // A record of the other variant changes nothing.
  auto mixed = one;
  // The foreign record is 50 ms, far enough from the others that even a small weight would move
  // the posterior; the comparison is therefore exact.
  mixed.push_back(record(wd::SoftmaxVariant::Subgroup, 50.0));
  const auto same = wd::estimate_bayes(mixed, wd::SoftmaxVariant::Workgroup, m, std::nullopt);
  EXPECT_EQ(same.posterior_ms, got.posterior_ms);
}

TEST(GpuSoftmaxTuning, MetropolisDrawsOnRecordsWithMetrics) {
  wd::SoftmaxZSpaceSummary z;
  z.focus = 0.6f;
  z.flux = 0.2f;
  z.leech = 0.1f;
  // The candidate is a workgroup variant, yet the subgroup record counts as a proposal: unlike the
  // Bayes estimate, this one selects records by their metrics and not by their variant. The 9 ms
  // record has none and is passed over.
  const std::vector<wd::SoftmaxTuningRecord> history = {record(wd::SoftmaxVariant::Subgroup, 4.0, z),
                                                        record(wd::SoftmaxVariant::Workgroup, 9.0)};
  const auto got = wd::estimate_metropolis(history, wd::SoftmaxVariant::Workgroup, 2.0, std::nullopt);
  EXPECT_EQ(got.tries, 1u) << "the record without metrics is no proposal";
  // The only proposal is at 4 ms and the measurement at 2 ms. With an acceptance strictly between
  // 0 and 1, the expected time has to fall strictly between those two.
  EXPECT_GT(got.expected_ms, 2.0);
  EXPECT_LT(got.expected_ms, 4.0);
  EXPECT_GT(got.acceptance, 0.0f);
  EXPECT_LT(got.acceptance, 1.0f);
}

TEST(GpuSoftmaxTuning, FinalScoreIgnoresNanEstimates) {
  auto r = record(wd::SoftmaxVariant::Workgroup, 3.0);
  // The first member of the block is its posterior time, so the NaN lands in the value that the
  // score would compare.
  r.bayes = wd::BayesBlock{std::numeric_limits<double>::quiet_NaN()};
  r.metropolis = wd::MetropolisBlock{2.5};
  // The score is the smallest usable time: 2.5 wins over the measured 3.0 here, and once the
  // estimate rises to 7.0 the measurement wins.
  EXPECT_EQ(wd::final_softmax_score(3.0, r), 2.5);
  r.metropolis->expected_ms = 7.0;
  EXPECT_EQ(wd::final_softmax_score(3.0, r), 3.0);
}

TEST(GpuSoftmaxTuning, ZspaceSummaryOfASingleColumnRow) {
  const Values metrics = {0.5f, 1.0f, 0.0f, 0.0f};
  // The kernel's four values carry no beneath share, so the summary has to derive it; with above
  // at 1 and here at 0 nothing remains.
  const auto s = wd::summarize_zspace(metrics, 1);
  EXPECT_EQ(s.focus, 0.5f);
  EXPECT_EQ(s.above, 1.0f);
  EXPECT_EQ(s.here, 0.0f);
  EXPECT_EQ(s.beneath, 0.0f);
  EXPECT_EQ(s.ramanujan_iterations, 6u);
  EXPECT_GE(s.flux, 0.0f);
  EXPECT_LE(s.leech, 1.0f);
}

TEST(GpuSoftmaxTuning, HistoryKeepsTheNewest32) {
  // Uses a context of its own, since 33 records would push everything else out of the shared
  // context's history.
  auto built = wd::build_wgpu_dense_context();
  if (!built) GTEST_SKIP() << "no GPU adapter: " << built.error().message;
  auto& ctx = **built;
  // The times 0 to 32 double as record numbers, so the ends of the history show which record was
  // dropped: 0 is gone and 1 is now the oldest.
  for (int i = 0; i < 33; ++i) wd::append_softmax_history(ctx, record(wd::SoftmaxVariant::Workgroup, i));
  const auto history = wd::softmax_history_copy(ctx);
  ASSERT_EQ(history.size(), 32u);
  EXPECT_EQ(history.front().measured_ms, 1.0) << "the oldest record went";
  EXPECT_EQ(history.back().measured_ms, 32.0);
}

TEST(GpuSoftmaxTuning, VariantKeyAndWorkgroupOnlyDevices) {
  QN_REQUIRE_GPU();
  auto ctx = *wd::context();
  const std::string key = wd::softmax_variant_key(*ctx, 3, 0, {0, 0, 0, 0, 4});
  EXPECT_TRUE(key.starts_with("wgpu.softmax.v02|")) << key;
  // The key holds bucketed sizes, not exact ones: 3 rows appear as 8, while 0 columns stay 0.
  EXPECT_TRUE(key.ends_with("|8x0|flags4|tile0|stripes0|samples3")) << key;
  if (!ctx->supports_subgroups) {
    // The shared context may already hold records from other tests, so the size is compared before
    // and after instead of with 0.
    const auto before = wd::softmax_history_copy(*ctx).size();
    auto choice = wd::select_softmax_variant(*ctx, 4, 4, {4, 4, 0, 0, 0});
    ASSERT_TRUE(choice) << choice.error().message;
    EXPECT_EQ(choice->second, wd::SoftmaxVariant::Workgroup);
    EXPECT_EQ(wd::softmax_history_copy(*ctx).size(), before) << "nothing is measured";
  }
}

TEST(GpuSoftmaxTuning, ReportEntriesFollowTheRecords) {
  QN_REQUIRE_GPU();
  auto ctx = *wd::context();
  wd::SoftmaxZSpaceSummary z;
  z.focus = 0.4f;
  z.above = 0.5f;
  z.here = 0.3f;
  z.beneath = 0.2f;
  auto plain = record(wd::SoftmaxVariant::Workgroup, 1.25);
  plain.key = "test.report.plain";
  plain.bayes = wd::BayesBlock{1.0, 1.5, 0.5, 0.9, 1.1, 0.7f};
  auto with_metrics = record(wd::SoftmaxVariant::Subgroup, 0.75, z);
  with_metrics.key = "test.report.metrics";
  wd::append_softmax_history(*ctx, plain);
  wd::append_softmax_history(*ctx, with_metrics);
  auto report = wd::softmax_variant_report();
  ASSERT_TRUE(report);
  ASSERT_GE(report->size(), 2u);
  // Entries are read from the end because the shared history may hold earlier records; the two
  // appended last come last in the report, in the same order.
  const auto& a = (*report)[report->size() - 2];
  const auto& b = report->back();
  EXPECT_EQ(a.key, "test.report.plain");
  EXPECT_FALSE(a.uses_subgroups);
  EXPECT_EQ(a.score_ms, 1.25);
  EXPECT_EQ(a.samples, 3u);
  EXPECT_FALSE(a.zspace.has_value()) << "no metrics and no telemetry";
  ASSERT_TRUE(a.bayesian);
  EXPECT_EQ(a.bayesian->posterior_ms, 1.0);
  EXPECT_EQ(a.bayesian->credible_low_ms, 0.9);
  EXPECT_FALSE(a.metropolis.has_value());
  EXPECT_TRUE(b.uses_subgroups);
  ASSERT_TRUE(b.zspace.has_value());
  EXPECT_EQ(b.zspace->focus, 0.4f);
  ASSERT_TRUE(b.zspace->projection.has_value());
  EXPECT_EQ(b.zspace->projection->above, 0.5f);
  // c = 1 - focus; drift = 1 - 2c.
  EXPECT_NEAR(b.zspace->roundtable.drift, 1.0f - 2.0f * 0.6f, 1e-6);
  EXPECT_FALSE(b.telemetry.has_value());
}

// The whole variant choice on a context of its own whose "subgroup" kernel is
// a stand-in (devices without subgroups would otherwise always answer
// Workgroup at once), against a store in a temporary file.
class GpuSoftmaxSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = wd::build_wgpu_dense_context();
    if (!built) GTEST_SKIP() << "no GPU adapter: " << built.error().message;
    ctx_ = *built;
    if (auto error = wd::testing::install_subgroup_stand_in(*ctx_)) FAIL() << *error;
    // The process id and the test name keep parallel runs and different tests in separate
    // directories; a leftover one is removed so that the store starts out absent.
    dir_ = std::filesystem::temp_directory_path() /
           ("qn_gpu_softmax_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    store_ = dir_ / "kernels.json";
    // Both variables are saved before either is changed. Unsetting the second one lets each test
    // start with the default tuning behaviour, whatever the caller's environment holds.
    saved_store_ = qn::util::env_get("QUENLITH_AUTOTUNE_STORE");
    saved_tune_ = qn::util::env_get("QUENLITH_AUTOTUNE");
    qn::util::env_set("QUENLITH_AUTOTUNE_STORE", store_.string());
    qn::util::env_unset("QUENLITH_AUTOTUNE");
  }
  void TearDown() override {
    // gtest calls TearDown even after a skip in SetUp. In that case the context is null and
    // nothing was saved, so restoring would unset variables that the fixture never touched.
    if (!ctx_) return;
    restore("QUENLITH_AUTOTUNE_STORE", saved_store_);
    restore("QUENLITH_AUTOTUNE", saved_tune_);
    std::filesystem::remove_all(dir_);
  }
  // An empty optional means the variable was not set, which is different from set but empty. Tests
  // also use this to apply a case's value.
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      qn::util::env_set(name, *v);
    } else {
      qn::util::env_unset(name);
    }
  }
  // Row-major layout parameters of a shape.
  static wd::SoftmaxLayoutParams row_major(std::uint32_t cols) { return {cols, cols, 0, 0, 0}; }
  static qn::tensor::SoftmaxTuneContext tune_of(std::uint64_t rows, std::uint64_t cols) {
    return {qn::tensor::bucket_dim(rows), qn::tensor::bucket_dim(cols), 0, 0, 0, true};
  }
  // A store that doesn't exist reads as an empty string.
  std::string read_store() const {
    std::ifstream in(store_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::shared_ptr<wd::WgpuDenseContext> ctx_;
  std::filesystem::path dir_, store_;
  std::optional<std::string> saved_store_, saved_tune_;
};

TEST_F(GpuSoftmaxSelection, MeasuresRecordsAndThenAnswersFromTheCache) {
  auto first = wd::select_softmax_variant(*ctx_, 6, 40, row_major(40));
  ASSERT_TRUE(first) << first.error().message;
  const std::string key = wd::softmax_variant_key(*ctx_, 6, 40, row_major(40));
  const auto history = wd::softmax_history_copy(*ctx_);
  // The fixture's context is new, so its history holds this selection alone, and it gets one
  // record for the winner rather than one per variant tried.
  ASSERT_EQ(history.size(), 1u);
  const auto& rec = history.back();
  EXPECT_EQ(rec.key, key);
  EXPECT_EQ(rec.variant, first->second);
  EXPECT_EQ(rec.samples, 3u);
  EXPECT_TRUE(rec.bayes && rec.metropolis && rec.anneal && rec.consensus);
  EXPECT_TRUE(rec.zspace.has_value()) << "the band metrics kernel ran on the winner";
  // The winner went to the store with the softmax context.
  const auto stored = qn::tensor::kernel_store::lookup_entries(store_, key, tune_of(6, 40).to_json(), 4);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].entry.context,
            qn::tensor::StoreJson::parse(R"({"rows": 8, "cols": 40, "layout_flags": 0, "chimera_tile": 0,
                                              "chimera_stripes": 0, "has_subgroup": true})"));
  EXPECT_EQ(stored[0].entry.params["variant"], first->second == wd::SoftmaxVariant::Subgroup ? "subgroup" : "workgroup");
  // A distance of 0 shows that the stored context equals the queried one and isn't merely a near
  // match.
  EXPECT_EQ(stored[0].distance, 0.0);
  // The same bucket again: the process cache answers, nothing is measured
  // and the store is not read.
  std::filesystem::remove(store_);
  // 7x41 differs from 6x40 in both dimensions but falls into the same bucket, and so gets the same
  // key.
  auto again = wd::select_softmax_variant(*ctx_, 7, 41, row_major(41));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->second, first->second);
  EXPECT_EQ(wd::softmax_history_copy(*ctx_).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(store_));
}

TEST_F(GpuSoftmaxSelection, TuningSwitchOnlyGuardsTheStoreWrite) {
  const std::string seeded_key = "unrelated";
  // Seeds an entry under another key, so that the file exists and has contents to compare while
  // the selections below find nothing stored for their own keys.
  ASSERT_TRUE(qn::tensor::kernel_store::record_softmax_variant(store_, seeded_key, tune_of(1, 1), 1.0, {"workgroup"}));
  const std::string before = read_store();
  struct Case {
    std::optional<std::string> value;
    std::size_t rows;
    bool writes;
  } cases[] = {{"0", 9, false}, {"false", 40, true}, {"00", 100, true}};
  std::size_t measured = 0;
  for (const Case& c : cases) {
    restore("QUENLITH_AUTOTUNE", c.value);
    auto got = wd::select_softmax_variant(*ctx_, c.rows, 16, row_major(16));
    ASSERT_TRUE(got) << got.error().message;
    // The counter is advanced inside the check: each case must add exactly one record, whether or
    // not its result is stored.
    EXPECT_EQ(wd::softmax_history_copy(*ctx_).size(), ++measured) << *c.value << ": measured either way";
    const std::string key = wd::softmax_variant_key(*ctx_, c.rows, 16, row_major(16));
    EXPECT_EQ(qn::tensor::kernel_store::best_softmax_variant(store_, key, tune_of(c.rows, 16), std::nullopt).has_value(),
              c.writes)
        << *c.value;
    if (!c.writes) EXPECT_EQ(read_store(), before) << "the store file is left unchanged";
    // Cached in the process either way.
    ASSERT_TRUE(wd::select_softmax_variant(*ctx_, c.rows, 16, row_major(16)));
    EXPECT_EQ(wd::softmax_history_copy(*ctx_).size(), measured) << *c.value;
  }
}

TEST_F(GpuSoftmaxSelection, StoredVariantsAnswerAndUnknownTextsAreMeasuredOver) {
  struct Case {
    std::string stored;
    std::size_t rows, cols;
    std::optional<wd::SoftmaxVariant> answer;  // none: measured
  } cases[] = {{"subgroup", 20, 300, wd::SoftmaxVariant::Subgroup},
               {"workgroup", 30, 300, wd::SoftmaxVariant::Workgroup},
               {"warp", 50, 300, std::nullopt}};
  for (const Case& c : cases) {
    const auto params = row_major(static_cast<std::uint32_t>(c.cols));
    const std::string key = wd::softmax_variant_key(*ctx_, c.rows, c.cols, params);
    // The entry is stored before the first selection of this shape, so the process cache has no
    // answer yet and the store is consulted.
    ASSERT_TRUE(qn::tensor::kernel_store::record_softmax_variant(store_, key, tune_of(c.rows, c.cols), 1.0, {c.stored}));
    const std::size_t before = wd::softmax_history_copy(*ctx_).size();
    auto got = wd::select_softmax_variant(*ctx_, c.rows, c.cols, params);
    ASSERT_TRUE(got) << got.error().message;
    if (c.answer) {
      EXPECT_EQ(got->second, *c.answer) << c.stored;
      // An unchanged history tells a stored answer from a measurement that happened to pick the
      // same variant.
      EXPECT_EQ(wd::softmax_history_copy(*ctx_).size(), before) << c.stored << ": nothing measured";
      continue;
    }
    // "warp" names no known variant, so the entry is treated as if it were absent: the selection
    // measures and still succeeds.
    EXPECT_EQ(wd::softmax_history_copy(*ctx_).size(), before + 1) << c.stored;
    auto best = qn::tensor::kernel_store::best_softmax_variant(store_, key, tune_of(c.rows, c.cols), std::nullopt);
    ASSERT_TRUE(best);
    EXPECT_EQ(*best, got->second == wd::SoftmaxVariant::Subgroup ? "subgroup" : "workgroup")
        << "the measured winner replaced the unknown text";
  }
}

// A measured selection reaches the report with every part: telemetry (its
// regression rate 0, since the tuner never flags one), z-space with the
// projection of its band metrics, and the four estimator blocks.
TEST_F(GpuSoftmaxSelection, ReportOfAMeasuredSelectionHasEveryPart) {
  auto got = wd::select_softmax_variant(*ctx_, 12, 64, row_major(64));
  ASSERT_TRUE(got) << got.error().message;
  // Asks for the report of the fixture's own context, where the selection above is the only
  // record; the call without an argument is used with the shared context.
  auto report = wd::softmax_variant_report(*ctx_);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->size(), 1u);
  const auto& e = report->front();
  const auto history = wd::softmax_history_copy(*ctx_);
  EXPECT_EQ(e.key, wd::softmax_variant_key(*ctx_, 12, 64, row_major(64)));
  EXPECT_EQ(e.uses_subgroups, got->second == wd::SoftmaxVariant::Subgroup);
  EXPECT_EQ(e.score_ms, history.front().measured_ms);
  EXPECT_EQ(e.samples, 3u);
  ASSERT_TRUE(e.telemetry);
  // Rates depend on the machine's timing, so only their sign can be checked; the occupancy below
  // follows from the shape alone, 64 columns over 256 = 0.25.
  EXPECT_GT(e.telemetry->avg_tflops, 0.0f);
  EXPECT_GT(e.telemetry->avg_bandwidth_gbps, 0.0f);
  EXPECT_FLOAT_EQ(e.telemetry->avg_occupancy, 64.0f / 256.0f);
  EXPECT_EQ(e.telemetry->regression_rate, 0.0f);
  ASSERT_TRUE(e.zspace);
  ASSERT_TRUE(e.zspace->projection);
  EXPECT_EQ(e.zspace->focus, history.front().zspace->focus);
  EXPECT_EQ(e.zspace->ramanujan_iterations, 6u);
  // With telemetry present the drift comes from the regression rate and not from the focus: a rate
  // of 0 gives 1.
  EXPECT_EQ(e.zspace->roundtable.drift, 1.0f) << "drift = 1 - 2 x regression rate";
  EXPECT_TRUE(e.bayesian && e.metropolis && e.anneal && e.consensus);
  EXPECT_EQ(e.bayesian->posterior_ms, history.front().bayes->posterior_ms);
}

}  // namespace tuning

}  // namespace
