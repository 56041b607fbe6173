// Packed right-hand operands: a matrix-product right operand stored column by
// column, built once and reused by the prepacked products.
//
// A PackedRhs is immutable; copies share the data. Packing a column-major
// tensor (or a row-major one for a transposed operand) shares the tensor's
// buffer; copy-on-write keeps a later write to the tensor away from it.
// Thread safety: plain value, freely shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tensor/error.h"
#include "tensor/kernels/transpose.h"
#include "tensor/tensor.h"

namespace qn::tensor {

// Order of the packed values. Packing always produces ColMajor; Tiled stands
// for row-by-row tiled packing, which no operation here produces.
enum class PackedLayout : std::uint32_t { ColMajor = 0, Tiled = 1 };

// Packing parameters (three tile sizes), stored as the caller gives it.
struct PackSpec {
    std::uint32_t tile_m = 1;
    std::uint32_t tile_n = 1;
    std::uint32_t tile_k = 1;
    bool operator==(const PackSpec&) const = default;
};

struct PackedRhs {
    PackedLayout layout = PackedLayout::ColMajor;
    std::shared_ptr<const AlignedVec> data;  // inner x cols values, (k, c) at c * inner + k
    std::size_t cols = 0;                    // columns of the operand (of the product's result)
    std::size_t inner = 0;                   // rows of the operand (the inner dimension)
    PackSpec spec;
    // The same values in row-major order ((k, c) at k * cols + c) when the
    // packer holds them at no cost (the row-major tensor it packed, or a
    // column-major copy kept beside a transposed pack); null otherwise. The
    // dense library's small-product tiles read them faster.
    std::shared_ptr<const AlignedVec> row_major;

    std::span<const float> values() const {
        return data ? data->span() : std::span<const float>();
    }
};

// The buffer of a row-major tensor that owns its values (a snapshot: the
// tensor copies it before a write while it is shared), or null.
std::shared_ptr<const AlignedVec> owned_row_major_buffer(const Tensor& tensor);

// The packed form of `tensor` (rows = inner). RowMajor: a column-major copy;
// ColMajor: the buffer shared (a foreign buffer copied); Tiled/Chimera:
// UnsupportedLayout.
Result<PackedRhs> pack_rhs(const Tensor& tensor, PackSpec spec = {});

// pack_rhs, written into `spare` when the tensor is row-major, nothing else
// holds `spare` and it has the tensor's size (a buffer of an earlier packed
// form); otherwise pack_rhs itself.
Result<PackedRhs> pack_rhs_reusing(const Tensor& tensor, PackSpec spec, std::shared_ptr<const AlignedVec> spare);

// The buffer of an earlier packed form, writable again when nothing else
// holds it and it has `size` values; null otherwise.
float* reusable_packed_buffer(const std::shared_ptr<const AlignedVec>& spare, std::size_t size);

// The column-major packed form over `data`, which holds inner x cols values
// ((k, c) at c * inner + k), with `row_major` as its row-major order (or
// none).
PackedRhs column_major_packed(std::shared_ptr<const AlignedVec> data, std::size_t inner, std::size_t cols,
                              PackSpec spec, std::shared_ptr<const AlignedVec> row_major = nullptr);

// The packed form of the transpose of `tensor` (inner = its cols, cols = its
// rows). RowMajor: the buffer shared (a foreign buffer copied); ColMajor: its
// values put in row-major order; Tiled/Chimera: UnsupportedLayout.
Result<PackedRhs> pack_transposed_rhs(const Tensor& tensor, PackSpec spec = {});

// Column-major copy of a RowMajor tensor.
PackedRhs pack_row_major_rhs(const Tensor& tensor, PackSpec spec = {});

}  // namespace qn::tensor
