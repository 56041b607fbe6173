// Borrow state of a Python object shared between threads that release the
// interpreter lock: calls that read hold a shared borrow, calls that write in
// place or fill a destination hold the exclusive borrow. Conflicts fail at once
// with RuntimeError "Already borrowed" / "Already mutably borrowed".
#pragma once

#include <atomic>
#include <cstdint>

namespace qn::py {

class BorrowFlag {
 public:
  // Returns false when the exclusive borrow is held.
  bool try_shared() {
    int64_t v = state_.load(std::memory_order_relaxed);
    while (v >= 0) {
      if (state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
  // Returns false when any borrow is held.
  bool try_exclusive() {
    int64_t expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<int64_t> state_{0};  // > 0 shared count, -1 exclusive
};

// Raise RuntimeError when the borrow cannot be had.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag);
  ~SharedBorrow() {
    if (flag_) flag_->release_shared();
  }
  SharedBorrow(SharedBorrow&& o) noexcept : flag_(o.flag_) { o.flag_ = nullptr; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag* flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag);
  ~ExclusiveBorrow() {
    if (flag_) flag_->release_exclusive();
  }
  ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : flag_(o.flag_) { o.flag_ = nullptr; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag* flag_;
};

}  // namespace qn::py
