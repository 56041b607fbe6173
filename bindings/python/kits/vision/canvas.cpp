// CanvasProjector: the Python class over the canvas projector core, bound to
// its creating thread (quenlith::vision::PyCanvasProjector), with its
// telemetry packet emit_atlas_frame.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/kits/vision/convert.h"
#include "python/kits/vision/objects.h"
#include "python/telemetry/atlas.h"
#include "python/tensor/object.h"
#include "util/text_trim.h"

namespace qn::py {
namespace {

using pure::CanvasPalette;
using pure::CanvasProjector;
using tensor::TensorError;

constexpr const char* kTypePath = "quenlith::vision::PyCanvasProjector";
constexpr const char* kInit = "(width=64, height=64, *, capacity=32, palette=\"blue-magenta\")";
const ClassSpec kSpec{"CanvasProjector", "quenlith.canvas", kInit};

constexpr const char* kEmitPatchDoc =
    "Emits a Z-space patch derived from the current colour-energy field.\n"
    "\n"
    "This is useful for feedback loops: call `emit_zspace_patch(...)` and\n"
    "feed the returned `relation` back into `push_patch(...)`.";
constexpr const char* kTrailDoc = "Emits an AR/WebGPU-friendly trail packet derived from the current vector field.";
constexpr const char* kAtlasDoc = "Emits an `AtlasFrame` (telemetry packet) describing the current canvas state.";
constexpr const char* kRgbaDoc = "Returns the current RGBA surface (without forcing a refresh).";
constexpr const char* kRefreshRgbaDoc = "Refreshes the projector and returns the RGBA surface as bytes.";
constexpr const char* kRefreshTensorDoc = "Refreshes the projector and returns the latest relation tensor.";
constexpr const char* kTensorDoc = "Returns the last relation tensor (without forcing a refresh).";
constexpr const char* kFftDoc =
    "Refreshes and returns the row-wise complex FFT spectrum as a tensor with shape `(height, width * 8)`.";
constexpr const char* kFftDbDoc =
    "Refreshes and returns the row-wise FFT log-power (dB) tensor with shape `(height, width * 4)`.";

// State kept inside one Python instance: the projector, reachable only through its thread owner,
// and the flag on which with_canvas takes a borrow for each call.
struct PyCanvasProjector {
  explicit PyCanvasProjector(CanvasProjector c) : canvas(kTypePath, std::move(c)) {}
  ThreadOwned<CanvasProjector> canvas;
  BorrowFlag borrow;
};

const char* palette_name(CanvasPalette p) {
  switch (p) {
    case CanvasPalette::BlueMagenta: return "blue-magenta";
    case CanvasPalette::Turbo: return "turbo";
    case CanvasPalette::Grayscale: return "grayscale";
  }
  // Reached only by a value outside the three enumerators; it keeps control from running off the
  // end of a function that must return a string.
  return "blue-magenta";
}

// Turns a palette name into its enumerator, or raises a ValueError that quotes the name. Both the
// constructor and set_palette go through here, so they accept the same names.
CanvasPalette palette_or_raise(const std::string& name) {
  const auto parsed = pure::parse_canvas_palette(name);
  if (!parsed) throw_value_error("unknown palette '" + name + "'");
  return *parsed;
}

// Picks out the one error that the refresh methods tolerate. Kind and label must both match, so
// any other empty input is still raised. The label is compared as exact text: if the core's
// wording changes, refreshing with an empty queue starts to raise.
bool is_empty_queue(const TensorError& e) {
  return e.kind() == TensorError::Kind::EmptyInput && std::strcmp(e.label(), "fractal scheduler queue") == 0;
}

template <class T>
T unwrap_or_raise(tensor::Result<T>&& r) {
  if (!r) throw_tensor_error(r.error());
  return std::move(*r);
}

// Common entry of the methods and repr: it resolves the instance, fetches the projector through
// its thread owner, then holds a shared or exclusive borrow while the body runs. Both modes pass a
// non-const reference, so the compiler does not check that a body suits the mode it was given.
template <bool Exclusive = false, class Body>
nb::object with_canvas(nb::handle s, Body&& body) {
  PyCanvasProjector& p = instance_or_throw<PyCanvasProjector>(s, "CanvasProjector");
  CanvasProjector& c = p.canvas.get(panic_exception_type());
  if constexpr (Exclusive) {
    ExclusiveBorrow borrow(p.borrow);
    return body(c);
  } else {
    SharedBorrow borrow(p.borrow);
    return body(c);
  }
}

nb::object bytes_of(const std::vector<std::uint8_t>& data) {
  // The call copies the buffer, so the bytes object is a snapshot that later refreshes of the
  // projector do not alter.
  PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                          static_cast<Py_ssize_t>(data.size()));
  if (!b) throw_pending();
  return nb::steal(b);
}

// Widens a core float to the double a Python float holds. The digits of the float survive as they
// are, so 0.1f shows up in Python as 0.10000000149011612.
nb::object f(float v) { return nb::float_(static_cast<double>(v)); }

nb::object init(nb::handle self, Args& a) {
  // These defaults repeat the ones in the kInit signature text; the two must be changed together,
  // or the shown signature would no longer match the behaviour.
  const std::size_t width = a.given(0) ? to_usize(a[0], "width") : 64;
  const std::size_t height = a.given(1) ? to_usize(a[1], "height") : 64;
  const std::size_t capacity = a.given(2) ? to_usize(a[2], "capacity") : 32;
  const std::string palette = a.given(3) ? to_string(a[3], "palette") : "blue-magenta";
  // Zero sizes are refused before the core is called, so Python sees these ValueError texts.
  if (width == 0 || height == 0) throw_value_error("width and height must be positive");
  if (capacity == 0) throw_value_error("capacity must be positive");
  CanvasProjector canvas = unwrap_or_raise(CanvasProjector::create(capacity, width, height));
  // An unknown palette raises here, before the projector is placed into self on the next line.
  canvas.set_palette(palette_or_raise(palette));
  construct_in_place<PyCanvasProjector>(self, std::move(canvas));
  return nb::none();
}

// Metric collection for emit_atlas_frame.
class Metrics {
 public:
  explicit Metrics(std::string prefix) : prefix_(std::move(prefix)) {}
  // Suffixes bring their own leading dot, so the prefix canvas and the suffix .queue_len give
  // canvas.queue_len. Entries keep the order in which they are put.
  void put(const std::string& suffix, double v) { values_.emplace_back(prefix_ + suffix, v); }
  std::vector<std::pair<std::string, double>>& values() { return values_; }

 private:
  std::string prefix_;
  std::vector<std::pair<std::string, double>> values_;
};

// Running totals over a set of values. The sums are doubles to limit rounding, and the extremes
// start at opposite infinities so that the first value replaces both. Callers add finite values
// only, since one NaN would spoil every sum. For 3 and -4 the sum is -1, abs_sum 7 and sq_sum 25,
// which report turns into mean -0.5, abs_mean 3.5, rms about 3.54 and l2 5.
struct Series {
  std::uint64_t count = 0;
  double sum = 0.0, abs_sum = 0.0, sq_sum = 0.0;
  float min = std::numeric_limits<float>::infinity(), max = -std::numeric_limits<float>::infinity();
  void add(float v) {
    ++count;
    sum += v;
    abs_sum += std::fabs(static_cast<double>(v));
    sq_sum += static_cast<double>(v) * v;
    min = std::min(min, v);
    max = std::max(max, v);
  }
  // finite_fraction, then (when any value) mean, abs_mean, min, max, rms, l2.
  void report(Metrics& m, const std::string& base, std::uint64_t n, bool signed_mean = true) const {
    // Here n counts all values offered, including those left out as not finite: 3 finite values
    // out of 4 give 0.75. An n of zero gives 0 instead of a division by zero.
    m.put(base + ".finite_fraction", n == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(n));
    // Without a finite value the means would divide by zero and min and max would still be the
    // infinite start values, so nothing more is written.
    if (count == 0) return;
    const double c = static_cast<double>(count);
    if (signed_mean) m.put(base + ".mean", sum / c);
    m.put(base + ".abs_mean", abs_sum / c);
    m.put(base + ".min", min);
    m.put(base + ".max", max);
    m.put(base + ".rms", std::sqrt(sq_sum / c));
    m.put(base + ".l2", std::sqrt(sq_sum));
  }
};

// Filters out NaN and infinities. The number skipped is not kept, so the caller passes the full
// size to report for the finite fraction.
Series series_of(std::span<const float> values) {
  Series s;
  for (float v : values)
    if (std::isfinite(v)) s.add(v);
  return s;
}

// Appends metrics for the projector's current state, group by group. The relation is not refreshed
// here; emit_atlas_frame does that first when asked. Groups without data are left out rather than
// filled with zeros, so a reader of the metrics must expect missing names.
void collect_metrics(Metrics& m, CanvasProjector& c) {
  m.put(".queue_len", static_cast<double>(c.scheduler().len()));
  m.put(".total_weight", c.scheduler().total_weight());
  const tensor::Tensor& relation = c.relation();
  m.put(".shape.rows", static_cast<double>(relation.rows()));
  m.put(".shape.cols", static_cast<double>(relation.cols()));
  series_of(relation.data()).report(m, ".energy", relation.data().size());
  const CanvasPalette palette = c.palette();
  // The id is the enumerator's numeric value, so reordering CanvasPalette changes what is
  // published. The three flags after it do not depend on that order: the one for the current
  // palette is 1 and the others are 0.
  m.put(".palette.id", static_cast<double>(static_cast<int>(palette)));
  m.put(".palette.blue_magenta", palette == CanvasPalette::BlueMagenta ? 1.0 : 0.0);
  m.put(".palette.turbo", palette == CanvasPalette::Turbo ? 1.0 : 0.0);
  m.put(".palette.grayscale", palette == CanvasPalette::Grayscale ? 1.0 : 0.0);
  const pure::CanvasNormalizer& n = c.normalizer();
  m.put(".normalizer.alpha", n.smoothing);
  m.put(".normalizer.epsilon", n.min_span);
  m.put(".normalizer.has_state", n.has_range ? 1.0 : 0.0);
  // The range has meaning only once the normalizer has state. A min of 2 and a max of 6 give a
  // span of 4 and a center of 4.
  if (n.has_range) {
    m.put(".normalizer.min", n.min);
    m.put(".normalizer.max", n.max);
    m.put(".normalizer.span", n.max - n.min);
    m.put(".normalizer.center", (n.min + n.max) * 0.5f);
  }
  const pure::CanvasVectorField& field = c.vector_field();
  const std::size_t entries = field.data.size();
  m.put(".trail.samples", static_cast<double>(entries));
  if (entries > 0) {
    constexpr float kTanh1 = 0.7615942f;
    Series energy, z, chroma;
    // Each entry holds the energy at index 0 and three chroma values after it. An energy that is
    // not finite is skipped without dropping the chroma of the same entry.
    for (const auto& entry : field.data) {
      const float e = entry[0];
      if (std::isfinite(e)) {
        energy.add(e);
        // The z value is the energy scaled by the constant, so an energy of 2 gives about 1.523.
        // It matches the curvature of 1 that is published below.
        const float zv = e * kTanh1;
        if (std::isfinite(zv)) z.add(zv);
      }
      for (int k = 1; k < 4; ++k)
        if (std::isfinite(entry[k])) chroma.add(entry[k]);
    }
    m.put(".trail.curvature", 1.0);
    m.put(".trail.curvature_scale", kTanh1);
    energy.report(m, ".trail.energy", entries);
    z.report(m, ".trail.z", entries);
    // The three chroma channels share one series, so the total is three per entry: 2 entries make
    // 6 samples. The signed mean is switched off for this group.
    chroma.report(m, ".trail.chroma", 3 * entries, false);
  }
  auto power = c.vector_fft_power(false);
  // A failed transform is not raised: the .fft_db group is simply absent and the metrics gathered
  // so far are still delivered.
  if (power) {
    const tensor::Tensor& p = *power;
    m.put(".fft_db.shape.rows", static_cast<double>(p.rows()));
    m.put(".fft_db.shape.cols", static_cast<double>(p.cols()));
    series_of(p.data()).report(m, ".fft_db", p.data().size());
    const char* channels[] = {"energy", "chroma_r", "chroma_g", "chroma_b"};
    const std::span<const float> data = p.data();
    for (std::size_t ch = 0; ch < 4; ++ch) {
      std::uint64_t count = 0;
      double sum = 0.0;
      float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
      // Channels are interleaved in groups of four, so channel 1 reads indices 1, 5, 9 and so on.
      // This runs straight across row ends and stays aligned because the column count is a
      // multiple of 4.
      for (std::size_t i = ch; i < data.size(); i += 4) {
        if (!std::isfinite(data[i])) continue;
        ++count;
        sum += data[i];
        lo = std::min(lo, data[i]);
        hi = std::max(hi, data[i]);
      }
      // A channel with no finite value writes nothing, which keeps the infinite start values of lo
      // and hi out of the metrics.
      if (count == 0) continue;
      const std::string base = std::string(".fft_db.") + channels[ch];
      m.put(base + ".mean", sum / static_cast<double>(count));
      m.put(base + ".min", lo);
      m.put(base + ".max", hi);
    }
  }
}

nb::object emit_atlas_frame(nb::handle s, Args& a) {
  // All three arguments are converted before the exclusive borrow is taken, so Python code run by
  // a conversion does not execute under it.
  const std::string prefix_arg = a.given(0) ? to_string(a[0], "prefix") : "canvas";
  const bool refresh = a.given(1) ? to_bool(a[1], "refresh") : true;
  std::optional<double> timestamp;
  if (a.present(2)) timestamp = to_f64(a[2], "timestamp");
  return with_canvas<true>(s, [&](CanvasProjector& c) {
    const std::string_view prefix = util::trim_unicode_whitespace(prefix_arg);
    // Checked after trimming, so a prefix made of blanks is refused as well, and before the
    // refresh, so a bad prefix leaves the projector untouched.
    if (prefix.empty()) throw_value_error("prefix must be non-empty");
    if (refresh) {
      auto r = c.refresh_tensor();
      // An empty queue is no failure here: the metrics then describe the relation the projector
      // already has.
      if (!r && !is_empty_queue(r.error())) throw_tensor_error(r.error());
    }
    Metrics m{std::string(prefix)};
    collect_metrics(m, c);
    return wrap_atlas_frame(atlas_frame_from_metrics(m.values(), timestamp));
  });
}

PyObject* repr(PyObject* self) {
  return slot_call([&]() -> PyObject* {
    return with_canvas(self, [](CanvasProjector& c) -> nb::object {
             return nb::str(("CanvasProjector(width=" + std::to_string(c.width()) + ", height=" +
                             std::to_string(c.height()) + ", palette=" + palette_name(c.palette()) + ")")
                                .c_str());
           })
        .release()
        .ptr();
  });
}

void init_class(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object {
    return with_canvas(s, [](CanvasProjector& c) { return uint_object(c.width()); });
  }>(cls, "width");
  property<[](nb::handle s, Args&) -> nb::object {
    return with_canvas(s, [](CanvasProjector& c) { return uint_object(c.height()); });
  }>(cls, "height");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_canvas(s, [](CanvasProjector& c) { return uint_object(c.scheduler().len()); });
  }>(cls, "queue_len", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_canvas(s, [](CanvasProjector& c) { return f(c.scheduler().total_weight()); });
  }>(cls, "total_weight", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_canvas(s, [](CanvasProjector& c) { return nb::str(palette_name(c.palette())); });
  }>(cls, "palette", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const std::string name = to_string(a[0], "name");
    return with_canvas<true>(s, [&](CanvasProjector& c) {
      // The name is resolved before set_palette runs, so an unknown one raises and leaves the
      // current palette in place.
      c.set_palette(palette_or_raise(name));
      return nb::none();
    });
  }>(cls, "set_palette", "($self, name)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_canvas<true>(s, [](CanvasProjector& c) {
      c.reset_normalizer();
      return nb::none();
    });
  }>(cls, "reset_normalizer", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const float coherence = a.given(1) ? to_f32(a[1], "coherence") : 1.0f;
    const float tension = a.given(2) ? to_f32(a[2], "tension") : 1.0f;
    const std::uint32_t depth = a.given(3) ? to_u32(a[3], "depth") : 0;
    return with_canvas(s, [&](CanvasProjector& c) {
      // The matrix is read inside the borrow because the expected shape comes from the projector.
      // Unlike the scalar arguments above, its elements are therefore converted while the shared
      // borrow is held, including any __float__ they define.
      std::vector<float> values = extract_matrix_values(a[0], c.height(), c.width());
      // Rows are the height and columns the width, the same order that extract_matrix_values used
      // to flatten the data.
      tensor::Tensor relation = unwrap_or_raise(tensor::Tensor::from_vec(c.height(), c.width(), std::move(values)));
      if (auto ok = c.push_patch(std::move(relation), coherence, tension, depth); !ok) throw_tensor_error(ok.error());
      return nb::none();
    });
  }>(cls, "push_patch", "($self, relation, *, coherence=1.0, tension=1.0, depth=0)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const float coherence = a.given(0) ? to_f32(a[0], "coherence") : 1.0f;
    const float tension = a.given(1) ? to_f32(a[1], "tension") : 1.0f;
    const std::uint32_t depth = a.given(2) ? to_u32(a[2], "depth") : 0;
    return with_canvas<true>(s, [&](CanvasProjector& c) {
      pure::CanvasZPatch patch = unwrap_or_raise(c.emit_zspace_patch(depth, coherence, tension));
      nb::dict d = new_dict();
      d["relation"] = wrap_tensor(std::move(patch.relation));
      d["coherence"] = f(patch.coherence);
      d["tension"] = f(patch.tension);
      d["depth"] = uint_object(patch.depth);
      // Computed here from the patch's own values: a coherence of 1 and a tension of 1 give 1 / (1
      // + 1) = 0.5.
      d["weight"] = f(patch.coherence / (patch.tension + 1.0f));
      return d;
    });
  }>(cls, "emit_zspace_patch", "($self, *, coherence=1.0, tension=1.0, depth=0)", kEmitPatchDoc);
  method<[](nb::handle s, Args& a) -> nb::object {
    const float curvature = a.given(0) ? to_f32(a[0], "curvature") : 1.0f;
    return with_canvas<true>(s, [&](CanvasProjector& c) {
      pure::CanvasTrail trail = unwrap_or_raise(c.emit_wasm_trail(curvature));
      nb::dict d = new_dict();
      d["curvature"] = f(curvature);
      d["width"] = uint_object(trail.width);
      d["height"] = uint_object(trail.height);
      // One row per vertex with 7 columns, so 4096 vertices become a (4096, 7) tensor. The 7 must
      // agree with the number of floats trail_vertices writes for each vertex.
      d["samples"] = wrap_tensor(tensor::Tensor::from_vec(trail.vertices.size(), 7, CanvasProjector::trail_vertices(trail)));
      return d;
    });
  }>(cls, "emit_wasm_trail", "($self, curvature=1.0)", kTrailDoc);
  method<emit_atlas_frame>(cls, "emit_atlas_frame", "($self, *, prefix=\"canvas\", refresh=True, timestamp=None)",
                           kAtlasDoc);
  method<[](nb::handle s, Args&) -> nb::object {
    return with_canvas(s, [](CanvasProjector& c) {
      // Pops until the scheduler has nothing left and drops each patch. The relation and the RGBA
      // surface are not touched here.
      while (c.scheduler().pop()) {
      }
      return nb::none();
    });
  }>(cls, "clear_queue", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_canvas(s, [](CanvasProjector& c) { return bytes_of(c.rgba()); });
  }>(cls, "rgba", "($self)", kRgbaDoc);
  method<[](nb::handle s, Args&) -> nb::object {
    return with_canvas<true>(s, [](CanvasProjector& c) {
      auto r = c.refresh_rgba();
      // With an empty queue the call falls through and returns the surface as it stands; other
      // errors are raised. refresh_tensor does the same with the relation.
      if (!r && !is_empty_queue(r.error())) throw_tensor_error(r.error());
      return bytes_of(c.rgba());
    });
  }>(cls, "refresh_rgba", "($self)", kRefreshRgbaDoc);
  method<[](nb::handle s, Args&) -> nb::object {
    return with_canvas<true>(s, [](CanvasProjector& c) {
      auto r = c.refresh_tensor();
      if (!r && !is_empty_queue(r.error())) throw_tensor_error(r.error());
      return wrap_tensor(c.relation());
    });
  }>(cls, "refresh_tensor", "($self)", kRefreshTensorDoc);
  method<[](nb::handle s, Args&) -> nb::object {
    return with_canvas(s, [](CanvasProjector& c) { return wrap_tensor(c.relation()); });
  }>(cls, "tensor", "($self)", kTensorDoc);
  method<[](nb::handle s, Args& a) -> nb::object {
    const bool inverse = a.given(0) ? to_bool(a[0], "inverse") : false;
    return with_canvas<true>(s, [&](CanvasProjector& c) { return wrap_tensor(c.refresh_vector_fft_tensor(inverse)); });
  }>(cls, "refresh_vector_fft_tensor", "($self, *, inverse=False)", kFftDoc);
  method<[](nb::handle s, Args& a) -> nb::object {
    const bool inverse = a.given(0) ? to_bool(a[0], "inverse") : false;
    return with_canvas<true>(
        s, [&](CanvasProjector& c) { return wrap_tensor(c.refresh_vector_fft_power_db_tensor(inverse)); });
  }>(cls, "refresh_vector_fft_power_db_tensor", "($self, *, inverse=False)", kFftDbDoc);
}

}  // namespace

nb::handle canvas_projector_class() {
  init_slot<init>(kInit);
  // The table has no length slot, so len() does not work on a projector; the number of waiting
  // patches is read with queue_len. The zero entry ends the table.
  static const PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<init>)},
                                      {Py_tp_repr, reinterpret_cast<void*>(&repr)},
                                      {0, nullptr}};
  return class_once<PyCanvasProjector>(kSpec, init_class, slots, true);
}

}  // namespace qn::py
