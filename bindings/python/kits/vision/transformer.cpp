// CanvasTransformer: a smoothed canvas of vision projections with two gradient
// accumulators, bound to its creating thread
// (quenlith::vision::PyCanvasTransformer), and the four top-level vision
// functions built on it.
#include <algorithm>
#include <cmath>
#include <string>

#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/kits/vision/convert.h"
#include "python/kits/vision/objects.h"
#include "python/nn/layers/zrelativity.h"
#include "theory/zrelativity.h"
#include "util/checked_size.h"

namespace qn::py {
namespace {

// Keeps a flat row-major canvas that blends in incoming projections, plus two gradient lists that
// add up until reset, and exposes them to Python. A bound call checks the object's type, then its
// thread, then takes a borrow, and only then touches the shared state. Input is converted before
// the list it feeds is changed, so a failed conversion leaves that list as it was.
// apply_vision_update joins the steps: it refreshes the canvas from the vision object, adds the
// optional gradients and returns a snapshot taken afterwards. The heatmap and palette functions
// use no canvas state.
constexpr const char* kTypePath = "quenlith::vision::PyCanvasTransformer";
// The default 0.85 is text here; the value used when the argument is missing is set in init, so
// the two must stay equal.
constexpr const char* kInit = "(width, height, *, smoothing=0.85)";
const ClassSpec kSpec{"CanvasTransformer", "quenlith", kInit};
// Equals the gap between 1 and the next larger float. emit_patch compares with a strict
// greater-than, so that neighbour still counts as a weight of 1.
constexpr float kFloatEpsilon = 1.1920929e-7f;

// Plain state without locking or thread checks; callers reach it through PyCanvasTransformer.
// After resize the three lists each hold width * height floats, with the value for row r and
// column c at r * width + c.
struct Transformer {
  std::size_t width = 1, height = 1;
  float smoothing = 0.85f;
  std::vector<float> canvas, hypergrad, realgrad;

  // Allocates all three lists before taking the new size, so a size that
  // cannot be held (w x h overflows, or memory runs out) leaves the
  // transformer as it was. Three lists beyond the machine's memory are
  // refused up front: an over-committing allocator hands each one out and the
  // process is killed while they are zeroed.
  void resize(std::size_t w, std::size_t h) {
    // The factor three puts the total of all three lists through the overflow check; dividing it
    // out again gives the length of one list. For 4 x 3 the checked count is 36 and n is 12.
    const std::size_t n = util::checked_count<float>(w, h, std::uint64_t{3}) / 3;
    const std::uint64_t physical = util::physical_memory_bytes();
    // Zero means the memory size is unknown and skips the test. Dividing the memory instead of
    // multiplying n keeps the comparison from overflowing: with 1200 bytes, n may be at most 1200
    // / 12 = 100.
    if (physical != 0 && n > physical / (3 * sizeof(float))) throw std::bad_alloc();
    std::vector<float> c(n, 0.0f), hg(n, 0.0f), rg(n, 0.0f);
    // Swapping vectors cannot throw, so from here on the change completes. The old buffers are
    // freed with the locals, and the earlier contents are not carried over: a resized transformer
    // starts from zeros.
    canvas.swap(c);
    hypergrad.swap(hg);
    realgrad.swap(rg);
    width = w;
    height = h;
  }
  // The converted projection blended into the canvas; the projection returned.
  std::vector<float> refresh(nb::handle projection) {
    std::vector<float> p = extract_matrix_values(projection, height, width);
    // The two factors sum to 1, so the canvas is an exponential moving average. With smoothing
    // 0.85, a held 2.0 and an incoming 4.0 give 1.7 + 0.6 = 2.3.
    const float keep = 1.0f - smoothing;
    // The shorter length bounds the loop, so neither list is read past its end; canvas cells
    // beyond it keep their value.
    const std::size_t n = std::min(p.size(), canvas.size());
    for (std::size_t i = 0; i < n; ++i) {
      const float held = canvas[i] * smoothing;
      const float incoming = p[i] * keep;
      canvas[i] = held + incoming;
    }
    return p;
  }
  // Adds the gradient cell by cell without smoothing or averaging, so two calls with 0.5 leave
  // 1.0. The conversion finishes before the first addition, and a gradient that cannot be
  // converted therefore adds nothing.
  void accumulate(std::vector<float>& into, nb::handle gradient) {
    const std::vector<float> g = extract_matrix_values(gradient, height, width);
    const std::size_t n = std::min(g.size(), into.size());
    for (std::size_t i = 0; i < n; ++i) into[i] += g[i];
  }
  // Cuts a flat list into copied rows, stopping at height rows or when the values run out. With
  // width 3, height 2 and five values the result is a row of three and a row of two; an empty list
  // gives no rows.
  std::vector<std::vector<float>> rows(const std::vector<float>& values) const {
    std::vector<std::vector<float>> out;
    for (std::size_t r = 0; r < height && r * width < values.size(); ++r) {
      const auto begin = values.begin() + static_cast<std::ptrdiff_t>(r * width);
      const auto end = values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), (r + 1) * width));
      out.emplace_back(begin, end);
    }
    return out;
  }
  std::map<std::string, std::map<std::string, float>> summary() const {
    return {{"hypergrad", norm_summary(hypergrad)}, {"realgrad", norm_summary(realgrad)}};
  }
  // Copies the lists as they stand, so later refreshes do not alter a snapshot already made. The
  // patch is moved in and is not checked against the canvas size.
  CanvasSnapshotData snapshot(std::optional<std::vector<std::vector<float>>> patch) const {
    return CanvasSnapshotData{rows(canvas), rows(hypergrad), rows(realgrad), summary(), std::move(patch)};
  }
};

// Pairs the state with its thread check and borrow flag. The constructor stores smoothing as
// given, so the caller must clamp it first; if resize throws, construction fails and no object
// remains.
struct PyCanvasTransformer {
  PyCanvasTransformer(std::size_t w, std::size_t h, float smoothing) : state(kTypePath) {
    Transformer& t = state.get(panic_exception_type());
    t.smoothing = smoothing;
    t.resize(w, h);
  }
  ThreadOwned<Transformer> state;
  BorrowFlag borrow;
};

// Limits smoothing to 0 through 0.999: -0.2 becomes 0 and 1.5 becomes 0.999. The upper limit
// leaves new projections a share of about 0.001, so the canvas cannot freeze.
float clamp_smoothing(float s) {
  if (s < 0.0f) return 0.0f;
  if (s > 0.999f) return 0.999f;
  return s;  // NaN stays
}

// Widening to double is exact, which means Python sees the float's real value: 0.85f reads as
// 0.8500000238418579.
nb::object f(float v) { return nb::float_(static_cast<double>(v)); }

nb::object rows_object(const std::vector<std::vector<float>>& rows) {
  nb::list out = new_list();
  for (const auto& row : rows) out.append(float_list(row));
  return out;
}

nb::object summary_object(const std::map<std::string, std::map<std::string, float>>& summary) {
  nb::dict out = new_dict();
  for (const auto& [tape, norms] : summary) {
    nb::dict d = new_dict();
    for (const auto& [key, value] : norms) d[key.c_str()] = f(value);
    out[tape.c_str()] = d;
  }
  return out;
}

// Yields null for an object of another type instead of throwing, which lets apply_vision_update
// raise its own conversion message.
PyCanvasTransformer* transformer_object(nb::handle s) { return instance_of<PyCanvasTransformer>(s); }

template <bool Exclusive = false, class Body>
nb::object with_transformer(nb::handle s, Body&& body) {
  PyCanvasTransformer& p = instance_or_throw<PyCanvasTransformer>(s, "CanvasTransformer");
  Transformer& t = p.state.get(panic_exception_type());
  // The borrow lasts until body has built its Python result. That matters because body may run
  // Python code, such as a projection's conversion or vision.project(), which could call back into
  // the same transformer.
  if constexpr (Exclusive) {
    ExclusiveBorrow borrow(p.borrow);
    return body(t);
  } else {
    SharedBorrow borrow(p.borrow);
    return body(t);
  }
}

nb::object init(nb::handle self, Args& a) {
  const std::size_t width = to_usize(a[0], "width");
  const std::size_t height = to_usize(a[1], "height");
  const float smoothing = a.given(2) ? to_f32(a[2], "smoothing") : 0.85f;
  // Both sizes are checked before construct_in_place, so a transformer without cells is never
  // built.
  if (width == 0 || height == 0) throw_value_error("width and height must be positive");
  construct_in_place<PyCanvasTransformer>(self, width, height, clamp_smoothing(smoothing));
  return nb::none();
}

// The projection of `vision.project()` blended into the canvas, scaled by
// weight when it differs from 1. A failure of `project` becomes ValueError;
// an interrupt (no Exception) passes unchanged.
std::vector<std::vector<float>> emit_patch(Transformer& t, nb::handle vision, float weight) {
  PyObject* result = PyObject_CallMethod(vision.ptr(), "project", nullptr);
  if (!result) {
    throw_pending_unless_exception();
    const std::string caught = take_pending_exception_text();
    throw_value_error("failed to obtain projection from vision pipeline: " + caught);
  }
  // Takes over the new reference from the call, so the projection is released on every way out,
  // including a throw from refresh.
  nb::object projection = nb::steal(result);
  // The rows come from the projection itself, not from the blended canvas, and the weight touches
  // only them. With smoothing 0.85, canvas 2.0, projection 4.0 and weight 0.5, the canvas becomes
  // 2.3 and the patch holds 2.0.
  std::vector<std::vector<float>> rows = t.rows(t.refresh(projection));
  if (std::fabs(weight - 1.0f) > kFloatEpsilon)
    for (auto& row : rows)
      for (float& v : row) v *= weight;
  return rows;
}

// The interpreter's own integer conversion (no argument name).
std::size_t plain_size(nb::handle value) {
  const std::size_t v = PyLong_AsSize_t(value.ptr());
  // The error marker is also the largest valid size, so only a pending exception tells a failure
  // from that number.
  if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw_pending();
  return v;
}

PyObject* dict_item(nb::handle dict, const char* key) {
  return PyDict_GetItemString(dict.ptr(), key);  // borrowed, may be null
}

// Restores what state_dict writes. Absent sizes default to the current ones, and the size checks
// come before the first change. Lists are replaced, not blended or added to.
void load_state(Transformer& t, nb::handle state, bool strict) {
  if (!PyDict_Check(state.ptr())) throw_type_error("state must be a mapping with string keys");
  PyObject* w = dict_item(state, "width");
  PyObject* h = dict_item(state, "height");
  const std::size_t width = w ? plain_size(w) : t.width;
  const std::size_t height = h ? plain_size(h) : t.height;
  if (width == 0 || height == 0) throw_value_error("state width and height must be positive");
  const bool other_size = width != t.width || height != t.height;
  if (strict && other_size) throw_value_error("state dimensions do not match the canvas transformer");
  // Reached only when strict is false. It zeroes the three lists, so one that is absent from the
  // state ends up as zeros of the new size.
  if (other_size) t.resize(width, height);
  if (PyObject* s = dict_item(state, "smoothing")) {
    const double v = PyFloat_AsDouble(s);
    // A real -1.0 has no pending exception and goes on to be clamped to 0.
    if (v == -1.0 && PyErr_Occurred()) throw_pending();
    t.smoothing = clamp_smoothing(static_cast<float>(v));
  }
  for (auto [key, list] : {std::pair{"canvas", &t.canvas}, std::pair{"hypergrad", &t.hypergrad},
                           std::pair{"realgrad", &t.realgrad}}) {
    // Uses the transformer's size after a possible resize, so the lists are read at the new
    // dimensions. A missing key leaves its list alone.
    if (PyObject* v = dict_item(state, key)) *list = extract_matrix_values(nb::handle(v), t.height, t.width);
  }
}

// Pure reads use the shared borrow; calls that change the state ask for the exclusive one through
// with_transformer<true>.
void init_class(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object {
    return with_transformer(s, [](Transformer& t) { return f(t.smoothing); });
  }>(cls, "smoothing");
  method<[](nb::handle s, Args& a) -> nb::object {
    return with_transformer<true>(s, [&](Transformer& t) { return rows_object(t.rows(t.refresh(a[0]))); });
  }>(cls, "refresh", "($self, projection)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return with_transformer<true>(s, [&](Transformer& t) {
      t.accumulate(t.hypergrad, a[0]);
      return nb::none();
    });
  }>(cls, "accumulate_hypergrad", "($self, gradient)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return with_transformer<true>(s, [&](Transformer& t) {
      t.accumulate(t.realgrad, a[0]);
      return nb::none();
    });
  }>(cls, "accumulate_realgrad", "($self, gradient)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_transformer<true>(s, [](Transformer& t) {
      // Zeroes values in place, so the size and smoothing survive a reset.
      for (auto* list : {&t.canvas, &t.hypergrad, &t.realgrad}) std::fill(list->begin(), list->end(), 0.0f);
      return nb::none();
    });
  }>(cls, "reset", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_transformer(s, [](Transformer& t) { return summary_object(t.summary()); });
  }>(cls, "gradient_summary", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    // The weight is converted before the borrow is taken, so a bad weight fails without touching
    // the transformer.
    const float weight = a.given(1) ? to_f32(a[1], "weight") : 1.0f;
    return with_transformer<true>(s, [&](Transformer& t) { return rows_object(emit_patch(t, a[0], weight)); });
  }>(cls, "emit_zspace_patch", "($self, vision, weight=1.0)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_transformer(s, [](Transformer& t) { return rows_object(t.rows(t.canvas)); });
  }>(cls, "canvas", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_transformer(s, [](Transformer& t) { return rows_object(t.rows(t.hypergrad)); });
  }>(cls, "hypergrad", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_transformer(s, [](Transformer& t) { return rows_object(t.rows(t.realgrad)); });
  }>(cls, "realgrad", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_transformer(s, [](Transformer& t) -> nb::object {
      // The keys must match those load_state looks up. Floats widen exactly, so narrowing them on
      // load gives back the same values.
      nb::dict d = new_dict();
      d["width"] = uint_object(t.width);
      d["height"] = uint_object(t.height);
      d["smoothing"] = f(t.smoothing);
      d["canvas"] = rows_object(t.rows(t.canvas));
      d["hypergrad"] = rows_object(t.rows(t.hypergrad));
      d["realgrad"] = rows_object(t.rows(t.realgrad));
      return d;
    });
  }>(cls, "state_dict", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const bool strict = a.given(1) ? to_bool(a[1], "strict") : true;
    return with_transformer<true>(s, [&](Transformer& t) {
      load_state(t, a[0], strict);
      return nb::none();
    });
  }>(cls, "load_state_dict", "($self, state, *, strict=True)");
  method<[](nb::handle s, Args&) -> nb::object {
    return with_transformer(s, [](Transformer& t) { return wrap_canvas_snapshot(t.snapshot(std::nullopt)); });
  }>(cls, "snapshot", "($self)");
}

// Top-level functions.

nb::object apply_vision_update(nb::handle, Args& a) {
  const float weight = a.given(4) ? to_f32(a[4], "weight") : 1.0f;
  const bool include_patch = a.given(5) ? to_bool(a[5], "include_patch") : false;
  PyCanvasTransformer* p = transformer_object(a[1]);
  if (!p) throw_type_error(conversion_text(a[1], "CanvasTransformer"));
  Transformer& t = p->state.get(panic_exception_type());
  // Held over the whole update, including the call to the vision object's project(), so the
  // snapshot shows the result of this update alone.
  ExclusiveBorrow borrow(p->borrow);
  std::vector<std::vector<float>> patch = emit_patch(t, a[0], weight);
  // Gradients are added after the canvas has been refreshed, and the weight does not scale them.
  if (a.present(2)) t.accumulate(t.hypergrad, a[2]);
  if (a.present(3)) t.accumulate(t.realgrad, a[3]);
  // The patch is computed in either case because computing it refreshes the canvas; include_patch
  // only decides whether the snapshot carries it.
  return wrap_canvas_snapshot(t.snapshot(include_patch ? std::optional(std::move(patch)) : std::nullopt));
}

nb::object zrelativity_heatmap(nb::handle, Args& a) {
  std::optional<theory::ZRelativityModel> model = copy_zrelativity_model(a[0]);
  if (!model) throw_argument_error("model", conversion_text(a[0], "ZRelativityModel"));
  std::string field = a.given(1) ? to_string(a[1], "field") : "block";
  // Built before the field name is examined, so a model whose bundle fails reports that error even
  // when the name is unknown too.
  auto bundle = model->tensor_bundle();
  if (!bundle) throw_tensor_error(bundle.error());
  // Lowers ASCII letters only, independent of locale: "Block" selects the block metric. The error
  // for an unknown name shows the lowered text.
  for (char& c : field)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Points into bundle, which must stay alive until tensor_to_rows has returned.
  const tensor::Tensor* chosen = nullptr;
  if (field == "block") chosen = &bundle->block_metric;
  else if (field == "effective") chosen = &bundle->effective_metric;
  else if (field == "gauge") chosen = &bundle->gauge_field;
  else if (field == "moduli") chosen = &bundle->scalar_moduli;
  else if (field == "field_equation") chosen = &bundle->field_equation;
  else if (field == "warp") {
    if (!bundle->warp) throw_value_error("warp factor not present on model");
    chosen = &*bundle->warp;
  } else {
    throw_value_error("unknown ZRelativity field '" + field +
                      "' (expected block/effective/gauge/moduli/field_equation/warp)");
  }
  return tensor_to_rows(*chosen);
}

nb::object canvas_canonical_palette(nb::handle, Args& a) {
  const std::string name = to_string(a[0], "name");
  const auto palette = pure::parse_canvas_palette(name);
  if (!palette) throw_value_error("unknown palette '" + name + "'");
  switch (*palette) {
    case pure::CanvasPalette::BlueMagenta: return nb::str("blue-magenta");
    case pure::CanvasPalette::Turbo: return nb::str("turbo");
    case pure::CanvasPalette::Grayscale: return nb::str("grayscale");
  }
  // Reached only when none of the three cases matched.
  return nb::str("blue-magenta");
}

nb::object canvas_available_palettes(nb::handle, Args&) {
  nb::list out = new_list();
  // These spellings must stay equal to the ones canvas_canonical_palette returns.
  for (const char* name : {"blue-magenta", "turbo", "grayscale"}) out.append(nb::str(name));
  return out;
}

}  // namespace

nb::handle canvas_transformer_class() {
  return class_once<PyCanvasTransformer>(kSpec, init_class, init_slot<init>(kInit), true);
}

void add_vision_functions(nb::handle m) {
  // The order of names fixes the argument indexes the function reads: hypergrad is 2, realgrad 3,
  // weight 4 and include_patch 5.
  def<apply_vision_update>(m, "apply_vision_update",
                           "(vision, canvas, *, hypergrad=None, realgrad=None, weight=1.0, include_patch=False)");
  def<canvas_available_palettes>(m, "canvas_available_palettes", "()");
  def<canvas_canonical_palette>(m, "canvas_canonical_palette", "(name)");
  def<zrelativity_heatmap>(m, "zrelativity_heatmap", "(model, field=\"block\")");
}

}  // namespace qn::py
