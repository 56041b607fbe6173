// Objects that belong to the thread that created them: a call from another
// thread raises RuntimeError "<type name> is unsendable, but sent to another thread".
// Objects moved into a container raise ValueError
// "<class name> was moved into a container and can no longer be used".
#pragma once

#include <thread>

namespace qn::py {

class ThreadBound {
 public:
  ThreadBound() : owner_(std::this_thread::get_id()) {}
  // `type_name` is the full Rust-style type name the message shows.
  void check(const char* type_name) const;

 private:
  std::thread::id owner_;
};

class MoveGuard {
 public:
  bool moved() const { return moved_; }
  void mark_moved() { moved_ = true; }
  void check(const char* class_name) const;

 private:
  bool moved_ = false;
};

}  // namespace qn::py
