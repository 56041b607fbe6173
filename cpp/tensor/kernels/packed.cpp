/*
 * Builds column-major right operands from tensors, sharing the tensor's buffer when its values
 * already lie in the needed order and transposing them into a buffer otherwise. Tiled and chimera
 * layouts are turned away with an error before their values are read. A caller repacking row-major
 * tensors of one size can hand back an earlier buffer, which is overwritten only when nobody else
 * holds it. Since packed forms share data by reference count, that sole-holder test is what keeps
 * existing copies unchanged.
 */
#include "tensor/kernels/packed.h"

namespace qn::tensor {
namespace {

AlignedVec transpose_copy(std::span<const float> in, std::size_t r, std::size_t c) {
    AlignedVec out = AlignedVec::alloc(r * c);
    transpose_into(in.data(), r, c, out.data());
    return out;
}

// The tensor's own buffer when it owns one, else a private copy.
std::shared_ptr<const AlignedVec> shared_buffer(const Tensor& tensor) {
    const auto& storage = tensor.storage();
    // Foreign memory is not kept alive by this storage's owned buffer, so its values are copied
    // and the packed form owns what it points to.
    if (!storage->is_foreign() && storage->owned()) return storage->owned();
    return std::make_shared<AlignedVec>(AlignedVec::from_span(tensor.data()));
}

Result<void> check_packable(const Tensor& tensor) {
    switch (tensor.layout().tag) {
        case LayoutTag::Tiled: return fail(TensorError::unsupported_layout("packing tiled tensors is not yet supported"));
        case LayoutTag::Chimera:
            return fail(TensorError::unsupported_layout("convert chimera tensors to row major before packing"));
        default: return {};
    }
}

}  // namespace

std::shared_ptr<const AlignedVec> owned_row_major_buffer(const Tensor& tensor) {
    const auto& storage = tensor.storage();
    // Size and start must both match: a tensor covering only part of its buffer would otherwise be
    // indexed as k * cols + c over values that are not its own.
    if (tensor.layout().tag != LayoutTag::RowMajor || !storage || storage->is_foreign() || !storage->owned() ||
        storage->owned()->size() != tensor.rows() * tensor.cols() || storage->owned()->data() != tensor.data().data())
        return nullptr;
    return storage->owned();
}

float* reusable_packed_buffer(const std::shared_ptr<const AlignedVec>& spare, std::size_t size) {
    // A count of 1 means the caller's own reference is the last. The size must match exactly; a
    // larger spare is refused too.
    if (!spare || spare.use_count() != 1 || spare->size() != size) return nullptr;
    // Packed buffers are made as mutable vectors and only handed out as
    // const; the sole holder may write into one again.
    return const_cast<float*>(spare->data());
}

PackedRhs column_major_packed(std::shared_ptr<const AlignedVec> data, std::size_t inner, std::size_t cols,
                              PackSpec spec, std::shared_ptr<const AlignedVec> row_major) {
    PackedRhs out;
    out.layout = PackedLayout::ColMajor;
    out.data = std::move(data);
    out.cols = cols;
    out.inner = inner;
    out.spec = spec;
    out.row_major = std::move(row_major);
    return out;
}

PackedRhs pack_row_major_rhs(const Tensor& tensor, PackSpec spec) {
    // For a 2 x 3 tensor, value (0, 1) moves from index 1 to index 1 * 2 + 0 = 2.
    return column_major_packed(std::make_shared<AlignedVec>(transpose_copy(tensor.data(), tensor.rows(), tensor.cols())),
                               tensor.rows(), tensor.cols(), spec, owned_row_major_buffer(tensor));
}

Result<PackedRhs> pack_rhs(const Tensor& tensor, PackSpec spec) {
    if (auto ok = check_packable(tensor); !ok) return fail(ok.error());
    if (tensor.layout().tag == LayoutTag::RowMajor) return pack_row_major_rhs(tensor, spec);
    PackedRhs out;
    out.layout = PackedLayout::ColMajor;
    // Only column-major reaches this point, already ordered as c * inner + k; row_major stays
    // null.
    out.data = shared_buffer(tensor);
    out.cols = tensor.cols();
    out.inner = tensor.rows();
    out.spec = spec;
    return out;
}

Result<PackedRhs> pack_rhs_reusing(const Tensor& tensor, PackSpec spec, std::shared_ptr<const AlignedVec> spare) {
    // `spare` is taken by value, so the caller must move its pointer in: a kept copy raises the
    // count to 2 and forces a fresh pack.
    float* dst = reusable_packed_buffer(spare, tensor.rows() * tensor.cols());
    if (!dst || tensor.layout().tag != LayoutTag::RowMajor) return pack_rhs(tensor, spec);
    // Written before `spare` is moved on; the move transfers ownership without relocating the
    // values, so dst stays inside the returned form.
    transpose_into(tensor.data().data(), tensor.rows(), tensor.cols(), dst);
    return column_major_packed(std::move(spare), tensor.rows(), tensor.cols(), spec, owned_row_major_buffer(tensor));
}

Result<PackedRhs> pack_transposed_rhs(const Tensor& tensor, PackSpec spec) {
    if (auto ok = check_packable(tensor); !ok) return fail(ok.error());
    PackedRhs out;
    out.layout = PackedLayout::ColMajor;
    if (tensor.layout().tag == LayoutTag::RowMajor) {
        // Row-major (i, j) at i * cols + j is already column-major for the transpose, with k = j
        // and c = i.
        out.data = shared_buffer(tensor);
    } else {
        // Column-major values of a rows x cols tensor, put in row-major order.
        out.data = std::make_shared<AlignedVec>(transpose_copy(tensor.data(), tensor.cols(), tensor.rows()));
    }
    out.cols = tensor.rows();
    out.inner = tensor.cols();
    out.spec = spec;
    return out;
}

}  // namespace qn::tensor
