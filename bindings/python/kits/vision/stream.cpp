// StreamedVolume and ZSpaceStreamFrame, both bound to their creating thread
// (the panic exception names quenlith::vision::PyStreamedVolume and
// quenlith::vision::PyZSpaceStreamFrame), and the profile, telemetry and
// atlas dictionaries every vision class reports.
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/kits/vision/convert.h"
#include "python/kits/vision/objects.h"
#include "python/telemetry/atlas.h"
#include "python/tensor/object.h"

namespace qn::py {
namespace {

using vision::StreamedVolume;
using vision::ZSpaceStreamFrame;

// Exposes stacks of matrix slices to Python as frames and as volumes, each with an optional atlas
// frame and chrono snapshot. Access to a held record goes through a thread check first and a
// borrow second, mostly by way of the with helpers, and results that report failure are turned
// into Python exceptions by unwrap_or_raise. Frames are built from Python tensors and converted
// into volumes, and a volume can take in further frames. The dict builders at the end give the
// Python form of profiles, telemetry reports and atlas frames, and to_dict of both classes
// combines them.
constexpr const char* kFrameInit = "(slices, *, atlas_frame=None, chrono_snapshot=None)";
const ClassSpec kVolumeSpec{"StreamedVolume", kVisionModule, nullptr};
const ClassSpec kFrameSpec{"ZSpaceStreamFrame", kVisionModule, kFrameInit};

nb::object f(float v) { return nb::float_(static_cast<double>(v)); }

// Takes the result as an rvalue because the value is moved out of it. It relies on
// throw_tensor_error not returning, since the value is read right after.
template <class T>
T unwrap_or_raise(tensor::Result<T>&& r) {
  if (!r) throw_tensor_error(r.error());
  return std::move(*r);
}

PyStreamedVolume& volume_object(nb::handle s) { return instance_or_throw<PyStreamedVolume>(s, "StreamedVolume"); }
PyZSpaceStreamFrame& frame_object(nb::handle s) {
  return instance_or_throw<PyZSpaceStreamFrame>(s, "ZSpaceStreamFrame");
}

// Runs body on the record under a shared or exclusive borrow, after the
// thread check.
template <bool Exclusive, class Py, class Body>
nb::object with(Py& p, auto& owned, Body&& body) {
  // Comes before the borrow, so a call from another thread fails without touching the borrow flag.
  auto& value = owned.get(panic_exception_type());
  if constexpr (Exclusive) {
    ExclusiveBorrow borrow(p.borrow);
    // The borrow is still held while body builds its Python result, and is released on return or
    // when body throws.
    return body(value);
  } else {
    SharedBorrow borrow(p.borrow);
    return body(value);
  }
}
// Shared access is the default; a body that changes the record must ask for Exclusive, as the two
// frame setters do through with_frame.
template <bool Exclusive = false, class Body>
nb::object with_volume(nb::handle s, Body&& body) {
  PyStreamedVolume& p = volume_object(s);
  return with<Exclusive>(p, p.volume, body);
}
template <bool Exclusive = false, class Body>
nb::object with_frame(nb::handle s, Body&& body) {
  PyZSpaceStreamFrame& p = frame_object(s);
  return with<Exclusive>(p, p.frame, body);
}

// Gives a full atlas object for the property getters, whereas to_dict uses the shorter
// atlas_summary_dict. An absent atlas becomes None.
nb::object optional_atlas(const std::optional<telemetry::AtlasFrame>& atlas) {
  return atlas ? wrap_atlas_frame(*atlas) : nb::none();
}
nb::object optional_chrono(const std::optional<vision::ChronoSnapshot>& s) {
  return s ? wrap_chrono_snapshot(*s) : nb::none();
}

// The reference points into the Python argument, so it holds only while that argument lives;
// callers copy the frame before their call ends.
const telemetry::AtlasFrame& atlas_arg(nb::handle value, const char* name) {
  const telemetry::AtlasFrame* atlas = as_atlas_frame(value);
  if (!atlas) throw_argument_error(name, conversion_text(value, "AtlasFrame"));
  return *atlas;
}
// Follows the same lifetime rule as atlas_arg. No thread check or borrow is needed, because chrono
// snapshot objects carry neither.
const vision::ChronoSnapshot& chrono_arg(nb::handle value, const char* name) {
  const PyChronoSnapshot* p = instance_of<PyChronoSnapshot>(value);
  if (!p) throw_argument_error(name, conversion_text(value, "ChronoSnapshot"));
  return p->snapshot;
}

nb::object slice_list(const std::vector<tensor::Tensor>& slices) {
  nb::list out = new_list();
  for (const tensor::Tensor& t : slices) out.append(wrap_tensor(t));
  return out;
}

// StreamedVolume.

nb::object volume_dict(const StreamedVolume& v) {
  nb::dict d = new_dict();
  d["depth"] = uint_object(v.volume.depth);
  d["slice_shape"] = nb::make_tuple(uint_object(v.volume.height), uint_object(v.volume.width));
  nb::list slices = new_list();
  for (std::size_t i = 0; i < v.volume.depth; ++i) slices.append(tensor_to_rows(unwrap_or_raise(v.volume.slice(i))));
  d["slices"] = slices;
  d["atlas_frame"] = atlas_summary_dict(v.atlas_frame);
  d["chrono_snapshot"] = v.chrono_snapshot ? chrono_snapshot_dict(*v.chrono_snapshot) : nb::none();
  d["profile"] = profile_dict(unwrap_or_raise(v.profile()));
  d["telemetry_report"] = telemetry_dict(unwrap_or_raise(v.telemetry_report()));
  return d;
}

// Python calls this slot directly and C++ exceptions must not cross into it, so the body runs
// inside slot_call. The repr is subject to the thread check like the other accessors. release
// hands the new reference over to the interpreter.
PyObject* volume_repr(PyObject* self) {
  return slot_call([&]() -> PyObject* {
    return with_volume(self, [](const StreamedVolume& v) -> nb::object {
             return nb::str(("StreamedVolume(depth=" + std::to_string(v.volume.depth) + ", slice_shape=(" +
                             std::to_string(v.volume.height) + ", " + std::to_string(v.volume.width) +
                             "), atlas=" + (v.atlas_frame ? "true" : "false") +
                             ", snapshot=" + (v.chrono_snapshot ? "true" : "false") + ")")
                                .c_str());
           })
        .release()
        .ptr();
  });
}

void init_volume(nb::handle cls) {
  static_method<[](nb::handle, Args& a) -> nb::object {
    // This is a copy, so the source frame's borrow has already ended when the conversion starts,
    // and the Python frame is left as it was.
    const ZSpaceStreamFrame frame = stream_frame_arg(a[0], "frame");
    return wrap_streamed_volume(unwrap_or_raise(frame.to_streamed_volume()));
  }>(cls, "from_frame", "(frame)");
  property<[](nb::handle s, Args&) -> nb::object {
    return with_volume(s, [](const StreamedVolume& v) { return uint_object(v.volume.depth); });
  }>(cls, "depth");
  property<[](nb::handle s, Args&) -> nb::object {
    return with_volume(s, [](const StreamedVolume& v) {
      return nb::make_tuple(uint_object(v.volume.height), uint_object(v.volume.width));
    });
  }>(cls, "slice_shape");
  property<[](nb::handle s, Args&) -> nb::object {
    return with_volume(s, [](const StreamedVolume& v) { return optional_atlas(v.atlas_frame); });
  }>(cls, "atlas_frame");
  property<[](nb::handle s, Args&) -> nb::object {
    return with_volume(s, [](const StreamedVolume& v) { return optional_chrono(v.chrono_snapshot); });
  }>(cls, "chrono_snapshot");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_volume(s, [](const StreamedVolume& v) -> nb::object {
      nb::list out = new_list();
      for (std::size_t i = 0; i < v.volume.depth; ++i) out.append(wrap_tensor(v.volume.slice(i)));
      return out;
    });
  }>(cls, "slices", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_volume(s, [](const StreamedVolume& v) { return profile_dict(unwrap_or_raise(v.profile())); });
  }>(cls, "profile", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_volume(s,
                       [](const StreamedVolume& v) { return telemetry_dict(unwrap_or_raise(v.telemetry_report())); });
  }>(cls, "telemetry_report", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    // Written out instead of using with_volume, but in the same order: thread check, then borrow.
    // Both come before the arguments are read, so a wrong thread is reported ahead of a bad frame
    // or alpha.
    PyStreamedVolume& p = volume_object(s);
    StreamedVolume& v = p.volume.get(panic_exception_type());
    ExclusiveBorrow borrow(p.borrow);
    // A private copy, which is why its atlas frame and snapshot can be moved out below without
    // emptying the caller's frame.
    ZSpaceStreamFrame frame = stream_frame_arg(a[0], "frame");
    const float alpha = a.given(1) ? to_f32(a[1], "alpha") : 0.5f;
    // A failed ingest raises here, so the assignment to v is reached only with a complete result.
    StreamedVolume result = unwrap_or_raise(
        v.ingest_frame(frame.slices, std::move(frame.atlas_frame), std::move(frame.chrono_snapshot), alpha));
    // Copied, not moved, because the result is used twice: it replaces the receiver's volume and
    // also becomes a new Python object. Later calls on one of the two objects do not replace the
    // volume held by the other.
    v = result;
    return wrap_streamed_volume(std::move(result));
  }>(cls, "ingest_frame", "($self, frame, *, alpha=0.5)");
  method<[](nb::handle s, Args&) -> nb::object { return with_volume(s, volume_dict); }>(cls, "to_dict", "($self)");
}

// ZSpaceStreamFrame.

nb::object frame_init(nb::handle self, Args& a) {
  std::vector<tensor::Tensor> slices = to_list_of(a[0], "slices", [](nb::handle v, const char* name) {
    ReadTensor read(v, name);
    return read.tensor;
  });
  std::optional<telemetry::AtlasFrame> atlas;
  // present also treats an explicit None as absent, so atlas_frame=None is the same as leaving it
  // out.
  if (a.present(1)) atlas = atlas_arg(a[1], "atlas_frame");
  std::optional<vision::ChronoSnapshot> snapshot;
  if (a.present(2)) snapshot = chrono_arg(a[2], "chrono_snapshot");
  ZSpaceStreamFrame frame = unwrap_or_raise(ZSpaceStreamFrame::make(std::move(slices)));
  // with_atlas consumes the frame and returns the updated one, hence the move out and the
  // assignment back.
  if (atlas) frame = std::move(frame).with_atlas(std::move(atlas));
  // Assigned without a test, since an empty optional simply leaves the frame without a snapshot.
  frame.chrono_snapshot = snapshot;
  construct_in_place<PyZSpaceStreamFrame>(self, std::move(frame));
  return nb::none();
}

// Precondition: at least one slice, because the shape is taken from slices[0] and stands for the
// whole stack. The keys match those of volume_dict, so Python code can treat both forms alike.
nb::object frame_dict(const ZSpaceStreamFrame& fr) {
  nb::dict d = new_dict();
  d["depth"] = uint_object(fr.slices.size());
  d["slice_shape"] = nb::make_tuple(uint_object(fr.slices[0].rows()), uint_object(fr.slices[0].cols()));
  nb::list slices = new_list();
  for (const tensor::Tensor& t : fr.slices) slices.append(tensor_to_rows(t));
  d["slices"] = slices;
  d["atlas_frame"] = atlas_summary_dict(fr.atlas_frame);
  d["chrono_snapshot"] = fr.chrono_snapshot ? chrono_snapshot_dict(*fr.chrono_snapshot) : nb::none();
  d["profile"] = profile_dict(unwrap_or_raise(fr.profile()));
  d["telemetry_report"] = telemetry_dict(unwrap_or_raise(fr.telemetry_report()));
  return d;
}

// Works like volume_repr, but counts the slices for the depth and takes the shape from the first
// one.
PyObject* frame_repr(PyObject* self) {
  return slot_call([&]() -> PyObject* {
    return with_frame(self, [](const ZSpaceStreamFrame& fr) -> nb::object {
             return nb::str(("ZSpaceStreamFrame(depth=" + std::to_string(fr.slices.size()) + ", slice_shape=(" +
                             std::to_string(fr.slices[0].rows()) + ", " + std::to_string(fr.slices[0].cols()) +
                             "), atlas=" + (fr.atlas_frame ? "true" : "false") +
                             ", snapshot=" + (fr.chrono_snapshot ? "true" : "false") + ")")
                                .c_str());
           })
        .release()
        .ptr();
  });
}

// The read accessors run under a shared borrow, while with_atlas and with_snapshot need it
// exclusively. Those two change the frame in place and return None, so calls to them cannot be
// chained.
void init_frame(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object {
    return with_frame(s, [](const ZSpaceStreamFrame& fr) { return uint_object(fr.slices.size()); });
  }>(cls, "depth");
  property<[](nb::handle s, Args&) -> nb::object {
    return with_frame(s, [](const ZSpaceStreamFrame& fr) {
      return nb::make_tuple(uint_object(fr.slices[0].rows()), uint_object(fr.slices[0].cols()));
    });
  }>(cls, "slice_shape");
  property<[](nb::handle s, Args&) -> nb::object {
    return with_frame(s, [](const ZSpaceStreamFrame& fr) { return optional_atlas(fr.atlas_frame); });
  }>(cls, "atlas_frame");
  property<[](nb::handle s, Args&) -> nb::object {
    return with_frame(s, [](const ZSpaceStreamFrame& fr) { return optional_chrono(fr.chrono_snapshot); });
  }>(cls, "chrono_snapshot");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_frame(s, [](const ZSpaceStreamFrame& fr) { return slice_list(fr.slices); });
  }>(cls, "slices", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    // Resolved before with_frame, so a wrong argument type is reported ahead of the thread check.
    // The reference stays valid through the body because the caller's argument is alive for the
    // whole call.
    const telemetry::AtlasFrame& atlas = atlas_arg(a[0], "frame");
    return with_frame<true>(s, [&](ZSpaceStreamFrame& fr) {
      // Stores a copy and replaces an atlas set earlier, so the frame does not depend on the
      // argument object afterwards.
      fr.atlas_frame = atlas;
      return nb::none();
    });
  }>(cls, "with_atlas", "($self, frame)");
  method<[](nb::handle s, Args& a) -> nb::object {
    // Checked before the frame is borrowed, so a wrong type leaves the frame and its present
    // snapshot unchanged.
    const vision::ChronoSnapshot& snapshot = chrono_arg(a[0], "snapshot");
    return with_frame<true>(s, [&](ZSpaceStreamFrame& fr) {
      fr.chrono_snapshot = snapshot;
      return nb::none();
    });
  }>(cls, "with_snapshot", "($self, snapshot)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_frame(s, [](const ZSpaceStreamFrame& fr) { return profile_dict(unwrap_or_raise(fr.profile())); });
  }>(cls, "profile", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_frame(
        s, [](const ZSpaceStreamFrame& fr) { return telemetry_dict(unwrap_or_raise(fr.telemetry_report())); });
  }>(cls, "telemetry_report", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_frame(s, [](const ZSpaceStreamFrame& fr) {
      return wrap_streamed_volume(unwrap_or_raise(fr.to_streamed_volume()));
    });
  }>(cls, "to_streamed_volume", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_frame(s, [](const ZSpaceStreamFrame& fr) {
      // into_streamed_volume consumes the frame it is called on, and fr is const under a shared
      // borrow, so only a copy can be given up.
      ZSpaceStreamFrame copy = fr;  // the Python frame stays usable
      return wrap_streamed_volume(unwrap_or_raise(std::move(copy).into_streamed_volume()));
    });
  }>(cls, "into_streamed_volume", "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return with_frame(s, frame_dict); }>(cls, "to_dict", "($self)");
}

}  // namespace

nb::handle streamed_volume_class() {
  static const PyType_Slot extra[] = {{Py_tp_repr, reinterpret_cast<void*>(&volume_repr)}, {0, nullptr}};
  return class_once<PyStreamedVolume>(kVolumeSpec, init_volume, no_constructor_slots(extra), true);
}

nb::handle stream_frame_class() {
  // The return value is dropped because this class needs its own slot table, with the repr next to
  // the constructor.
  init_slot<frame_init>(kFrameInit);
  static const PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<frame_init>)},
                                      {Py_tp_repr, reinterpret_cast<void*>(&frame_repr)},
                                      {0, nullptr}};
  return class_once<PyZSpaceStreamFrame>(kFrameSpec, init_frame, slots, true);
}

// The record's constructor wraps the volume in ThreadOwned, so the new object belongs to the
// thread that makes this call. Asking for the class first ensures that the type is registered.
nb::object wrap_streamed_volume(StreamedVolume volume) {
  streamed_volume_class();
  return make_instance<PyStreamedVolume>(std::move(volume));
}

// As with volumes, ownership falls to the calling thread, and the frame is moved in, not copied.
nb::object wrap_stream_frame(ZSpaceStreamFrame frame) {
  stream_frame_class();
  return make_instance<PyZSpaceStreamFrame>(std::move(frame));
}

// Checks type, then thread, then borrow, so a value of another class gets the argument error with
// its name. Called on a frame that is exclusively borrowed, it fails at the borrow.
ZSpaceStreamFrame stream_frame_arg(nb::handle value, const char* name) {
  PyZSpaceStreamFrame* p = instance_of<PyZSpaceStreamFrame>(value);
  if (!p) throw_argument_error(name, conversion_text(value, "ZSpaceStreamFrame"));
  const ZSpaceStreamFrame& frame = p->frame.get(panic_exception_type());
  SharedBorrow borrow(p->borrow);
  // The copy is made before the shared borrow ends, so the caller can keep it or move from it
  // freely.
  return frame;
}

// Depth is the number of energies, one per slice. The three lists are stored values, while the
// averages, total, maximum and entropy are worked out by the profile at this call.
nb::object profile_dict(const vision::ZSliceProfile& p) {
  nb::dict d = new_dict();
  d["depth"] = uint_object(p.energies.size());
  d["means"] = float_list(p.means);
  d["stds"] = float_list(p.stds);
  d["energies"] = float_list(p.energies);
  d["average_mean"] = f(p.average_mean());
  d["average_std"] = f(p.average_std());
  d["average_energy"] = f(p.average_energy());
  d["total_energy"] = f(p.total_energy());
  d["max_energy"] = f(p.max_energy());
  d["energy_entropy"] = f(p.energy_entropy());
  return d;
}

// Copies stored fields only, so nothing is computed here and nothing can fail in the report
// itself. Its mean keys differ from those of profile_dict, which uses average_mean, average_std
// and average_energy.
nb::object telemetry_dict(const vision::VolumeTelemetryReport& r) {
  nb::dict d = new_dict();
  d["depth"] = uint_object(r.depth);
  d["mean_intensity"] = f(r.mean_intensity);
  d["mean_std"] = f(r.mean_std);
  d["mean_energy"] = f(r.mean_energy);
  d["total_energy"] = f(r.total_energy);
  d["max_energy"] = f(r.max_energy);
  d["energy_entropy"] = f(r.energy_entropy);
  return d;
}

// Reports how many metrics and notes there are, not their contents: an atlas with three metrics
// and one note gives metrics 3 and notes 1. For the contents, callers use the atlas_frame property
// instead.
nb::object atlas_summary_dict(const std::optional<telemetry::AtlasFrame>& atlas) {
  if (!atlas) return nb::none();
  nb::dict d = new_dict();
  d["timestamp"] = f(atlas->timestamp);
  d["metrics"] = uint_object(atlas->metrics.size());
  d["notes"] = uint_object(atlas->notes.size());
  return d;
}

}  // namespace qn::py
