/*
 * Checks the layers that only move or pass on data: reordering feature rows between channel-first
 * and channel-last order, and the identity. The free function is tested first on small
 * hand-written rows, then the layer built on it is tested through forward and backward, where
 * backward must undo the permutation. Storage ids show when a result shares its input's buffer.
 * The last test confirms that these layers expose no parameters and accept a state dict holding
 * names they do not know.
 */
#include "nn/structural.h"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace qn::nn {
namespace {

using tensor::Tensor;
using tensor::TensorError;

// value() throws when the size does not fit the shape, so a mistyped case ends the test at once.
Tensor t(std::size_t r, std::size_t c, std::vector<float> v) { return Tensor::from_vec(r, c, std::move(v)).value(); }
std::vector<float> values(const Tensor& x) { return {x.data().begin(), x.data().end()}; }
// Counts up from 1, so each element is distinct and a misplaced one shows.
std::vector<float> iota(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 1.0f);
  return v;
}

TEST(FeatureReorder, PermutesRowsBetweenChannelOrders) {
  struct Case {
    const char* what;
    std::size_t c, h, w;
    ReorderDirection direction;
    std::vector<float> in, want;
  };
  // In the first case the row holds two channel planes, 1 2 3 and 4 5 6. Channels last takes both
  // channels of each pixel in turn: 1 4, 2 5, 3 6.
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
    // The row count follows from the data: 12 values over 3 x 2 x 1 = 6 columns give 2 rows.
    const Tensor in = t(c.in.size() / cols, cols, c.in);
    auto out = reorder_feature_rows(in, c.c, c.h, c.w, FeatureLayout::NHWC, c.direction);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->shape(), in.shape());
    EXPECT_EQ(values(*out), c.want);
  }
}

TEST(FeatureReorder, ChannelsFirstLayoutSharesStorageEitherWay) {
  const Tensor in = t(2, 6, iota(12));
  for (ReorderDirection d : {ReorderDirection::ToCanonical, ReorderDirection::FromCanonical}) {
    auto out = reorder_feature_rows(in, 2, 1, 3, FeatureLayout::NCHW, d);
    ASSERT_TRUE(out.has_value());
    // An equal storage id means the tensor was passed on without copying.
    EXPECT_EQ(out->storage_id(), in.storage_id());
  }
}

// The width must be 2 x 1 x 3 = 6. NCHW needs no permutation but must still reject 5 columns, so
// the check has to come before that shortcut.
TEST(FeatureReorder, WrongColumnCountFailsForBothLayouts) {
  const Tensor in = t(1, 5, iota(5));
  for (FeatureLayout layout : {FeatureLayout::NCHW, FeatureLayout::NHWC}) {
    auto out = reorder_feature_rows(in, 2, 1, 3, layout, ReorderDirection::ToCanonical);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), TensorError::shape_mismatch({1, 5}, {1, 6}));
  }
  FeatureReorder2d layer(2, 1, 3, FeatureLayout::NHWC, ReorderDirection::ToCanonical);
  EXPECT_EQ(layer.forward(in).error(), TensorError::shape_mismatch({1, 5}, {1, 6}));
  // The input is valid here and the gradient is not, so the error must carry the gradient's shape.
  EXPECT_EQ(layer.backward(t(1, 6, iota(6)), in).error(), TensorError::shape_mismatch({1, 5}, {1, 6}));
}

TEST(FeatureReorder, ZeroRowsAndZeroSizes) {
  auto empty_rows = reorder_feature_rows(*Tensor::zeros(0, 6), 2, 1, 3, FeatureLayout::NHWC,
                                         ReorderDirection::FromCanonical);
  ASSERT_TRUE(empty_rows.has_value());
  EXPECT_EQ(empty_rows->shape(), (tensor::Shape{0, 6}));
  // Zero channels make a row of width 0, which must succeed and keep its 3 rows.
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
    // Without this, a layer that did nothing in both directions would pass the round trip.
    EXPECT_NE(values(y), values(x));
    EXPECT_EQ(values(*layer.backward(x, y)), values(x));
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
  StateDict any{{"x::weight", x}};
  for (Module* m : std::initializer_list<Module*>{&id, &reorder}) {
    int visits = 0;
    ASSERT_TRUE(m->visit_parameters([&](const Parameter&) -> tensor::Status {
      ++visits;
      return {};
    }));
    EXPECT_EQ(visits, 0);
    EXPECT_TRUE(m->state_dict()->empty());
    // The unknown entry x::weight is ignored, not reported as an error.
    EXPECT_TRUE(m->load_state_dict(any).has_value());
  }
}

}  // namespace
}  // namespace qn::nn
