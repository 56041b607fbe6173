/*
 * Checks the permutation of feature rows between channels-first and channels-last order, the size
 * arithmetic for convolution and pooling windows, and layers without parameters. The permutation
 * tests mostly feed consecutive numbers through reorder_feature_rows or FeatureReorder2d, so a
 * misplaced element shows up as a wrong value. The size tests run tables of cases through one
 * shared checker that expects either a size or an exact error pair. Those tables also fix which
 * error wins when several inputs are bad, so the order of checks inside the size functions is part
 * of the tested behaviour.
 */
#include "nn/layers/structural.h"

#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/layout_ops.h"

namespace qn::nn {
namespace {

using tensor::Tensor;
using tensor::TensorError;

Tensor t(std::size_t r, std::size_t c, std::vector<float> v) { return Tensor::from_vec(r, c, std::move(v)).value(); }
// Copies data() as it is stored, so two results can be compared this way only when they share a
// layout.
std::vector<float> values(const Tensor& x) { return {x.data().begin(), x.data().end()}; }
// Element i holds i + 1, so no element looks like a zero-filled one, and the values stay distinct
// up to 2^24, where float stops holding each integer.
std::vector<float> iota(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 1.0f);
  return v;
}

// With 2 channels over a plane of 3, channels-first {1, 2, 3, 4, 5, 6} holds channel 0 as 1, 2, 3
// and channel 1 as 4, 5, 6. Channels-last keeps the two values of a pixel together, which gives
// {1, 4, 2, 5, 3, 6}. With one channel or one pixel the two orders coincide and nothing moves.
TEST(FeatureReorder, PermutesRowsBetweenChannelOrders) {
  struct Case {
    const char* what;
    std::size_t c, h, w;
    ReorderDirection direction;
    std::vector<float> in, want;
  };
  const Case cases[] = {
      {"to channels last", 2, 1, 3, ReorderDirection::FromCanonical, {1, 2, 3, 4, 5, 6}, {1, 4, 2, 5, 3, 6}},
      {"back to channels first", 2, 1, 3, ReorderDirection::ToCanonical, {1, 4, 2, 5, 3, 6}, {1, 2, 3, 4, 5, 6}},
      // Two rows are permuted independently; 3 channels over a 2 x 1 plane.
      {"two rows", 3, 2, 1, ReorderDirection::FromCanonical, {1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60},
       {1, 3, 5, 2, 4, 6, 10, 30, 50, 20, 40, 60}},
      {"one channel", 1, 2, 2, ReorderDirection::FromCanonical, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"one pixel", 4, 1, 1, ReorderDirection::ToCanonical, {1, 2, 3, 4}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t cols = c.c * c.h * c.w;
    // The row count comes from the data length: 12 values over 3 * 2 * 1 = 6 columns make 2 rows.
    // A case with a zero size would divide by zero here, so such shapes have their own test.
    const Tensor in = t(c.in.size() / cols, cols, c.in);
    auto out = reorder_feature_rows(in, c.c, c.h, c.w, FeatureLayout::NHWC, c.direction);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->shape(), in.shape());
    EXPECT_EQ(values(*out), c.want);
  }
}

// NCHW already is the canonical order, so neither direction has anything to permute. Comparing
// storage ids tells shared storage from an equal copy, which comparing values could not.
TEST(FeatureReorder, ChannelsFirstLayoutSharesStorageEitherWay) {
  const Tensor in = t(2, 6, iota(12));
  for (ReorderDirection d : {ReorderDirection::ToCanonical, ReorderDirection::FromCanonical}) {
    auto out = reorder_feature_rows(in, 2, 1, 3, FeatureLayout::NCHW, d);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->storage_id(), in.storage_id());
  }
}

// NCHW needs no permutation but still needs the column check, or a row of the wrong width would
// pass through unnoticed. The error pairs the given shape with the expected one, here 5 columns
// against 2 * 1 * 3 = 6.
TEST(FeatureReorder, WrongColumnCountFailsForBothLayouts) {
  const Tensor in = t(1, 5, iota(5));
  for (FeatureLayout layout : {FeatureLayout::NCHW, FeatureLayout::NHWC}) {
    auto out = reorder_feature_rows(in, 2, 1, 3, layout, ReorderDirection::ToCanonical);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), TensorError::shape_mismatch({1, 5}, {1, 6}));
  }
  FeatureReorder2d layer(2, 1, 3, FeatureLayout::NHWC, ReorderDirection::ToCanonical);
  EXPECT_EQ(layer.forward(in).error(), TensorError::shape_mismatch({1, 5}, {1, 6}));
  // Now the input has the right width and the gradient does not, so the reported shape is the
  // gradient's.
  EXPECT_EQ(layer.backward(t(1, 6, iota(6)), in).error(), TensorError::shape_mismatch({1, 5}, {1, 6}));
}

// Empty tensors succeed and keep their shape: zero rows still report 6 columns, and zero channels
// over a 4 x 4 plane give 0 columns while the 3 rows remain.
TEST(FeatureReorder, ZeroRowsAndZeroSizes) {
  auto empty_rows = reorder_feature_rows(*Tensor::zeros(0, 6), 2, 1, 3, FeatureLayout::NHWC,
                                         ReorderDirection::FromCanonical);
  ASSERT_TRUE(empty_rows.has_value());
  EXPECT_EQ(empty_rows->shape(), (tensor::Shape{0, 6}));
  auto no_features = reorder_feature_rows(*Tensor::zeros(3, 0), 0, 4, 4, FeatureLayout::NHWC,
                                          ReorderDirection::ToCanonical);
  ASSERT_TRUE(no_features.has_value());
  EXPECT_EQ(no_features->shape(), (tensor::Shape{3, 0}));
}

TEST(FeatureReorder, BackwardInvertsForward) {
  for (ReorderDirection d : {ReorderDirection::ToCanonical, ReorderDirection::FromCanonical}) {
    FeatureReorder2d layer(3, 2, 4, FeatureLayout::NHWC, d);
    const Tensor x = t(2, 24, iota(48));
    const Tensor y = *layer.forward(x);
    // Guards the next check: if forward left the values in place, a backward that did nothing
    // would pass as well.
    EXPECT_NE(values(y), values(x));
    EXPECT_EQ(values(*layer.backward(x, y)), values(x));
  }
}

TEST(FeatureReorder, ColumnMajorInputIsReadByItsValues) {
  // Stored column by column: read as rows, its storage would permute the wrong values.
  const Tensor rows = t(2, 6, iota(12));
  const Tensor cols = *tensor::to_layout(rows, tensor::Layout::col_major());
  // If the conversion kept row-major storage, the comparison below would prove nothing about
  // column-major input.
  ASSERT_FALSE(cols.layout().is_row_major());
  for (ReorderDirection d : {ReorderDirection::ToCanonical, ReorderDirection::FromCanonical}) {
    auto want = reorder_feature_rows(rows, 3, 1, 2, FeatureLayout::NHWC, d);
    auto got = reorder_feature_rows(cols, 3, 1, 2, FeatureLayout::NHWC, d);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->layout().is_row_major());
    EXPECT_EQ(values(*got), values(*want));
  }
}

TEST(FeatureReorder, LargeRowsMatchTheIndexFormula) {
  // Planes and channel counts beyond one transpose tile, enough rows to be
  // spread over the pool; exact and ragged register blocks and tiles; one
  // large row.
  struct Case {
    std::size_t rows, c, h, w;
  };
  const Case cases[] = {{40, 37, 9, 11}, {3, 8, 8, 1}, {9, 70, 9, 15}, {2, 64, 32, 32}, {1, 3, 129, 5}, {4, 131, 1, 1},
                        {1, 96, 40, 40}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.rows << " x " << k.c << "x" << k.h << "x" << k.w);
    const std::size_t rows = k.rows, c = k.c, plane = k.h * k.w, cols = c * plane;
    // The largest case holds 96 * 40 * 40 = 153600 values, well under 2^24, so each is exact in
    // float and can be compared with ==.
    const Tensor in = t(rows, cols, iota(rows * cols));
    const auto out_last = reorder_feature_rows(in, c, k.h, k.w, FeatureLayout::NHWC, ReorderDirection::FromCanonical);
    const auto out_first = reorder_feature_rows(in, c, k.h, k.w, FeatureLayout::NHWC, ReorderDirection::ToCanonical);
    ASSERT_TRUE(out_last.has_value() && out_first.has_value());
    const std::vector<float> x = values(in), last = values(*out_last), first = values(*out_first);
    // Both directions start from the same x, read once as channels-first (ch * plane + p) and once
    // as channels-last (p * c + ch). The comparisons are folded into one flag so that a broken
    // case reports one failure instead of thousands.
    bool all_equal = true;
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t ch = 0; ch < c; ++ch)
        for (std::size_t p = 0; p < plane; ++p) {
          all_equal &= last[r * cols + p * c + ch] == x[r * cols + ch * plane + p];
          all_equal &= first[r * cols + ch * plane + p] == x[r * cols + p * c + ch];
        }
    EXPECT_TRUE(all_equal);
  }
}

TEST(FeatureReorder, OverflowingFeatureCountMatchesNoTensor) {
  // 2^33 * 2^33 is 2^66, which wraps to 0 in a 64-bit size. The error must carry the largest
  // size_t as the column count instead, so that an overflowing product is not taken for a small
  // valid width.
  const std::size_t big = std::size_t{1} << 33;
  auto out = reorder_feature_rows(t(1, 4, iota(4)), big, big, 1, FeatureLayout::NHWC, ReorderDirection::ToCanonical);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), TensorError::shape_mismatch({1, 4}, {1, std::numeric_limits<std::size_t>::max()}));
}

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// The size `want`, or without one InvalidDimensions (rows, cols).
void expect_size(const tensor::Result<Size2d>& got, const std::optional<Size2d>& want, std::size_t rows,
                 std::size_t cols) {
  // ASSERT macros return from the enclosing function, so this helper has to return void. A failed
  // one leaves only the helper, and the caller's loop goes on to the next case.
  if (want) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->h, want->h);
    EXPECT_EQ(got->w, want->w);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), TensorError::invalid_dimensions(rows, cols));
  }
}

// Per axis the kernel spans dilation * (kernel - 1) + 1 cells, and the size is (input + 2 *
// padding - span) / stride + 1, rounded down. The uneven case gives (7 + 2 - 3) / 2 + 1 = 4 and
// (10 - 3) / 3 + 1 = 3. The error pair depends on the failure: kernel and dilation for a zero or
// overflowing span, input and padding for an overflowing sum, padded height and span for a kernel
// that does not fit, and 1, 0 for a zero stride.
TEST(ConvOutputHw, SizesAndErrorsInOrder) {
  struct Case {
    const char* what;
    Size2d input, kernel, stride, padding, dilation;
    std::optional<Size2d> want;
    // Read only when want is empty, so cases that expect a size leave both out.
    std::size_t err_rows = 0, err_cols = 0;
  };
  const Case cases[] = {
      {"plain", {5, 5}, {3, 3}, {1, 1}, {0, 0}, {1, 1}, Size2d{3, 3}},
      {"stride and padding", {5, 5}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, Size2d{3, 3}},
      {"dilated", {5, 5}, {3, 3}, {1, 1}, {0, 0}, {2, 2}, Size2d{1, 1}},
      {"dilation 0 is one cell", {5, 5}, {3, 3}, {1, 1}, {0, 0}, {0, 0}, Size2d{5, 5}},
      {"uneven axes", {7, 10}, {3, 2}, {2, 3}, {1, 0}, {1, 2}, Size2d{4, 3}},
      {"kernel h 0", {5, 5}, {0, 3}, {1, 1}, {0, 0}, {1, 1}, std::nullopt, 0, 1},
      {"kernel w 0", {5, 5}, {3, 0}, {1, 1}, {0, 0}, {1, 4}, std::nullopt, 0, 4},
      {"height checked before width", {5, 5}, {0, 0}, {1, 1}, {0, 0}, {7, 8}, std::nullopt, 0, 7},
      {"extent overflows", {5, 5}, {3, 3}, {1, 1}, {0, 0}, {kMax / 2 + 1, 1}, std::nullopt, 3, kMax / 2 + 1},
      {"extent plus one overflows", {5, 5}, {2, 3}, {1, 1}, {0, 0}, {kMax, 1}, std::nullopt, 2, kMax},
      {"too tall", {5, 5}, {6, 2}, {1, 1}, {0, 0}, {1, 1}, std::nullopt, 5, 6},
      {"too dilated", {5, 5}, {3, 3}, {1, 1}, {0, 0}, {3, 3}, std::nullopt, 5, 7},
      {"too wide names the padded height", {6, 4}, {2, 5}, {1, 1}, {0, 0}, {1, 1}, std::nullopt, 6, 5},
      {"zero input", {0, 5}, {1, 1}, {1, 1}, {0, 0}, {1, 1}, std::nullopt, 0, 1},
      {"padded height overflows", {kMax - 1, 5}, {3, 3}, {1, 1}, {1, 0}, {1, 1}, std::nullopt, kMax - 1, 1},
      {"padded width overflows", {5, 3}, {3, 3}, {1, 1}, {0, kMax / 2}, {1, 1}, std::nullopt, 3, kMax / 2},
      {"zero stride", {5, 5}, {3, 3}, {0, 1}, {0, 0}, {1, 1}, std::nullopt, 1, 0},
      // The rule's own errors come before the stride.
      {"fit before stride", {5, 5}, {6, 3}, {0, 0}, {0, 0}, {1, 1}, std::nullopt, 5, 6},
      {"kernel before stride", {5, 5}, {0, 3}, {1, 0}, {0, 0}, {1, 1}, std::nullopt, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = conv_output_hw(c.input, c.kernel, c.stride, c.padding, c.dilation);
    expect_size(got, c.want, c.err_rows, c.err_cols);
  }
}

// Without dilation the span is the kernel itself, so a kernel of 0 is accepted and gives (4 - 0) /
// 1 + 1 = 5. Using that 0 as the stride still fails, with the same 1, 0 pair whichever axis is
// zero. The division rounds down: 5 cells, kernel 2 and stride 3 give (5 - 2) / 3 + 1 = 2.
TEST(PoolOutputHw, SizesAndErrorsInOrder) {
  struct Case {
    const char* what;
    Size2d input, kernel, stride, padding;
    std::optional<Size2d> want;
    std::size_t err_rows = 0, err_cols = 0;
  };
  const Case cases[] = {
      {"stride of the kernel", {4, 4}, {2, 2}, {2, 2}, {0, 0}, Size2d{2, 2}},
      {"stride 1", {5, 5}, {2, 2}, {1, 1}, {0, 0}, Size2d{4, 4}},
      {"padded", {4, 4}, {3, 3}, {3, 3}, {1, 1}, Size2d{2, 2}},
      {"stride beyond the kernel", {5, 5}, {2, 2}, {3, 3}, {0, 0}, Size2d{2, 2}},
      {"kernel 0 accepted", {4, 4}, {0, 2}, {1, 1}, {0, 0}, Size2d{5, 3}},
      {"too large", {4, 4}, {5, 5}, {1, 1}, {0, 0}, std::nullopt, 4, 5},
      {"too wide names the height", {6, 4}, {2, 5}, {1, 1}, {0, 0}, std::nullopt, 6, 5},
      {"padded height overflows", {kMax, 4}, {2, 2}, {1, 1}, {1, 0}, std::nullopt, kMax, 1},
      {"padded width overflows", {4, 2}, {2, 2}, {1, 1}, {0, kMax / 2}, std::nullopt, 2, kMax / 2},
      {"zero stride", {4, 4}, {2, 2}, {1, 0}, {0, 0}, std::nullopt, 1, 0},
      {"kernel 0 as the stride", {4, 4}, {0, 2}, {0, 2}, {0, 0}, std::nullopt, 1, 0},
      {"fit before stride", {4, 4}, {5, 5}, {0, 0}, {0, 0}, std::nullopt, 4, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = pool_output_hw(c.input, c.kernel, c.stride, c.padding);
    expect_size(got, c.want, c.err_rows, c.err_cols);
  }
}

TEST(StructuralLayers, HaveNoParametersAndPassThrough) {
  Identity id;
  const Tensor x = t(2, 2, {1, 2, 3, 4});
  const Tensor g = t(1, 3, {5, 6, 7});
  EXPECT_EQ(id.forward(x)->storage_id(), x.storage_id());
  // The gradient comes back whatever shape the input has.
  EXPECT_EQ(id.backward(x, g)->storage_id(), g.storage_id());

  FeatureReorder2d reorder(1, 1, 1, FeatureLayout::NHWC, ReorderDirection::ToCanonical);
  // Neither layer owns a parameter of this name, and loading must still succeed, so unknown keys
  // are ignored.
  StateDict any{{"x::weight", x}};
  // The element type is spelled out because the two pointers have different types and no common
  // one would be deduced.
  for (Module* m : std::initializer_list<Module*>{&id, &reorder}) {
    int visits = 0;
    ASSERT_TRUE(m->visit_parameters([&](const Parameter&) -> tensor::Status {
      ++visits;
      return {};
    }));
    EXPECT_EQ(visits, 0);
    EXPECT_TRUE(m->state_dict()->empty());
    EXPECT_TRUE(m->load_state_dict(any).has_value());
  }
}

}  // namespace
}  // namespace qn::nn
