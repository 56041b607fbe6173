// Objects that belong to the thread that created them: a call from another
// thread raises "<type name> is unsendable, but sent to another thread", as
// RuntimeError or as the exception class the area passes (the pure, plugin and
// nn classes pass the panic exception). Objects moved into a container raise
// ValueError "<class name> was moved into a container and can no longer be used".
#pragma once

#include <Python.h>

#include <memory>
#include <thread>
#include <utility>

namespace qn::py {

class ThreadBound {
 public:
  ThreadBound() : owner_(std::this_thread::get_id()) {}
  // `type_name` is the internal type path the message shows.
  void check(const char* type_name, PyObject* exception = PyExc_RuntimeError) const;
  bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }

 private:
  std::thread::id owner_;
};

// Reports, as an unraisable warning, that a thread-bound object's contents are
// left unfreed because its last reference went away on another thread: the
// text is "<type_path> is unsendable, but is being dropped on another thread".
// A pending exception is kept. Needs the interpreter lock.
void report_foreign_drop(const char* type_path);

// The contents of a thread-bound object. Read through get(), which checks the
// thread; dropped on the owner thread they are freed, dropped on any other
// thread they are leaked and report_foreign_drop tells so.
template <class T>
class ThreadOwned {
 public:
  template <class... A>
  explicit ThreadOwned(const char* type_path, A&&... a)
      : value_(std::make_unique<T>(std::forward<A>(a)...)), type_path_(type_path) {}
  ~ThreadOwned() {
    if (!owner_.on_owner_thread()) {
      (void)value_.release();
      report_foreign_drop(type_path_);
    }
  }
  ThreadOwned(const ThreadOwned&) = delete;
  ThreadOwned& operator=(const ThreadOwned&) = delete;

  T& get(PyObject* exception) const {
    owner_.check(type_path_, exception);
    return *value_;
  }
  const char* type_path() const { return type_path_; }

 private:
  std::unique_ptr<T> value_;
  const char* type_path_;
  ThreadBound owner_;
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
