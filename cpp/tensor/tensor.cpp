#include "tensor/tensor.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include <fmt/format.h>

#include "util/fork_safe_mutex.h"
#include "util/panic.h"

namespace qn::tensor {

bool operator==(const Layout& a, const Layout& b) {
  if (a.tag != b.tag) return false;
  switch (a.tag) {
    case LayoutTag::Tiled: return a.p0 == b.p0 && a.p1 == b.p1 && a.p2 == b.p2;
    case LayoutTag::Chimera: return a.p0 == b.p0 && a.p1 == b.p1;
    default: return true;
  }
}

const char* layout_name(const Layout& layout) {
  switch (layout.tag) {
    case LayoutTag::RowMajor: return "row_major";
    case LayoutTag::ColMajor: return "col_major";
    case LayoutTag::Tiled: return "tiled";
    case LayoutTag::Chimera: return "chimera";
  }
  return "row_major";
}

// ---- AlignedVec ----------------------------------------------------------

namespace {
constexpr uint64_t kMaxCapacity = (uint64_t{1} << 62) - 1;
constexpr uint64_t kMaxBytes = (uint64_t{1} << 63) - 16;

void check_layout(size_t capacity) {
  if (capacity > kMaxCapacity) panic(fmt::format("AlignedVec allocation overflow (capacity={})", capacity));
  if (uint64_t(capacity) * 4 > kMaxBytes)
    panic(fmt::format("AlignedVec invalid layout (size={}, align={})", uint64_t(capacity) * 4, 16));
}
}  // namespace

namespace {
// Buffers of 64 KB or more start on a cache line: a 64-byte vector access
// that crosses two lines costs about twice one that does not, and the
// element-wise passes over large tensors are bound by that traffic. Smaller
// ones keep the allocator's 16-byte path, which is about 85 ns cheaper per
// buffer than an aligned one (more than the lines save below some 12 KB).
constexpr size_t kLineBytes = 64;
constexpr size_t kLineAlignedFrom = 16384;

// Buffers of 32 MB or more start on a 2 MB boundary and ask the kernel for
// transparent huge pages. The allocator maps every buffer that large afresh
// and unmaps it when freed, so each costs a page fault per 4 KB page on its
// first write (about 16,000 for a 4096 x 4096 result), against one per 2 MB
// with huge pages. Smaller ones come from the allocator's heap, whose pages
// are reused without faults once a buffer of the size has been freed; there
// huge pages only make the rare fault clear 2 MB (from 4 MB on they made the
// 64 x 1024 x 1024 weight gradient, a fresh 4 MB per call, 15 % slower).
constexpr size_t kHugePageBytes = size_t{2} << 20;
constexpr size_t kHugeFrom = (size_t{32} << 20) / sizeof(float);

std::align_val_t alignment_for(size_t capacity) {
  if (capacity >= kHugeFrom) return std::align_val_t{kHugePageBytes};
  return std::align_val_t{capacity >= kLineAlignedFrom ? kLineBytes : AlignedVec::kAlign};
}

// Whether the kernel gives huge pages to a range that asks for them: its
// setting reads "[always]" or "[madvise]" (where "always" needs no asking,
// asking costs nothing either). Read once.
bool huge_pages_on_request() {
  static const bool on = [] {
    std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    if (!f) return false;
    char text[128] = {};
    const size_t n = std::fread(text, 1, sizeof(text) - 1, f);
    std::fclose(f);
    const std::string_view setting(text, n);
    return setting.find("[always]") != std::string_view::npos || setting.find("[madvise]") != std::string_view::npos;
  }();
  return on;
}

// Asks for huge pages on the whole 2 MB pages of a buffer that starts on a
// 2 MB boundary. Only a hint: a refusal leaves ordinary pages.
void advise_huge_pages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  const size_t whole = bytes / kHugePageBytes * kHugePageBytes;
  if (whole != 0 && huge_pages_on_request()) (void)madvise(p, whole, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

// Freed buffers of kHugeFrom values or more, kept for the next allocation of
// the same capacity (a loop calling one operation makes one such result per
// call). A fresh one costs a page fault and the clearing of each 2 MB page on
// its first write: on the 4096 x 4096 add (64 MB out) 7.6 ms against 5.3 ms
// into a kept buffer. At most kKeptBuffers buffers and kKeptBytes are kept;
// the oldest goes first. The kept buffers stay mapped until the process ends.
class HugeBuffers {
 public:
  static constexpr size_t kKeptBuffers = 4;
  static constexpr size_t kKeptBytes = size_t{256} << 20;

  // A kept buffer of exactly `capacity` values, or null.
  float* take(size_t capacity) {
    std::lock_guard lock(mutex_);
    for (size_t i = count_; i-- > 0;) {
      if (kept_[i].capacity != capacity) continue;
      float* p = kept_[i].ptr;
      bytes_ -= capacity * sizeof(float);
      for (size_t k = i + 1; k < count_; ++k) kept_[k - 1] = kept_[k];
      --count_;
      return p;
    }
    return nullptr;
  }

  // Keeps ptr (false: too large to keep, the caller frees it), first freeing
  // the oldest kept buffers as the limits require.
  bool keep(float* ptr, size_t capacity) {
    const size_t bytes = capacity * sizeof(float);
    if (bytes > kKeptBytes) return false;
    Kept evicted[kKeptBuffers];
    size_t n_evicted = 0;
    {
      std::lock_guard lock(mutex_);
      while (count_ == kKeptBuffers || bytes_ + bytes > kKeptBytes) {
        evicted[n_evicted++] = kept_[0];
        bytes_ -= kept_[0].capacity * sizeof(float);
        for (size_t k = 1; k < count_; ++k) kept_[k - 1] = kept_[k];
        --count_;
      }
      kept_[count_++] = Kept{ptr, capacity};
      bytes_ += bytes;
    }
    for (size_t i = 0; i < n_evicted; ++i)
      ::operator delete(evicted[i].ptr, std::align_val_t{kHugePageBytes});
    return true;
  }

 private:
  struct Kept {
    float* ptr = nullptr;
    size_t capacity = 0;
  };
  // Held across a fork: a child forked while another thread took or gave
  // back a buffer can allocate.
  util::ForkSafeMutex mutex_;
  Kept kept_[kKeptBuffers];
  size_t count_ = 0;
  size_t bytes_ = 0;
};

// Never destroyed: buffers of tensors with static storage may be released
// after it would be.
HugeBuffers& huge_buffers() {
  static HugeBuffers* buffers = new HugeBuffers;
  return *buffers;
}
[[maybe_unused]] const bool kHugeBuffersAtLoad = (huge_buffers(), true);  // see util::ForkSafeMutex
}  // namespace

float* AlignedVec::allocate(size_t capacity) {
  if (capacity == 0) return dangling();
  check_layout(capacity);
  if (capacity >= kHugeFrom) {
    if (float* kept = huge_buffers().take(capacity)) return kept;
  }
  void* p = ::operator new(capacity * sizeof(float), alignment_for(capacity));
  if (capacity >= kHugeFrom) advise_huge_pages(p, capacity * sizeof(float));
  return static_cast<float*>(p);
}

void AlignedVec::release(float* ptr, size_t capacity) {
  if (capacity == 0) return;
  check_layout(capacity);
  if (capacity >= kHugeFrom && huge_buffers().keep(ptr, capacity)) return;
  ::operator delete(ptr, alignment_for(capacity));
}

AlignedVec::~AlignedVec() { release(ptr_, cap_); }

AlignedVec::AlignedVec(const AlignedVec& other) : ptr_(allocate(other.len_)), len_(other.len_), cap_(other.len_) {
  if (len_) std::memcpy(ptr_, other.ptr_, len_ * sizeof(float));
}

AlignedVec& AlignedVec::operator=(const AlignedVec& other) {
  if (this != &other) {
    AlignedVec copy(other);
    *this = std::move(copy);
  }
  return *this;
}

AlignedVec::AlignedVec(AlignedVec&& other) noexcept : ptr_(other.ptr_), len_(other.len_), cap_(other.cap_) {
  other.ptr_ = dangling();
  other.len_ = other.cap_ = 0;
}

AlignedVec& AlignedVec::operator=(AlignedVec&& other) noexcept {
  if (this != &other) {
    release(ptr_, cap_);
    ptr_ = other.ptr_;
    len_ = other.len_;
    cap_ = other.cap_;
    other.ptr_ = dangling();
    other.len_ = other.cap_ = 0;
  }
  return *this;
}

AlignedVec AlignedVec::alloc(size_t n) {
  AlignedVec v;
  v.ptr_ = allocate(n);
  v.cap_ = n;
  v.len_ = n;
  return v;
}

AlignedVec AlignedVec::zeroed(size_t n) {
  AlignedVec v = alloc(n);
  if (n) std::memset(v.ptr_, 0, n * sizeof(float));
  return v;
}

AlignedVec AlignedVec::with_capacity(size_t n) {
  AlignedVec v;
  v.ptr_ = allocate(n);
  v.cap_ = n;
  return v;
}

AlignedVec AlignedVec::from_span(std::span<const float> values) {
  AlignedVec v = alloc(values.size());
  if (!values.empty()) std::memcpy(v.ptr_, values.data(), values.size() * sizeof(float));
  return v;
}

AlignedVec AlignedVec::from_vec(std::vector<float> values) {
  AlignedVec v = from_span(values);
  values.clear();
  values.shrink_to_fit();
  return v;
}

void AlignedVec::grow_to(size_t capacity) {
  float* fresh = allocate(capacity);
  if (len_) std::memcpy(fresh, ptr_, len_ * sizeof(float));
  release(ptr_, cap_);
  ptr_ = fresh;
  cap_ = capacity;
}

void AlignedVec::reserve(size_t additional) {
  size_t needed;
  if (__builtin_add_overflow(len_, additional, &needed))
    panic(fmt::format("AlignedVec capacity overflow (len={}, additional={})", len_, additional));
  if (needed <= cap_) return;
  size_t doubled = cap_ * 2;
  size_t capacity = (cap_ >= (size_t{1} << 63) || doubled < needed) ? needed : doubled;
  if (capacity == 0) capacity = 1;
  grow_to(capacity);
}

void AlignedVec::push(float value) {
  if (len_ == SIZE_MAX) panic(fmt::format("AlignedVec length overflow (len={}, additional=1)", len_));
  if (len_ == cap_) reserve(1);
  ptr_[len_++] = value;
}

void AlignedVec::extend(std::span<const float> values) {
  size_t needed;
  if (__builtin_add_overflow(len_, values.size(), &needed))
    panic(fmt::format("AlignedVec length overflow (len={}, additional={})", len_, values.size()));
  if (needed > cap_) reserve(values.size());
  if (!values.empty()) std::memcpy(ptr_ + len_, values.data(), values.size() * sizeof(float));
  len_ = needed;
}

void AlignedVec::set_len(size_t n) {
  if (n > cap_) panic(fmt::format("AlignedVec length {} exceeds capacity {}", n, cap_));
  len_ = n;
}

// ---- TensorStorage ---------------------------------------------------------

TensorStorage::TensorStorage(std::shared_ptr<AlignedVec> owned)
    : owned_(std::move(owned)), data_(owned_->data()), len_(owned_->size()) {}

TensorStorage::TensorStorage(std::shared_ptr<DlpackOwner> owner, const float* data, size_t len)
    : foreign_(std::move(owner)), data_(data), len_(len) {}

std::shared_ptr<AlignedVec> share_storage(AlignedVec buffer) {
  return std::make_shared<AlignedVec>(std::move(buffer));
}

// ---- Tensor ------------------------------------------------------------------

bool checked_volume(size_t rows, size_t cols, size_t* out) { return !__builtin_mul_overflow(rows, cols, out); }

bool holds_sole_buffer(const Tensor& t) {
  const auto& storage = t.storage();
  return storage && storage.use_count() == 1 && !storage->is_foreign() && storage->owned() &&
         storage->owned().use_count() == 1;
}

Tensor::Tensor() : storage_(std::make_shared<TensorStorage>(share_storage(AlignedVec{}))) {}

Result<Tensor> Tensor::from_aligned(size_t rows, size_t cols, AlignedVec buffer, Layout layout) {
  size_t volume;
  if (!checked_volume(rows, cols, &volume)) return fail(TensorError::invalid_dimensions(rows, cols));
  if (volume != buffer.size()) return fail(TensorError::data_length(volume, buffer.size()));
  return Tensor(layout, std::make_shared<TensorStorage>(share_storage(std::move(buffer))), rows, cols);
}

Result<Tensor> Tensor::zeros(size_t rows, size_t cols) {
  size_t volume;
  if (!checked_volume(rows, cols, &volume)) return fail(TensorError::invalid_dimensions(rows, cols));
  return from_aligned(rows, cols, AlignedVec::zeroed(volume), Layout::row_major());
}

Result<Tensor> Tensor::from_vec(size_t rows, size_t cols, std::vector<float> values) {
  size_t volume;
  if (!checked_volume(rows, cols, &volume)) return fail(TensorError::invalid_dimensions(rows, cols));
  if (volume != values.size()) return fail(TensorError::data_length(volume, values.size()));
  return from_aligned(rows, cols, AlignedVec::from_vec(std::move(values)), Layout::row_major());
}

Result<Tensor> Tensor::from_span(size_t rows, size_t cols, std::span<const float> values) {
  size_t volume;
  if (!checked_volume(rows, cols, &volume)) return fail(TensorError::invalid_dimensions(rows, cols));
  if (volume != values.size()) return fail(TensorError::data_length(volume, values.size()));
  return from_aligned(rows, cols, AlignedVec::from_span(values), Layout::row_major());
}

Result<Tensor> Tensor::from_storage(size_t rows, size_t cols, std::shared_ptr<TensorStorage> storage,
                                    Layout layout) {
  size_t volume;
  if (!checked_volume(rows, cols, &volume)) return fail(TensorError::invalid_dimensions(rows, cols));
  if (volume != storage->size()) return fail(TensorError::data_length(volume, storage->size()));
  return Tensor(layout, std::move(storage), rows, cols);
}

std::span<float> Tensor::make_data_mut() {
  // 1. A storage handle shared with another tensor: take a handle of our own
  //    over the same buffer.
  if (storage_.use_count() > 1) {
    auto& s = *storage_;
    storage_ = s.is_foreign() ? std::make_shared<TensorStorage>(s.foreign_, s.data_, s.len_)
                              : std::make_shared<TensorStorage>(s.owned_);
  }
  auto& s = *storage_;
  // 2. A foreign buffer is never written: copy it into an owned one first.
  if (s.is_foreign()) {
    s.owned_ = share_storage(AlignedVec::from_span({s.data_, s.len_}));
    s.foreign_.reset();
  } else if (s.owned_.use_count() > 1) {
    // 3. An owned buffer shared with another storage: copy it.
    s.owned_ = share_storage(AlignedVec(*s.owned_));
  }
  s.data_ = s.owned_->data();
  s.len_ = s.owned_->size();
  return {s.owned_->data(), s.owned_->size()};
}

std::span<float> Tensor::data_mut() {
  layout_ = Layout::row_major();
  return make_data_mut();
}

}  // namespace qn::tensor
