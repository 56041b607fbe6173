/*
 * Raises the Python errors for a refused borrow, a call from the wrong thread and use of a moved
 * object; a drop on the wrong thread is only reported.
 */
#include "python/frame/borrow.h"

#include "python/frame/errors.h"
#include "python/frame/thread_bound.h"

namespace qn::py {

// A constructor that throws never runs its destructor, so a refused borrow releases nothing.
SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(&flag) {
  if (!flag.try_shared()) {
    flag_ = nullptr;
    throw_runtime_error("Already mutably borrowed");
  }
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(&flag) {
  if (!flag.try_exclusive()) {
    flag_ = nullptr;
    throw_runtime_error("Already borrowed");
  }
}

void ThreadBound::check(const char* type_name, PyObject* exception) const {
  if (std::this_thread::get_id() != owner_)
    throw_error(exception, std::string(type_name) + " is unsendable, but sent to another thread");
}

// The pending exception is set aside and put back, because PyErr_WriteUnraisable consumes the
// current one.
void report_foreign_drop(const char* type_path) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  const std::string text = std::string(type_path) + " is unsendable, but is being dropped on another thread";
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, tb);
}

void MoveGuard::check(const char* class_name) const {
  if (moved_) throw_value_error(std::string(class_name) + " was moved into a container and can no longer be used");
}

}  // namespace qn::py
