#include "tensor/kernels/packed.h"

#include "tensor/kernels/cpu_pool.h"

namespace qn::tensor {
namespace {

constexpr std::size_t kBlock = kPackBandRows;
// Values below which a transpose stays on the calling thread. The strided
// writes wait on memory, so more threads keep more of them in flight.
constexpr std::size_t kParallelValues = std::size_t{1} << 17;

// Values of an r x c matrix in one order, rewritten in the other order:
// out[j * r + i] = in[i * c + j]. Bands of kBlock input rows go to the pool;
// every value is copied once, so the split does not matter.
void transpose_into(std::span<const float> in, std::size_t r, std::size_t c, float* dst) {
    const float* src = in.data();
    for_each_chunk((r + kBlock - 1) / kBlock, kBlock * c, kParallelValues, [&](std::size_t b0, std::size_t b1) {
        transpose_rows_into(src, r, c, b0 * kBlock, std::min(r, b1 * kBlock), dst);
    });
}

AlignedVec transpose_copy(std::span<const float> in, std::size_t r, std::size_t c) {
    AlignedVec out = AlignedVec::alloc(r * c);
    transpose_into(in, r, c, out.data());
    return out;
}

// The tensor's own buffer when it owns one, else a private copy.
std::shared_ptr<const AlignedVec> shared_buffer(const Tensor& tensor) {
    const auto& storage = tensor.storage();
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

float* reusable_packed_buffer(const std::shared_ptr<const AlignedVec>& spare, std::size_t size) {
    if (!spare || spare.use_count() != 1 || spare->size() != size) return nullptr;
    // Packed buffers are made as mutable vectors and only handed out as
    // const; the sole holder may write into one again.
    return const_cast<float*>(spare->data());
}

PackedRhs column_major_packed(std::shared_ptr<const AlignedVec> data, std::size_t inner, std::size_t cols,
                              PackSpec spec) {
    PackedRhs out;
    out.layout = PackedLayout::ColMajor;
    out.data = std::move(data);
    out.cols = cols;
    out.inner = inner;
    out.spec = spec;
    return out;
}

PackedRhs pack_row_major_rhs(const Tensor& tensor, PackSpec spec) {
    return column_major_packed(std::make_shared<AlignedVec>(transpose_copy(tensor.data(), tensor.rows(), tensor.cols())),
                               tensor.rows(), tensor.cols(), spec);
}

Result<PackedRhs> pack_rhs(const Tensor& tensor, PackSpec spec) {
    if (auto ok = check_packable(tensor); !ok) return fail(ok.error());
    if (tensor.layout().tag == LayoutTag::RowMajor) return pack_row_major_rhs(tensor, spec);
    PackedRhs out;
    out.layout = PackedLayout::ColMajor;
    out.data = shared_buffer(tensor);
    out.cols = tensor.cols();
    out.inner = tensor.rows();
    out.spec = spec;
    return out;
}

Result<PackedRhs> pack_rhs_reusing(const Tensor& tensor, PackSpec spec, std::shared_ptr<const AlignedVec> spare) {
    float* dst = reusable_packed_buffer(spare, tensor.rows() * tensor.cols());
    if (!dst || tensor.layout().tag != LayoutTag::RowMajor) return pack_rhs(tensor, spec);
    transpose_into(tensor.data(), tensor.rows(), tensor.cols(), dst);
    return column_major_packed(std::move(spare), tensor.rows(), tensor.cols(), spec);
}

Result<PackedRhs> pack_transposed_rhs(const Tensor& tensor, PackSpec spec) {
    if (auto ok = check_packable(tensor); !ok) return fail(ok.error());
    PackedRhs out;
    out.layout = PackedLayout::ColMajor;
    if (tensor.layout().tag == LayoutTag::RowMajor) {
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
