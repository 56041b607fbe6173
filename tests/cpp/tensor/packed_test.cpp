/*
 * Checks how a tensor is packed as a right-hand side: its values column after column, with cols
 * and inner giving the shape. Row-major input is copied by pack_rhs and shared by
 * pack_transposed_rhs; column-major input is shared by the first and reordered by the second.
 * Sharing shows only in the buffer address, so the tests compare pointers as well as values. The
 * other cases are rejected layouts, buffers owned elsewhere, a spare buffer offered for reuse, and
 * large or empty shapes.
 */
#include <gtest/gtest.h>

#include "op_capture.h"
#include "tensor/dlpack.h"
#include "tensor/kernels/packed.h"

namespace qn::tensor {
namespace {

using optest::make;

// Reads the values in storage order, so comparisons see the physical arrangement and not the
// logical matrix.
std::vector<float> packed_values(const PackedRhs& p) { return {p.values().begin(), p.values().end()}; }

// The raw values must already be in the storage order of the given layout; nothing is converted
// here.
Tensor with_layout(std::size_t rows, std::size_t cols, std::vector<float> raw, Layout layout) {
    auto t = Tensor::from_aligned(rows, cols, AlignedVec::from_vec(std::move(raw)), layout);
    EXPECT_TRUE(t.has_value());
    return *t;
}

TEST(PackRhs, RowMajorIsCopiedColumnByColumn) {
    Tensor t = make(3, 2, {1, 2, 3, 4, 5, 6});
    auto p = pack_rhs(t, PackSpec{4, 5, 6});
    ASSERT_TRUE(p);
    // Element (i, j) lands at j * inner + i. The 5 in row 2, column 0 goes to index 2, and the 2
    // in row 0, column 1 to index 3.
    EXPECT_EQ(packed_values(*p), (std::vector<float>{1, 3, 5, 2, 4, 6}));
    EXPECT_EQ(p->cols, 2u);
    EXPECT_EQ(p->inner, 3u);
    EXPECT_EQ(p->layout, PackedLayout::ColMajor);
    EXPECT_EQ(p->spec, (PackSpec{4, 5, 6}));
    EXPECT_NE(p->values().data(), t.data().data());
}

TEST(PackRhs, TransposeOfRowMajorSharesTheBuffer) {
    Tensor t = make(3, 2, {1, 2, 3, 4, 5, 6});
    // A 3 x 2 matrix in row-major order is, byte for byte, its 2 x 3 transpose in column-major
    // order, so no value has to move.
    auto p = pack_transposed_rhs(t);
    ASSERT_TRUE(p);
    EXPECT_EQ(packed_values(*p), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(p->cols, 3u);
    EXPECT_EQ(p->inner, 2u);
    EXPECT_EQ(reinterpret_cast<std::uint64_t>(p->values().data()), t.storage_token());
}

TEST(PackRhs, ColMajorSharesAndCopyOnWriteProtectsThePackedCopy) {
    // Logical [[1, 2], [3, 4], [5, 6]] stored column-major.
    Tensor t = with_layout(3, 2, {1, 3, 5, 2, 4, 6}, Layout::col_major());
    auto p = pack_rhs(t);
    ASSERT_TRUE(p);
    EXPECT_EQ(reinterpret_cast<std::uint64_t>(p->values().data()), t.storage_token());
    EXPECT_EQ(p->cols, 2u);
    EXPECT_EQ(p->inner, 3u);
    // The packed form still holds this buffer, so the tensor must detach to its own copy before
    // writing. Writing in place would turn the first packed value into 100.
    t.make_data_mut()[0] = 100.0f;
    EXPECT_EQ(packed_values(*p), (std::vector<float>{1, 3, 5, 2, 4, 6}));
    EXPECT_EQ(t.data()[0], 100.0f);
}

TEST(PackRhs, TransposeOfColMajorIsReordered) {
    Tensor t = with_layout(3, 2, {1, 3, 5, 2, 4, 6}, Layout::col_major());
    // The stored 1 3 5 2 4 6 is the transpose in row-major order, so it cannot serve as the packed
    // form without being rearranged.
    auto p = pack_transposed_rhs(t);
    ASSERT_TRUE(p);
    // The transpose is 2 x 3 [[1, 3, 5], [2, 4, 6]]; column-major that is 1 2 3 4 5 6.
    EXPECT_EQ(packed_values(*p), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(p->cols, 3u);
    EXPECT_EQ(p->inner, 2u);
}

TEST(PackRhs, TiledAndChimeraAreRejectedByBothPackers) {
    struct Case {
        Layout layout;
        const char* label;
    };
    const Case cases[] = {
        {Layout::tiled(2, 2, 2), "packing tiled tensors is not yet supported"},
        {Layout::chimera(2, 2), "convert chimera tensors to row major before packing"},
    };
    for (const Case& c : cases) {
        Tensor t = with_layout(2, 2, {1, 2, 3, 4}, c.layout);
        // Calls through a function pointer get no default arguments, hence the explicit PackSpec.
        for (auto packer : {&pack_rhs, &pack_transposed_rhs}) {
            auto p = packer(t, PackSpec{});
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error().kind(), TensorError::Kind::UnsupportedLayout);
            EXPECT_STREQ(p.error().label(), c.label);
        }
        EXPECT_EQ(optest::values(t), (std::vector<float>{1, 2, 3, 4}));
    }
}

TEST(PackRhs, ForeignBuffersAreNeverShared) {
    // A producer's buffer (as DLPack import leaves it): rows 3, cols 2.
    static const float producer[6] = {1, 2, 3, 4, 5, 6};
    auto owner = std::make_shared<DlpackOwner>(nullptr, producer, 6);
    // Two of these four combinations, row-major transposed and column-major direct, would share
    // the buffer if the tensor owned it.
    for (Layout layout : {Layout::row_major(), Layout::col_major()}) {
        auto storage = std::make_shared<TensorStorage>(owner, producer, 6);
        auto t = Tensor::from_storage(3, 2, storage, layout);
        ASSERT_TRUE(t);
        for (auto packer : {&pack_rhs, &pack_transposed_rhs}) {
            auto p = packer(*t, PackSpec{});
            ASSERT_TRUE(p);
            EXPECT_NE(p->values().data(), producer);
            EXPECT_EQ(p->values().size(), 6u);
        }
    }
    auto t = Tensor::from_storage(3, 2, std::make_shared<TensorStorage>(owner, producer, 6), Layout::col_major());
    // The source is already in packed order, so the copy keeps the sequence unchanged.
    EXPECT_EQ(packed_values(*pack_rhs(*t)), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(PackRhs, ReusingFormWritesOnlyASoleSpareOfTheSize) {
    const Tensor t = make(3, 2, {1, 2, 3, 4, 5, 6});
    const std::vector<float> want{1, 3, 5, 2, 4, 6};
    // The vector itself is not const, only the pointer to it, so a sole holder may legally write
    // to it. The zero fill makes an untouched spare recognisable.
    auto spare = [](std::size_t n) { return std::shared_ptr<const AlignedVec>(std::make_shared<AlignedVec>(AlignedVec::zeroed(n))); };
    {
        auto sole = spare(6);
        // The address is taken first because the pointer is empty after the move.
        const float* at = sole->data();
        // Moving keeps the holder count at one, which is what permits reuse.
        auto p = pack_rhs_reusing(t, PackSpec{1, 1, 1}, std::move(sole));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->values().data(), at);
        EXPECT_EQ(packed_values(*p), want);
        EXPECT_EQ(p->cols, 2u);
        EXPECT_EQ(p->inner, 3u);
    }
    {
        auto shared = spare(6);
        const auto other_holder = shared;
        // Passing by copy leaves other holders alive, so the packer must write elsewhere and they
        // must still read zeros.
        auto p = pack_rhs_reusing(t, PackSpec{1, 1, 1}, shared);
        ASSERT_TRUE(p);
        EXPECT_NE(p->values().data(), other_holder->data());
        EXPECT_EQ(std::vector<float>(other_holder->span().begin(), other_holder->span().end()), std::vector<float>(6, 0.0f));
        EXPECT_EQ(packed_values(*p), want);
    }
    {
        // This spare has a single holder too, but room for 4 values where 6 are needed, so its
        // size alone rules it out.
        auto small = spare(4);
        const float* at = small->data();
        auto p = pack_rhs_reusing(t, PackSpec{1, 1, 1}, std::move(small));
        ASSERT_TRUE(p);
        EXPECT_NE(p->values().data(), at);
        EXPECT_EQ(packed_values(*p), want);
    }
    {
        // A column-major tensor's packed form is its own buffer, as without a spare.
        const Tensor col = with_layout(3, 2, {1, 2, 3, 4, 5, 6}, Layout::col_major());
        auto p = pack_rhs_reusing(col, PackSpec{1, 1, 1}, spare(6));
        ASSERT_TRUE(p);
        EXPECT_EQ(reinterpret_cast<std::uint64_t>(p->values().data()), col.storage_token());
    }
}

TEST(PackRhs, LargeMatricesAreTransposedWhole) {
    // Sizes the pool splits into tasks, with partial pieces, blocks and tiles.
    for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{707, 707}, {333, 1025}, {4100, 33}}) {
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
        std::vector<float> raw(rows * cols);
        // Each value is its own index, so a misplaced element is visible. The largest count, 707 *
        // 707 = 499849, is below 2^24, so every index is exact as a float.
        for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<float>(i);
        const Tensor t = make(rows, cols, raw);
        std::vector<float> want(raw.size());
        // Reference result from the definition: in the 4100 x 33 case element (1, 2) moves from
        // index 35 to 2 * 4100 + 1 = 8201.
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j) want[j * rows + i] = raw[i * cols + j];
        auto fresh = pack_rhs(t, PackSpec{1, 1, 1});
        ASSERT_TRUE(fresh);
        EXPECT_EQ(packed_values(*fresh), want);
        auto reused = pack_rhs_reusing(
            t, PackSpec{1, 1, 1}, std::shared_ptr<const AlignedVec>(std::make_shared<AlignedVec>(AlignedVec::zeroed(raw.size()))));
        ASSERT_TRUE(reused);
        EXPECT_EQ(packed_values(*reused), want);
    }
}

TEST(PackRhs, EmptyTensorsPack) {
    // With no values to store, the packed shape must still tell 0 x 3 from 3 x 0.
    for (auto [r, c] : {std::pair<std::size_t, std::size_t>{0, 3}, {3, 0}}) {
        auto t = Tensor::zeros(r, c);
        ASSERT_TRUE(t);
        auto p = pack_rhs(*t);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->values().size(), 0u);
        EXPECT_EQ(p->inner, r);
        EXPECT_EQ(p->cols, c);
    }
}

}  // namespace
}  // namespace qn::tensor
