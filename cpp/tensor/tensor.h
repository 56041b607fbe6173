// The Tensor value: a two-dimensional f32 matrix with a layout tag and shared,
// reference-counted storage. Copies share storage; the first write through a
// copy makes its buffer private (copy-on-write), so tensors behave as values.
//
// Operations are free functions in per-area headers (elementwise.h, matmul.h,
// ...) and build their results with
//   Tensor::from_aligned(rows, cols, std::move(buffer), Layout::row_major()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tensor/error.h"

namespace qn::tensor {

enum class LayoutTag : uint32_t { RowMajor = 0, ColMajor = 1, Tiled = 2, Chimera = 3 };

// A tag and three parameters; a variant ignores the parameters it does not have
// (Tiled: tm, tn, tk; Chimera: stripes, tile).
struct Layout {
  LayoutTag tag = LayoutTag::RowMajor;
  uint32_t p0 = 0, p1 = 0, p2 = 0;

  static constexpr Layout row_major() { return {LayoutTag::RowMajor, 0, 0, 0}; }
  static constexpr Layout col_major() { return {LayoutTag::ColMajor, 0, 0, 0}; }
  static constexpr Layout tiled(uint32_t tm, uint32_t tn, uint32_t tk) { return {LayoutTag::Tiled, tm, tn, tk}; }
  static constexpr Layout chimera(uint32_t stripes, uint32_t tile) { return {LayoutTag::Chimera, stripes, tile, 0}; }

  bool is_row_major() const { return tag == LayoutTag::RowMajor; }
  friend bool operator==(const Layout& a, const Layout& b);
};

// "row_major", "col_major", "tiled" or "chimera".
const char* layout_name(const Layout& layout);

// 16-byte aligned growable f32 buffer (64-byte aligned from a capacity of
// 16384 values on). Capacity 0 allocates nothing and points at the address 16.
// Buffer-limit failures throw qn::Panic.
class AlignedVec {
 public:
  static constexpr size_t kAlign = 16;

  AlignedVec() = default;
  ~AlignedVec();
  AlignedVec(const AlignedVec& other);  // capacity = other.size()
  AlignedVec& operator=(const AlignedVec& other);
  AlignedVec(AlignedVec&& other) noexcept;
  AlignedVec& operator=(AlignedVec&& other) noexcept;

  // n uninitialised values (length n).
  static AlignedVec alloc(size_t n);
  // n zeros (length n).
  static AlignedVec zeroed(size_t n);
  // Empty buffer with room for n values.
  static AlignedVec with_capacity(size_t n);
  static AlignedVec from_span(std::span<const float> values);
  static AlignedVec from_vec(std::vector<float> values);

  void push(float value);
  void extend(std::span<const float> values);
  // Grows so that size() + additional values fit (at least doubling).
  void reserve(size_t additional);
  // Sets the length; new values are uninitialised (n <= capacity is required).
  void set_len(size_t n);

  float* data() { return ptr_; }
  const float* data() const { return ptr_; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return len_ == 0; }
  std::span<float> span() { return {ptr_, len_}; }
  std::span<const float> span() const { return {ptr_, len_}; }
  float& operator[](size_t i) { return ptr_[i]; }
  const float& operator[](size_t i) const { return ptr_[i]; }

 private:
  static float* dangling() { return reinterpret_cast<float*>(kAlign); }
  static float* allocate(size_t capacity);
  static void release(float* ptr, size_t capacity);
  void grow_to(size_t capacity);

  float* ptr_ = dangling();
  size_t len_ = 0;
  size_t cap_ = 0;
};

// Keeps a foreign (DLPack-imported) buffer alive; defined by the DLPack code.
struct DlpackOwner;

// Owned: a shared AlignedVec. Foreign: a producer's buffer kept alive by its
// DlpackOwner (copied into an owned buffer before the first write).
class TensorStorage {
 public:
  explicit TensorStorage(std::shared_ptr<AlignedVec> owned);
  TensorStorage(std::shared_ptr<DlpackOwner> owner, const float* data, size_t len);

  bool is_foreign() const { return static_cast<bool>(foreign_); }
  const float* data() const { return data_; }
  size_t size() const { return len_; }
  const std::shared_ptr<AlignedVec>& owned() const { return owned_; }
  const std::shared_ptr<DlpackOwner>& foreign_owner() const { return foreign_; }

 private:
  friend class Tensor;
  std::shared_ptr<AlignedVec> owned_;
  std::shared_ptr<DlpackOwner> foreign_;
  const float* data_;
  size_t len_;
};

// A new shared reference to a computed buffer.
std::shared_ptr<AlignedVec> share_storage(AlignedVec buffer);

class Tensor {
 public:
  // An empty 0 x 0 row-major tensor.
  Tensor();

  static Result<Tensor> from_aligned(size_t rows, size_t cols, AlignedVec buffer, Layout layout);
  static Result<Tensor> zeros(size_t rows, size_t cols);
  static Result<Tensor> from_vec(size_t rows, size_t cols, std::vector<float> values);
  static Result<Tensor> from_span(size_t rows, size_t cols, std::span<const float> values);
  // Wraps a storage handle (used by DLPack import); the storage must hold rows x cols values.
  static Result<Tensor> from_storage(size_t rows, size_t cols, std::shared_ptr<TensorStorage> storage,
                                     Layout layout);

  size_t rows() const { return rows_; }
  size_t cols() const { return cols_; }
  Shape shape() const { return {rows_, cols_}; }
  size_t size() const { return storage_->size(); }
  const Layout& layout() const { return layout_; }

  // Read-only view of the storage; never copies.
  std::span<const float> data() const { return {storage_->data(), storage_->size()}; }
  // Base address of the values: equal tokens mean a shared buffer.
  uint64_t storage_token() const { return reinterpret_cast<uint64_t>(storage_->data()); }
  // Identity of the storage handle, for aliasing checks between operands.
  const void* storage_id() const { return storage_.get(); }
  const std::shared_ptr<TensorStorage>& storage() const { return storage_; }

  // Writable values after copy-on-write; the layout tag is kept.
  std::span<float> make_data_mut();
  // Marks the tensor row-major (no value moves), then make_data_mut().
  std::span<float> data_mut();

 private:
  Tensor(Layout layout, std::shared_ptr<TensorStorage> storage, size_t rows, size_t cols)
      : layout_(layout), storage_(std::move(storage)), rows_(rows), cols_(cols) {}

  Layout layout_;
  std::shared_ptr<TensorStorage> storage_;
  size_t rows_ = 0;
  size_t cols_ = 0;
};

// rows x cols, or nullopt when the product overflows 64 bits.
bool checked_volume(size_t rows, size_t cols, size_t* out);

// Whether t's values lie in an owned buffer that no other tensor or storage
// holds: writing them changes no other tensor.
bool holds_sole_buffer(const Tensor& t);

}  // namespace qn::tensor
