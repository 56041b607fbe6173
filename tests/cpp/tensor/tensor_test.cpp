#include "tensor/tensor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tensor/elementwise.h"
#include "tensor/layout_ops.h"
#include "tensor/matmul.h"
#include "tensor/reduce.h"
#include "util/panic.h"

namespace {

using qn::tensor::AlignedVec;
using qn::tensor::Layout;
using qn::tensor::Tensor;
using qn::tensor::TensorError;

TEST(Tensor, EmptyZerosAllocateNothing) {
  auto t = Tensor::zeros(0, 5);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rows(), 0u);
  EXPECT_EQ(t->cols(), 5u);
  EXPECT_EQ(t->data().size(), 0u);
  EXPECT_EQ(t->storage_token(), 16u);
}

TEST(Tensor, ConstructorsCheckTheValueCount) {
  auto bad = Tensor::from_vec(2, 3, {1, 2, 3, 4, 5});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TensorError::data_length(6, 5));
  auto aligned = Tensor::from_aligned(2, 2, AlignedVec::zeroed(3), Layout::col_major());
  ASSERT_FALSE(aligned);
  EXPECT_EQ(aligned.error(), TensorError::data_length(4, 3));
  // A shape whose volume overflows is rejected rather than wrapping.
  auto huge = Tensor::zeros(SIZE_MAX, 2);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), TensorError::Kind::InvalidDimensions);
}

// A tensor without values may have a side of 2^62: operations over its rows
// or its inner dimension have nothing to walk and return at once (they
// looped over every row, or divided by a product that overflowed).
TEST(Tensor, EmptyTensorsWithAHugeSideReturnAtOnce) {
  constexpr std::size_t kHuge = std::size_t{1} << 62;
  Tensor tall = Tensor::zeros(kHuge, 0).value(), wide = Tensor::zeros(0, kHuge).value();
  ASSERT_TRUE(qn::tensor::add_row_inplace(tall, {}));
  EXPECT_EQ(tall.rows(), kHuge);
  auto projected = qn::tensor::project_to_poincare(tall, -1.0f);
  ASSERT_TRUE(projected);
  EXPECT_EQ(projected->rows(), kHuge);
  EXPECT_TRUE(qn::tensor::sum_axis1(wide).empty());
  EXPECT_TRUE(qn::tensor::try_sum_axis1(wide).value().empty());
  EXPECT_EQ(qn::tensor::transpose(tall).rows(), 0u);
  for (const auto backend : {qn::tensor::MatmulBackend::Auto, qn::tensor::MatmulBackend::Dense,
                             qn::tensor::MatmulBackend::CpuSimd, qn::tensor::MatmulBackend::Naive}) {
    auto product = qn::tensor::matmul_with_backend(wide, tall, backend);
    ASSERT_TRUE(product);
    EXPECT_EQ(product->size(), 0u);
  }
}

TEST(Tensor, CopiesShareStorageUntilWritten) {
  auto a = Tensor::from_vec(2, 2, {1, 2, 3, 4}).value();
  Tensor b = a;
  EXPECT_EQ(a.storage_token(), b.storage_token());
  b.make_data_mut()[0] = 9;
  EXPECT_NE(a.storage_token(), b.storage_token());
  EXPECT_EQ(a.data()[0], 1);
  EXPECT_EQ(b.data()[0], 9);
  // A sole owner writes in place.
  const uint64_t token = b.storage_token();
  b.make_data_mut()[1] = 7;
  EXPECT_EQ(b.storage_token(), token);
}

TEST(Tensor, DataMutMarksRowMajorWithoutMovingValues) {
  auto t = Tensor::from_aligned(2, 3, AlignedVec::from_span(std::vector<float>{1, 2, 3, 4, 5, 6}),
                                Layout::col_major())
               .value();
  auto values = t.data_mut();
  EXPECT_TRUE(t.layout().is_row_major());
  EXPECT_EQ(std::vector<float>(values.begin(), values.end()), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(Layout, EqualityLooksOnlyAtTheVariantsParameters) {
  EXPECT_EQ(Layout::row_major(), (Layout{qn::tensor::LayoutTag::RowMajor, 1, 2, 3}));
  EXPECT_EQ(Layout::tiled(4, 4, 8), Layout::tiled(4, 4, 8));
  EXPECT_FALSE(Layout::tiled(4, 4, 8) == Layout::tiled(4, 4, 4));
  EXPECT_FALSE(Layout::chimera(2, 3) == Layout::chimera(3, 2));
  EXPECT_STREQ(qn::tensor::layout_name(Layout::chimera(2, 3)), "chimera");
}

TEST(AlignedVec, PushGrowsGeometricallyFromZero) {
  AlignedVec v;
  EXPECT_EQ(v.capacity(), 0u);
  std::vector<size_t> capacities;
  for (int i = 0; i < 5; ++i) {
    v.push(float(i));
    capacities.push_back(v.capacity());
  }
  EXPECT_EQ(capacities, (std::vector<size_t>{1, 2, 4, 4, 8}));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % 16, 0u);
  AlignedVec copy = v;
  EXPECT_EQ(copy.capacity(), v.size());
}

// Buffers of 16384 values or more start on a cache line. Growing across that
// size, moving over a buffer of the other kind and copying keep the values
// (each buffer is released as it was allocated: the sanitizer build checks it).
TEST(AlignedVec, LargeBuffersStartOnACacheLine) {
  const auto at = [](const AlignedVec& v) { return reinterpret_cast<uintptr_t>(v.data()); };
  for (size_t n : {size_t{1}, size_t{1024}, size_t{16383}, size_t{16384}, size_t{40009}, size_t{1} << 20}) {
    AlignedVec v = AlignedVec::alloc(n);
    EXPECT_EQ(at(v) % 16, 0u) << n;
    if (n >= 16384) {
      EXPECT_EQ(at(v) % 64, 0u) << n;
    }
  }
  AlignedVec grown;
  for (int i = 0; i < 30000; ++i) grown.push(float(i));
  EXPECT_EQ(at(grown) % 64, 0u);
  AlignedVec small = AlignedVec::zeroed(7);
  small = std::move(grown);
  AlignedVec copy = small;
  ASSERT_EQ(copy.size(), 30000u);
  EXPECT_EQ(at(copy) % 64, 0u);
  for (int i = 0; i < 30000; ++i) ASSERT_EQ(copy[i], float(i));
  copy = AlignedVec::zeroed(5);
  EXPECT_EQ(copy.size(), 5u);
}

// Buffers of 32 MB and more are kept when freed and handed to the next
// allocation of the same size: never one still in use, a zeroed one holds
// zeros, and each starts on a 2 MB boundary like a fresh one.
TEST(AlignedVec, FreedLargeBuffersAreReusedOnlyOnceFree) {
  const size_t n = (size_t{32} << 20) / sizeof(float);
  const auto at = [](const AlignedVec& v) { return reinterpret_cast<uintptr_t>(v.data()); };
  {
    AlignedVec a = AlignedVec::alloc(n);
    std::fill(a.data(), a.data() + n, 1.0f);
  }
  AlignedVec zeros = AlignedVec::zeroed(n);
  AlignedVec other = AlignedVec::alloc(n);
  AlignedVec larger = AlignedVec::alloc(n + 16);
  EXPECT_NE(at(other), at(zeros));
  EXPECT_NE(at(larger), at(zeros));
  for (const AlignedVec* v : {&zeros, &other, &larger}) EXPECT_EQ(at(*v) % (size_t{2} << 20), 0u);
  EXPECT_EQ(std::count(zeros.data(), zeros.data() + n, 0.0f), static_cast<std::ptrdiff_t>(n));
  std::fill(other.data(), other.data() + n, 2.0f);
  std::fill(larger.data(), larger.data() + n + 16, 3.0f);
  EXPECT_EQ(std::count(zeros.data(), zeros.data() + n, 0.0f), static_cast<std::ptrdiff_t>(n));
}

TEST(AlignedVec, BufferLimitsPanic) {
  EXPECT_THROW(AlignedVec::with_capacity(size_t{1} << 62), qn::Panic);
  AlignedVec v = AlignedVec::zeroed(2);
  EXPECT_THROW(v.reserve(SIZE_MAX), qn::Panic);
}

}  // namespace
