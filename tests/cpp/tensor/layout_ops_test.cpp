#include "tensor/layout_ops.h"

#include <gtest/gtest.h>

#include "op_capture.h"
#include "tensor/gpu/wgpu_dense.h"

namespace {

using namespace qn::tensor;
using namespace optest;

std::vector<float> iota(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

TEST(LayoutConversion, KnownStorageOrders) {
  const Tensor rm = make(2, 4, iota(8));
  Tensor chimera = in_layout(rm, Layout::chimera(2, 2));
  EXPECT_EQ(values(chimera), (std::vector<float>{0, 2, 1, 3, 4, 6, 5, 7}));
  EXPECT_EQ(chimera.layout(), Layout::chimera(2, 2));
  Tensor col = in_layout(make(2, 3, {1, 2, 3, 4, 5, 6}), Layout::col_major());
  EXPECT_EQ(values(col), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(values(in_layout(chimera, Layout::row_major())), iota(8));
}

TEST(LayoutConversion, EveryPairRoundTripsTheLogicalValues) {
  struct Shape {
    std::size_t rows, cols;
  };
  const Shape shapes[] = {{1, 1}, {3, 6}, {33, 70}, {0, 6}, {4, 0}};
  for (auto s : shapes) {
    const Tensor rm = make(s.rows, s.cols, pattern(s.rows * s.cols));
    std::vector<Layout> layouts{Layout::row_major(), Layout::col_major()};
    if (s.cols == 6) {
      layouts.push_back(Layout::chimera(2, 3));
      layouts.push_back(Layout::chimera(3, 2));
      layouts.push_back(Layout::chimera(1, 6));
    }
    if (s.cols == 70) layouts.push_back(Layout::chimera(7, 10));
    for (const Layout& from : layouts) {
      const Tensor src = in_layout(rm, from);
      for (const Layout& to : layouts) {
        SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols) + " " +
                     layout_name(from) + std::to_string(from.p0) + " -> " + layout_name(to) +
                     std::to_string(to.p0));
        auto converted = to_layout(src, to);
        ASSERT_TRUE(converted.has_value());
        EXPECT_EQ(converted->layout(), to);
        EXPECT_EQ(converted->rows(), s.rows);
        EXPECT_EQ(converted->cols(), s.cols);
        EXPECT_EQ(logical(*converted), values(rm));
      }
    }
  }
}

TEST(LayoutConversion, EqualLayoutsShareTheStorage) {
  const Tensor rm = make(2, 3, iota(6));
  EXPECT_EQ(to_layout(rm, Layout::row_major())->storage_token(), rm.storage_token());
  const Tensor ch = in_layout(rm, Layout::chimera(3, 1));
  EXPECT_EQ(to_layout(ch, Layout::chimera(3, 1))->storage_token(), ch.storage_token());
  EXPECT_NE(to_layout(ch, Layout::chimera(1, 3))->storage_token(), ch.storage_token());
}

TEST(LayoutConversion, Rejections) {
  const Tensor rm = make(2, 4, iota(8));
  const Tensor tiled = Tensor::from_aligned(2, 4, AlignedVec::from_span(iota(8)), Layout::tiled(2, 2, 2)).value();
  struct Case {
    Tensor source;
    Layout target;
    const char* label;
  };
  const Case cases[] = {
      {rm, Layout::tiled(4, 4, 4), "layout conversion requires row- or col-major tensors"},
      {tiled, Layout::row_major(), "layout conversion requires row- or col-major tensors"},
      {tiled, Layout::tiled(1, 1, 1), "layout conversion requires row- or col-major tensors"},
      {rm, Layout::chimera(0, 4), "chimera layout requires positive stripes and tile"},
      {rm, Layout::chimera(4, 0), "chimera layout requires positive stripes and tile"},
      {rm, Layout::chimera(3, 2), "chimera layout expects stripes * tile to equal the column count"},
      {in_layout(rm, Layout::col_major()), Layout::chimera(3, 2),
       "chimera layout expects stripes * tile to equal the column count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = to_layout(c.source, c.target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), TensorError::unsupported_layout(c.label));
  }
  auto direct = chimera_to_row_major(iota(8), 2, 4, 3, 3);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind(), TensorError::Kind::UnsupportedLayout);
}

TEST(Reshape, RowMajorIsAZeroCopyViewUntilWritten) {
  const Tensor a = make(2, 6, iota(12));
  OpCapture capture;
  auto r = reshape(a, 3, 4);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->storage_token(), a.storage_token());
  EXPECT_EQ(r->rows(), 3u);
  EXPECT_TRUE(r->layout().is_row_major());
  ASSERT_EQ(capture.ops().size(), 1u);
  EXPECT_EQ(capture.ops()[0].input, (std::vector<std::size_t>{2, 6}));
  EXPECT_EQ(capture.ops()[0].output, (std::vector<std::size_t>{3, 4}));
  MetaValue m = capture.single_meta();
  EXPECT_EQ(m.dump(),
            R"({"backend":"view","cols":6,"empty":false,"kernel":"metadata","kind":"layout","layout":"row_major",)"
            R"("output_cols":4,"output_rows":3,"output_values":12,"requested_backend":"auto","rows":2,"values":12,"zero_copy":true})");

  Tensor view = *r;
  view.make_data_mut()[0] = 100.0f;
  EXPECT_NE(view.storage_token(), a.storage_token());
  EXPECT_EQ(values(a), iota(12));
}

TEST(Reshape, OtherLayoutsAreConvertedFirst) {
  const Tensor rm = make(2, 6, iota(12));
  for (Layout l : {Layout::col_major(), Layout::chimera(3, 2)}) {
    SCOPED_TRACE(layout_name(l));
    const Tensor src = in_layout(rm, l);
    OpCapture capture;
    auto r = reshape(src, 3, 4);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->layout().is_row_major());
    EXPECT_NE(r->storage_token(), src.storage_token());
    EXPECT_EQ(values(*r), iota(12));
    MetaValue m = capture.single_meta();
    EXPECT_FALSE(m.find("zero_copy")->as_bool());
    EXPECT_EQ(optest::str_of(m, "backend"), "cpu");
    EXPECT_EQ(optest::str_of(m, "kernel"), "scalar");
    EXPECT_EQ(optest::str_of(m, "layout"), layout_name(l));
  }
}

TEST(Reshape, Failures) {
  const Tensor a = make(2, 6, iota(12));
  OpCapture capture;
  EXPECT_EQ(reshape(a, 5, 2).error(), TensorError::data_length(10, 12));
  // A shape whose element count does not fit 64 bits never matches.
  auto huge = reshape(a, std::size_t{1} << 33, std::size_t{1} << 33);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind(), TensorError::Kind::DataLength);
  const Tensor tiled = Tensor::from_aligned(2, 6, AlignedVec::from_span(iota(12)), Layout::tiled(1, 2, 3)).value();
  EXPECT_EQ(reshape(tiled, 3, 4).error(),
            TensorError::unsupported_layout("layout conversion requires row- or col-major tensors"));
  EXPECT_TRUE(capture.ops().empty());
  EXPECT_TRUE(capture.metas().empty());
}

TEST(CatRows, StacksRowsInOrder) {
  const Tensor a = make(2, 3, iota(6));
  const Tensor b = make(1, 3, {10, 11, 12});
  const Tensor c = in_layout(make(2, 3, {20, 21, 22, 23, 24, 25}), Layout::col_major());
  OpCapture capture;
  std::vector<Tensor> list{a, b, c};
  auto r = cat_rows(list);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rows(), 5u);
  EXPECT_EQ(values(*r), (std::vector<float>{0, 1, 2, 3, 4, 5, 10, 11, 12, 20, 21, 22, 23, 24, 25}));
  ASSERT_EQ(capture.ops().size(), 1u);
  EXPECT_EQ(capture.ops()[0].input, (std::vector<std::size_t>{3, 5, 3}));
  EXPECT_EQ(capture.ops()[0].output, (std::vector<std::size_t>{5, 3}));
  EXPECT_EQ(capture.single_meta().dump(),
            R"({"backend":"cpu","cols":3,"empty":false,"inputs":3,"kernel":"scalar","kind":"copy","layout":"row_major",)"
            R"("output_cols":3,"output_rows":5,"output_values":15,"requested_backend":"auto","rows":5,"values":15})");
}

TEST(CatRows, Failures) {
  OpCapture capture;
  auto empty = cat_rows(std::span<const Tensor>{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "Tensor::cat_rows must not be empty for this computation");
  std::vector<Tensor> list{make(2, 3, iota(6)), make(1, 4, iota(4))};
  EXPECT_EQ(cat_rows(list).error(), TensorError::shape_mismatch({1, 4}, {1, 3}));
  EXPECT_TRUE(capture.ops().empty());
  // Zero-row inputs contribute nothing but still count as inputs.
  std::vector<Tensor> zeros{Tensor::zeros(0, 2).value(), make(1, 2, {1, 2})};
  auto z = cat_rows(zeros);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(values(*z), (std::vector<float>{1, 2}));
}

TEST(Transpose, ValuesAndEvents) {
  OpCapture capture;
  Tensor t = transpose(make(2, 3, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(t.rows(), 3u);
  EXPECT_EQ(t.cols(), 2u);
  EXPECT_EQ(values(t), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  ASSERT_EQ(capture.ops().size(), 1u);
  EXPECT_EQ(capture.ops()[0].output, (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(capture.single_meta().dump(),
            R"({"backend":"cpu","cols":3,"empty":false,"kernel":"scalar","kind":"layout","layout":"row_major",)"
            R"("output_cols":2,"output_rows":3,"output_values":6,"requested_backend":"auto","rows":2,"values":6})");
}

TEST(Transpose, LargeAndNonRowMajorInputsAreLogical) {
  const std::size_t rows = 45, cols = 70;
  const Tensor rm = make(rows, cols, pattern(rows * cols));
  for (Layout l : {Layout::row_major(), Layout::col_major(), Layout::chimera(7, 10)}) {
    SCOPED_TRACE(layout_name(l));
    Tensor t = transpose(in_layout(rm, l));
    ASSERT_EQ(t.rows(), cols);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c) ASSERT_EQ(t.data()[c * rows + r], rm.data()[r * cols + c]);
  }
}

TEST(Transpose, EmptyGpuRequestRunsOnTheCpu) {
  optest::ScopedEnv strict("QUENLITH_STRICT_GPU", "1");
  ScopedGpuFailure failure("not reached");
  OpCapture capture;
  auto r = transpose_with_backend(Tensor::zeros(0, 3).value(), TensorBackend::Wgpu);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rows(), 3u);
  EXPECT_EQ(r->cols(), 0u);
  MetaValue m = capture.single_meta();
  EXPECT_EQ(optest::str_of(m, "requested_backend"), "wgpu");
  EXPECT_TRUE(m.find("empty")->as_bool());
  EXPECT_EQ(m.find("fallback")->dump(), R"({"from":"wgpu","reason":"runtime_unavailable","to":"cpu"})");
}

}  // namespace
