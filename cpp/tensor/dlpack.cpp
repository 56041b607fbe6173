#include "tensor/dlpack.h"

#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "util/flat_release.h"

namespace qn::tensor {

struct DlpackReleaseTag;

// A record exported from an imported tensor keeps that tensor's owner alive,
// so handing back the newest of n round trips hands back the one before it
// from inside its deleter: flattened, or long chains overflow the stack.
DlpackOwner::~DlpackOwner() {
  if (!record || !record->deleter) return;
  util::release_flat<DlpackReleaseTag, DLManagedTensor*>(record, [](DLManagedTensor* r) { r->deleter(r); });
}

namespace {

// Hands a rejected record back to its producer before the error is returned.
Result<Tensor> reject(DLManagedTensor* record, TensorError error) {
  if (record->deleter) record->deleter(record);
  return fail(std::move(error));
}

// Imports succeed only for a row-major contiguous layout; strides of a single
// row or a single column are free in the dimension of extent 1.
bool row_major_strides(const int64_t* strides, int64_t rows, int64_t cols) {
  if (strides[1] != 1) return false;
  return rows == 1 || strides[0] == cols || (cols == 1 && strides[0] == 1);
}

// Manager context of an exported record; the record lives inside it, so the
// deleter frees everything with one delete.
struct ExportContext {
  bool foreign = false;
  std::shared_ptr<AlignedVec> owned;
  std::shared_ptr<DlpackOwner> owner;
  int64_t shape[2] = {0, 0};
  int64_t strides[2] = {0, 1};
  DLManagedTensor record{};
};

void export_deleter(DLManagedTensor* record) {
  if (!record) return;
  delete static_cast<ExportContext*>(record->manager_ctx);
}

}  // namespace

Result<Tensor> from_dlpack(DLManagedTensor* record) {
  if (!record) return fail(TensorError::empty_input("dlpack tensor"));
  const DLTensor& t = record->dl_tensor;
  if (t.ndim != 2) return reject(record, TensorError::dlpack_error(fmt::format("expected 2 dimensions, got {}", t.ndim)));
  if (t.device.device_type != kDlpackDeviceCpu)
    return reject(record, TensorError::dlpack_error(fmt::format(
                              "unsupported device type {}; only CPU tensors are accepted", t.device.device_type)));
  if (t.dtype.code != kDlpackCodeFloat || t.dtype.bits != 32 || t.dtype.lanes != 1)
    return reject(record, TensorError::dlpack_error("only f32 tensors are supported"));
  if (!t.shape) return reject(record, TensorError::dlpack_error("dlpack tensor provided a null shape pointer"));
  if (reinterpret_cast<uintptr_t>(t.shape) % alignof(int64_t) != 0)
    return reject(record, TensorError::dlpack_error("dlpack tensor shape pointer is misaligned"));
  if (!record->deleter) return fail(TensorError::dlpack_error("dlpack tensor is missing a deleter"));

  const int64_t rows = t.shape[0], cols = t.shape[1];
  if (rows < 1 || cols < 1)
    return reject(record, TensorError::invalid_dimensions(rows < 1 ? 0 : uint64_t(rows), cols < 1 ? 0 : uint64_t(cols)));
  size_t volume;
  if (!checked_volume(size_t(rows), size_t(cols), &volume))
    return reject(record, TensorError::dlpack_error("tensor volume overflow"));
  if (t.byte_offset % sizeof(float) != 0)
    return reject(record, TensorError::dlpack_error(
                              fmt::format("byte offset {} is not aligned to f32 elements", t.byte_offset)));
  uintptr_t address;
  if (__builtin_add_overflow(reinterpret_cast<uintptr_t>(t.data), t.byte_offset, &address))
    return reject(record, TensorError::dlpack_error("byte offset causes pointer overflow"));
  // The values must fit the address range too: a record whose extent wraps
  // past the end could never have been allocated.
  uintptr_t bytes, end;
  if (__builtin_mul_overflow(volume, sizeof(float), &bytes))
    return reject(record, TensorError::dlpack_error("tensor volume overflow"));
  if (__builtin_add_overflow(address, bytes, &end))
    return reject(record, TensorError::dlpack_error("byte offset causes pointer overflow"));
  if (!t.data) return reject(record, TensorError::empty_input("dlpack tensor data"));
  if (t.strides) {
    if (reinterpret_cast<uintptr_t>(t.strides) % alignof(int64_t) != 0)
      return reject(record, TensorError::dlpack_error("dlpack tensor strides pointer is misaligned"));
    if (!row_major_strides(t.strides, rows, cols))
      return reject(record, TensorError::dlpack_error(
                                fmt::format("only contiguous row-major tensors are supported; received strides [{}, {}]",
                                            t.strides[0], t.strides[1])));
  }
  if (address % alignof(float) != 0)
    return reject(record, TensorError::dlpack_error("dlpack tensor data pointer is misaligned for f32 elements"));

  const auto* data = reinterpret_cast<const float*>(address);
  std::shared_ptr<DlpackOwner> owner;
  try {
    owner = std::make_shared<DlpackOwner>(record, data, volume);
  } catch (...) {
    // The owner never existed, so nothing else will hand the record back.
    record->deleter(record);
    throw;
  }
  // From here a failure releases the owner, which calls the deleter.
  return Tensor::from_storage(size_t(rows), size_t(cols), std::make_shared<TensorStorage>(std::move(owner), data, volume),
                              Layout::row_major());
}

Result<DLManagedTensor*> to_dlpack(const Tensor& tensor) {
  if (!tensor.layout().is_row_major()) return fail(TensorError::unsupported_layout("dlpack export"));
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  if (uint64_t(tensor.rows()) > kMax) return fail(TensorError::dlpack_error("tensor rows exceed i64 range"));
  if (uint64_t(tensor.cols()) > kMax) return fail(TensorError::dlpack_error("tensor cols exceed i64 range"));

  const TensorStorage& storage = *tensor.storage();
  auto ctx = std::make_unique<ExportContext>();
  ctx->foreign = storage.is_foreign();
  if (ctx->foreign) ctx->owner = storage.foreign_owner();
  else ctx->owned = storage.owned();
  ctx->shape[0] = int64_t(tensor.rows());
  ctx->shape[1] = int64_t(tensor.cols());
  ctx->strides[0] = int64_t(tensor.cols());
  ctx->strides[1] = 1;

  DLManagedTensor& r = ctx->record;
  r.dl_tensor.data = const_cast<float*>(storage.data());
  r.dl_tensor.device = {kDlpackDeviceCpu, 0};
  r.dl_tensor.ndim = 2;
  r.dl_tensor.dtype = {kDlpackCodeFloat, 32, 1};
  r.dl_tensor.shape = ctx->shape;
  r.dl_tensor.strides = ctx->strides;
  r.dl_tensor.byte_offset = 0;
  r.manager_ctx = ctx.get();
  r.deleter = &export_deleter;
  return &ctx.release()->record;
}

}  // namespace qn::tensor
