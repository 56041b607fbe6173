// Releases of owners that may own the next owner in a long chain.
#pragma once

#include <new>

namespace qn::util {

// Runs `release(item)`. A release asked for on this thread while another
// one of the same kind runs (releasing an owner drops the last reference to
// the owner before it, and so on down a chain) is queued and run by the
// outermost release after its own, one after another, so a chain of any
// length takes a constant depth of stack. Each (Tag, T) pair has its own
// queue, kept in plain thread-locals (no destructor), so releases during
// thread exit still find it. When no memory is left to queue an item it is
// released in place.
template <class Tag, class T>
void release_flat(T item, void (*release)(T)) {
  struct Queued {
    T item;
    Queued* next;
  };
  thread_local bool releasing = false;
  thread_local Queued* queued = nullptr;
  if (releasing) {
    if (auto* q = new (std::nothrow) Queued{item, queued}) {
      queued = q;
      return;
    }
    release(item);
    return;
  }
  releasing = true;
  release(item);
  while (Queued* q = queued) {
    queued = q->next;
    T next = q->item;
    delete q;
    release(next);
  }
  releasing = false;
}

}  // namespace qn::util
