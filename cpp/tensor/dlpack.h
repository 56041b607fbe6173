// DLPack exchange: the unversioned managed-tensor record (our own declaration
// of its x86-64 layout), import of a producer's record into a Tensor whose
// storage stays the producer's buffer, and export of a Tensor as a record that
// keeps the buffer alive until the consumer calls the record's deleter.
//
// Thread safety: owners and export contexts are released through atomic
// reference counts, so a producer's deleter may run on whichever thread drops
// the last reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tensor/tensor.h"

namespace qn::tensor {

inline constexpr int32_t kDlpackDeviceCpu = 1;
inline constexpr uint8_t kDlpackCodeFloat = 2;

struct DLDevice {
  int32_t device_type;
  int32_t device_id;
};

struct DLDataType {
  uint8_t code;
  uint8_t bits;
  uint16_t lanes;
};

struct DLTensor {
  void* data;
  DLDevice device;
  int32_t ndim;
  DLDataType dtype;
  int64_t* shape;
  int64_t* strides;  // in elements; null means compact row-major
  uint64_t byte_offset;
};

struct DLManagedTensor {
  DLTensor dl_tensor;
  void* manager_ctx;
  void (*deleter)(DLManagedTensor* self);
};

static_assert(sizeof(DLDevice) == 8);
static_assert(sizeof(DLDataType) == 4);
static_assert(offsetof(DLTensor, device) == 8);
static_assert(offsetof(DLTensor, ndim) == 16);
static_assert(offsetof(DLTensor, dtype) == 20);
static_assert(offsetof(DLTensor, shape) == 24);
static_assert(offsetof(DLTensor, strides) == 32);
static_assert(offsetof(DLTensor, byte_offset) == 40);
static_assert(offsetof(DLManagedTensor, manager_ctx) == 48);
static_assert(offsetof(DLManagedTensor, deleter) == 56);
static_assert(sizeof(DLManagedTensor) == 64);

// Owner of an imported record, shared by every Foreign storage over it. Its
// destructor hands the record back to the producer (calls the deleter once).
struct DlpackOwner {
  DlpackOwner(DLManagedTensor* record, const float* data, size_t len) noexcept
      : record(record), data(data), len(len) {}
  ~DlpackOwner();
  DlpackOwner(const DlpackOwner&) = delete;
  DlpackOwner& operator=(const DlpackOwner&) = delete;

  DLManagedTensor* record;
  const float* data;  // record data + byte_offset
  size_t len;         // rows x cols
};

// Imports a producer's record (may be null) and takes ownership of it: on
// success the record lives in the tensor's Foreign storage; on every failure
// after the null check its deleter has already been called. No values move.
Result<Tensor> from_dlpack(DLManagedTensor* record);

// Exports a row-major tensor as a new record over its buffer (no values move).
// The caller owns the record and must call its deleter exactly once.
Result<DLManagedTensor*> to_dlpack(const Tensor& tensor);

}  // namespace qn::tensor
