// ZSpaceStreamFrameAggregator, bound to its creating thread (the panic
// exception names quenlith::vision::PyZSpaceStreamFrameAggregator).
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/kits/vision/objects.h"
#include "python/telemetry/atlas.h"

namespace qn::py {
namespace {

using vision::ZSpaceStreamFrame;
using vision::ZSpaceStreamFrameAggregator;

constexpr const char* kInit = "(*, max_depth=None)";
const ClassSpec kSpec{"ZSpaceStreamFrameAggregator", kVisionModule, kInit};

// State kept inside one Python instance. The flag sits beside the aggregator because
// with_aggregator takes its borrow on it for as long as a method body runs.
struct PyAggregator {
  explicit PyAggregator(ZSpaceStreamFrameAggregator a) : aggregator(kAggregatorTypePath, std::move(a)) {}
  ThreadOwned<ZSpaceStreamFrameAggregator> aggregator;
  BorrowFlag borrow;
};

// Moves the value out of a core result or raises its error in Python. The dereference below the
// check relies on throw_tensor_error not returning.
template <class T>
T unwrap_or_raise(tensor::Result<T>&& r) {
  if (!r) throw_tensor_error(r.error());
  return std::move(*r);
}
// Overload for core calls that yield no value, such as set_max_depth and extend; without it their
// failure would have no route to Python.
void unwrap_or_raise(tensor::Status&& r) {
  if (!r) throw_tensor_error(r.error());
}

// Common entry of the methods, length and repr: it resolves the instance, fetches the aggregator
// through its thread owner, takes the borrow, then runs the body. The borrow lasts until the
// body's result is built. Bodies that change the aggregator ask for Exclusive. Callers convert
// their arguments before entering, so Python code run by a conversion does not execute while the
// borrow is held.
template <bool Exclusive = false, class Body>
nb::object with_aggregator(nb::handle s, Body&& body) {
  PyAggregator& p = instance_or_throw<PyAggregator>(s, "ZSpaceStreamFrameAggregator");
  ZSpaceStreamFrameAggregator& a = p.aggregator.get(panic_exception_type());
  if constexpr (Exclusive) {
    ExclusiveBorrow borrow(p.borrow);
    return body(a);
  } else {
    SharedBorrow borrow(p.borrow);
    return body(a);
  }
}

// Leaves the depth as nullopt when the argument is not present, and the core's make and
// set_max_depth receive that as is.
std::optional<std::size_t> depth_arg(const Args& a, std::size_t i) {
  if (!a.present(i)) return std::nullopt;
  return to_usize(a[i], "max_depth");
}

nb::object init(nb::handle self, Args& a) {
  const std::optional<std::size_t> depth = depth_arg(a, 0);
  // The core object is made before anything is constructed in self, so a rejected depth raises
  // without leaving a half-built instance.
  construct_in_place<PyAggregator>(self, unwrap_or_raise(ZSpaceStreamFrameAggregator::make(depth)));
  return nb::none();
}

nb::object wrap(ZSpaceStreamFrameAggregator a) {
  // Called for its effect only: the class has to exist before an instance of it can be made, and a
  // core object may be wrapped before Python code has asked for the class.
  aggregator_class();
  return make_instance<PyAggregator>(std::move(a));
}

Py_ssize_t length(PyObject* self) {
  // slot_call deals in object pointers, so the count travels as a Python int and is turned back
  // into a Py_ssize_t below.
  PyObject* n = slot_call([&]() -> PyObject* {
    return with_aggregator(self, [](const ZSpaceStreamFrameAggregator& a) { return uint_object(a.len()); })
        .release()
        .ptr();
  });
  // Null means an exception is already set, and -1 is how a length slot reports that. A count too
  // large for Py_ssize_t also ends as -1, with the OverflowError set by PyLong_AsSsize_t.
  if (!n) return -1;
  const Py_ssize_t out = PyLong_AsSsize_t(n);
  Py_DECREF(n);
  return out;
}

PyObject* repr(PyObject* self) {
  return slot_call([&]() -> PyObject* {
    return with_aggregator(self, [](const ZSpaceStreamFrameAggregator& a) -> nb::object {
             // Optional values are spelled Some(...) or None. With 3 frames, a depth of 8 and a 4
             // by 5 slice the text is ZSpaceStreamFrameAggregator(len=3, max_depth=Some(8),
             // slice_shape=Some((4, 5))).
             std::string text = "ZSpaceStreamFrameAggregator(len=" + std::to_string(a.len()) + ", max_depth=";
             text += a.max_depth() ? "Some(" + std::to_string(*a.max_depth()) + ")" : "None";
             text += ", slice_shape=";
             const auto shape = a.slice_shape();
             text += shape ? "Some((" + std::to_string(shape->first) + ", " + std::to_string(shape->second) + "))"
                           : "None";
             text += ")";
             return nb::str(text.c_str());
           })
        .release()
        .ptr();
  });
}

void init_class(nb::handle cls) {
  static_method<[](nb::handle, Args& a) -> nb::object {
    const std::size_t depth = to_usize(a[0], "max_depth");
    return wrap(unwrap_or_raise(ZSpaceStreamFrameAggregator::make(depth)));
  }>(cls, "with_max_depth", "(max_depth)");
  property<[](nb::handle s, Args&) -> nb::object {
    return with_aggregator(s, [](const ZSpaceStreamFrameAggregator& a) {
      return a.max_depth() ? uint_object(*a.max_depth()) : nb::none();
    });
  }>(cls, "max_depth");
  method<[](nb::handle s, Args& a) -> nb::object {
    const std::optional<std::size_t> depth = depth_arg(a, 0);
    return with_aggregator<true>(s, [&](ZSpaceStreamFrameAggregator& agg) {
      unwrap_or_raise(agg.set_max_depth(depth));
      return nb::none();
    });
  }>(cls, "set_max_depth", "($self, max_depth=None)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_aggregator(s, [](const ZSpaceStreamFrameAggregator& a) { return uint_object(a.len()); });
  }>(cls, "len", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_aggregator(s, [](const ZSpaceStreamFrameAggregator& a) { return nb::bool_(a.is_empty()); });
  }>(cls, "is_empty", "($self)");
  property<[](nb::handle s, Args&) -> nb::object {
    return with_aggregator(s, [](const ZSpaceStreamFrameAggregator& a) -> nb::object {
      const auto shape = a.slice_shape();
      if (!shape) return nb::none();
      return nb::make_tuple(uint_object(shape->first), uint_object(shape->second));
    });
  }>(cls, "slice_shape");
  method<[](nb::handle s, Args& a) -> nb::object {
    // The frame becomes a local value before the exclusive borrow starts, and is then moved into
    // the aggregator.
    ZSpaceStreamFrame frame = stream_frame_arg(a[0], "frame");
    return with_aggregator<true>(s, [&](ZSpaceStreamFrameAggregator& agg) {
      unwrap_or_raise(agg.extend(std::move(frame)));
      return nb::none();
    });
  }>(cls, "extend", "($self, frame)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_aggregator<true>(s, [](ZSpaceStreamFrameAggregator& agg) {
      agg.clear();
      return nb::none();
    });
  }>(cls, "clear", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const std::size_t keep = to_usize(a[0], "keep");
    return with_aggregator<true>(s, [&](ZSpaceStreamFrameAggregator& agg) {
      agg.prune_oldest(keep);
      return nb::none();
    });
  }>(cls, "prune_oldest", "($self, keep)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_aggregator(s, [](const ZSpaceStreamFrameAggregator& a) -> nb::object {
      // Reads through a const reference, so the aggregator keeps its contents; drain_frame is the
      // variant that gives them up.
      auto frame = a.as_frame();
      return frame ? wrap_stream_frame(std::move(*frame)) : nb::none();
    });
  }>(cls, "as_frame", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_aggregator<true>(s, [](ZSpaceStreamFrameAggregator& agg) -> nb::object {
      // The old state is moved out and agg gets a fresh aggregator with the same depth limit, so
      // it stays usable after the drain. The limit is read from state before into_frame consumes
      // it.
      ZSpaceStreamFrameAggregator state = std::move(agg);
      agg = unwrap_or_raise(ZSpaceStreamFrameAggregator::make(state.max_depth()));
      auto frame = std::move(state).into_frame();
      return frame ? wrap_stream_frame(std::move(*frame)) : nb::none();
    });
  }>(cls, "drain_frame", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_aggregator(s, [](const ZSpaceStreamFrameAggregator& a) -> nb::object {
      auto frame = a.as_frame();
      if (!frame) return nb::none();
      return wrap_streamed_volume(unwrap_or_raise(frame->to_streamed_volume()));
    });
  }>(cls, "to_streamed_volume", "($self)");
  property<[](nb::handle s, Args&) -> nb::object {
    return with_aggregator(s, [](const ZSpaceStreamFrameAggregator& a) -> nb::object {
      // Emptiness is tested first, so an empty aggregator reports None whatever atlas_frame()
      // holds. chrono_snapshot follows the same rule.
      if (a.is_empty() || !a.atlas_frame()) return nb::none();
      return wrap_atlas_frame(*a.atlas_frame());
    });
  }>(cls, "atlas_frame");
  property<[](nb::handle s, Args&) -> nb::object {
    return with_aggregator(s, [](const ZSpaceStreamFrameAggregator& a) -> nb::object {
      if (a.is_empty() || !a.chrono_snapshot()) return nb::none();
      return wrap_chrono_snapshot(*a.chrono_snapshot());
    });
  }>(cls, "chrono_snapshot");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_aggregator(s, [](const ZSpaceStreamFrameAggregator& a) -> nb::object {
      // Two outcomes are kept apart: a failed report raises, while a successful call without a
      // report gives None.
      auto report = unwrap_or_raise(a.telemetry_report());
      return report ? telemetry_dict(*report) : nb::none();
    });
  }>(cls, "telemetry_report", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_aggregator(s, [](const ZSpaceStreamFrameAggregator& a) -> nb::object {
      auto frame = a.as_frame();
      if (!frame) return nb::none();
      return profile_dict(unwrap_or_raise(frame->profile()));
    });
  }>(cls, "profile", "($self)");
}

}  // namespace

nb::handle aggregator_class() {
  init_slot<init>(kInit);
  // The length slot serves len(x) beside the explicit len method, and the zero entry ends the
  // table as CPython requires.
  static const PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<init>)},
                                      {Py_mp_length, reinterpret_cast<void*>(&length)},
                                      {Py_tp_repr, reinterpret_cast<void*>(&repr)},
                                      {0, nullptr}};
  return class_once<PyAggregator>(kSpec, init_class, slots, true);
}

}  // namespace qn::py
