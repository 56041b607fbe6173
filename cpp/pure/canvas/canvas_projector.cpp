/*
 * Turns a relation tensor into RGBA bytes and a per-pixel vector field, then builds trails and
 * patches from that field. Patches enter through push_patch; refresh folds the scheduler's content
 * into relation_ and passes it to canvas_surface_pixels, which updates the running range and
 * paints both outputs together. The refresh_ and emit_ methods here call refresh first, so their
 * results are current, and each successful repaint of finite data also moves the smoothed range
 * one step. The range is the state carried between frames: the same relation can get different
 * colours depending on what came before.
 */
#include "pure/canvas/canvas_projector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "util/text_trim.h"

namespace qn::pure {

using tensor::Tensor;
using tensor::TensorError;

namespace {

// Changes only A to Z and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through unharmed.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A channel value in f32, clamped to [0, 255] and truncated toward zero (NaN gives 0).
std::uint32_t channel(float value) {
  if (!(value > 0.0f)) return 0;
  return static_cast<std::uint32_t>(std::min(value, 255.0f));
}

// Evaluates a fifth-degree polynomial by Horner's rule, highest power first. The red coefficients
// give 34.61 at x = 0 and their sum, about 144.06, at x = 1, which channel truncates to 34 and
// 144. The clamp catches places where the fit leaves the byte range.
float turbo(float x, const float (&c)[6]) {
  float p = c[0];
  for (int i = 1; i < 6; ++i) p = p * x + c[i];
  return std::clamp(p / 255.0f, 0.0f, 1.0f) * 255.0f;
}

// Ordered from x^5 down to the constant and scaled to 0..255, so the last entries are the colour
// at x = 0: 34, 23, 27 after truncation.
constexpr float kTurboR[6] = {14825.05f, -38394.49f, 33300.12f, -10793.56f, 1172.33f, 34.61f};
constexpr float kTurboG[6] = {1641.93f, -4372.56f, 3934.66f, -1224.52f, 557.33f, 23.31f};
constexpr float kTurboB[6] = {234.125f, -1177.27f, 2144.05f, -1449.66f, 321.15f, 27.2f};

// The shifts fix the byte order by value, independent of the machine's endianness: pure red
// becomes 0xFF0000FF. Arguments above 255 would spill into the next channel, so they must come
// from channel.
std::uint32_t pack(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r | (g << 8) | (b << 16) | (255u << 24); }

float unit_of(std::uint32_t byte) { return static_cast<float>(byte) / 255.0f * 2.0f - 1.0f; }

TensorError allocation_error(const char* what) {
  return TensorError::generic(std::string("canvas ") + what + " could not be allocated");
}

}  // namespace

// Trimming comes before lowering, and the match is on the whole name: " Turbo " is accepted,
// "turbo2" is not.
std::optional<CanvasPalette> parse_canvas_palette(std::string_view name) {
  const std::string key = lower_ascii(util::trim_unicode_whitespace(name));
  if (key == "blue" || key == "blue-magenta" || key == "blue_magenta") return CanvasPalette::BlueMagenta;
  if (key == "turbo") return CanvasPalette::Turbo;
  if (key == "gray" || key == "grayscale" || key == "grey" || key == "greyscale") return CanvasPalette::Grayscale;
  return std::nullopt;
}

std::uint32_t canvas_palette_rgba(CanvasPalette palette, float x) {
  switch (palette) {
    case CanvasPalette::Grayscale: {
      const std::uint32_t v = channel(255.0f * x);
      return pack(v, v, v);
    }
    // Red falls while blue rises, and green is halved as an integer after truncation. So x = 0
    // gives (255, 0, 0), x = 0.5 gives (127, 63, 127) and x = 1 gives (0, 127, 255).
    case CanvasPalette::BlueMagenta:
      return pack(channel(255.0f * (1.0f - x)), channel(255.0f * x) / 2, channel(255.0f * x));
    case CanvasPalette::Turbo:
      return pack(channel(turbo(x, kTurboR)), channel(turbo(x, kTurboG)), channel(turbo(x, kTurboB)));
  }
  // Reached only for a value outside the enumerators; it yields opaque black.
  return pack(0, 0, 0);
}

// Works in two passes: the first finds the value range and blends it into the normaliser, the
// second maps values to [0, 1] and paints. A wrong shape is refused before the surface, the field
// or the normaliser is changed.
tensor::Status canvas_surface_pixels(std::vector<std::uint8_t>& surface, std::size_t width, std::size_t height,
                                     const Tensor& relation, CanvasNormalizer& normalizer, CanvasPalette palette,
                                     CanvasVectorField& field) {
  if (relation.rows() != height || relation.cols() != width) {
    return tensor::fail(TensorError::shape_mismatch(relation.shape(), {height, width}));
  }
  const std::size_t n = width * height;
  field.width = width;
  field.height = height;
  field.data.resize(n, {0.0f, 0.0f, 0.0f, 0.0f});
  surface.resize(n * 4, 0);
  const auto values = relation.data();
  float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
  bool any = false;
  for (float v : values) {
    // NaN is left out so that it cannot disturb the range; any records whether a real number was
    // seen.
    if (std::isnan(v)) continue;
    any = true;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // A frame with an infinity, or with nothing but NaN, leaves the stored range alone, so one bad
  // frame does not spoil the colours of the next.
  if (any && std::isfinite(lo) && std::isfinite(hi)) {
    if (normalizer.has_range) {
      // The smoothing factor is the weight of the new frame. With 0.2, a stored maximum of 1 and a
      // new one of 6, the result is 0.2 * 6 + 0.8 * 1 = 2, so a sudden peak shifts the colours
      // gradually.
      const float s = normalizer.smoothing;
      lo = s * lo + (1.0f - s) * normalizer.min;
      hi = s * hi + (1.0f - s) * normalizer.max;
    }
    normalizer.min = lo;
    normalizer.max = hi;
    normalizer.has_range = true;
    // Keeps the divisor below above zero for a constant frame: a first frame of all 3s gets the
    // range 3 to 3.001 and maps to x = 0.
    if (normalizer.max - normalizer.min < normalizer.min_span) normalizer.max = normalizer.min + normalizer.min_span;
  }
  // Surface and field are written together from one colour, so they cannot drift apart. The field
  // stores x itself, not the raw relation value.
  const auto paint = [&](std::size_t i, float x) {
    const std::uint32_t c = canvas_palette_rgba(palette, x);
    const std::uint32_t r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
    surface[4 * i] = static_cast<std::uint8_t>(r);
    surface[4 * i + 1] = static_cast<std::uint8_t>(g);
    surface[4 * i + 2] = static_cast<std::uint8_t>(b);
    surface[4 * i + 3] = 255;
    field.data[i] = {x, unit_of(r), unit_of(g), unit_of(b)};
  };
  if (normalizer.has_range) {
    const float span = normalizer.max - normalizer.min;
    for (std::size_t i = 0; i < n && i < values.size(); ++i) {
      // The smoothed range lags behind the data, so values may fall outside it; the clamps pin
      // them to the ends of the palette.
      float x = (values[i] - normalizer.min) / span;
      if (x < 0.0f) x = 0.0f;
      if (x > 1.0f) x = 1.0f;
      paint(i, x);
    }
  } else {
    // No usable range has been seen yet, so the whole canvas takes the palette's middle colour.
    for (std::size_t i = 0; i < n; ++i) paint(i, 0.5f);
  }
  return {};
}

tensor::Result<CanvasProjector> CanvasProjector::create(std::size_t capacity, std::size_t width, std::size_t height) {
  auto scheduler = FractalScheduler::create(capacity);
  if (!scheduler) return tensor::fail(scheduler.error());
  if (width == 0 || height == 0) return tensor::fail(TensorError::invalid_dimensions(height, width));
  std::size_t pixels = 0;
  if (__builtin_mul_overflow(width, height, &pixels) || pixels > kMaxPixels) {
    // The product is computed again to tell the two causes apart: one that overflows is reported
    // as the largest 64-bit number, one that is merely too large by its true value.
    const std::uint64_t volume = __builtin_mul_overflow(width, height, &pixels)
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : static_cast<std::uint64_t>(pixels);
    return tensor::fail(TensorError::tensor_volume_exceeded("canvas_surface_pixels", volume, kMaxPixels));
  }
  CanvasProjector p(std::move(*scheduler), width, height);
  try {
    // A vector asked for more than max_size throws length_error, which the handler below does not
    // catch; throwing bad_alloc here leads both cases to the same error.
    if (pixels > p.rgba_.max_size() / 4 || pixels > p.field_.data.max_size()) throw std::bad_alloc();
    p.rgba_.assign(pixels * 4, 0);
    p.field_.data.assign(pixels, {0.0f, 0.0f, 0.0f, 0.0f});
  } catch (const std::bad_alloc&) {
    return tensor::fail(allocation_error("surface"));
  }
  p.field_.width = width;
  p.field_.height = height;
  try {
    auto zeros = Tensor::zeros(height, width);
    if (!zeros) return tensor::fail(zeros.error());
    p.relation_ = std::move(*zeros);
  } catch (const std::bad_alloc&) {
    return tensor::fail(allocation_error("relation"));
  }
  return p;
}

// FractalPatch::create judges the arguments, and a patch it refuses never reaches the scheduler.
// Nothing is painted until the next refresh.
tensor::Status CanvasProjector::push_patch(Tensor relation, float coherence, float tension, std::uint32_t depth) {
  auto patch = FractalPatch::create(std::move(relation), coherence, tension, depth);
  if (!patch) return tensor::fail(patch.error());
  scheduler_.push(std::move(*patch));
  return {};
}

tensor::Status CanvasProjector::refresh() {
  auto folded = scheduler_.fold();
  if (!folded) return tensor::fail(folded.error());
  // With an equal shape the values are copied into the existing tensor; otherwise the folded
  // tensor takes its place, and the shape check in canvas_surface_pixels decides whether it can be
  // painted.
  if (folded->shape() == relation_.shape()) {
    const auto src = folded->data();
    auto dst = relation_.make_data_mut();
    std::copy(src.begin(), src.begin() + std::min(src.size(), dst.size()), dst.begin());
  } else {
    relation_ = std::move(*folded);
  }
  return canvas_surface_pixels(rgba_, width_, height_, relation_, normalizer_, palette_, field_);
}

tensor::Result<Tensor> CanvasProjector::refresh_tensor() {
  if (auto ok = refresh(); !ok) return tensor::fail(ok.error());
  return relation_;
}

// Returns a copy of the bytes, which later refreshes do not alter; rgba() gives the live surface
// without copying or refreshing.
tensor::Result<std::vector<std::uint8_t>> CanvasProjector::refresh_rgba() {
  if (auto ok = refresh(); !ok) return tensor::fail(ok.error());
  return rgba_;
}

tensor::Result<CanvasTrail> CanvasProjector::emit_wasm_trail(float curvature) {
  if (auto ok = refresh(); !ok) return tensor::fail(ok.error());
  CanvasTrail trail;
  trail.width = width_;
  trail.height = height_;
  trail.curvature = curvature;
  const std::size_t w = std::max<std::size_t>(width_, 1), h = std::max<std::size_t>(height_, 1);
  // tanh keeps the height factor within [-1, 1] for any finite curvature: 0 flattens the trail to
  // z = 0, and a negative curvature turns it downwards.
  const float z_scale = std::tanh(curvature);
  trail.vertices.reserve(field_.data.size());
  for (std::size_t i = 0; i < field_.data.size(); ++i) {
    const auto& e = field_.data[i];
    // Adding 0.5 puts the vertex at the pixel's centre, in coordinates from 0 to 1. On a 4 x 2
    // canvas, pixel 5 is column 1 of row 1 and lands at x = 0.375, y = 0.75.
    const float x = (static_cast<float>(i % w) + 0.5f) / static_cast<float>(w);
    const float y = (static_cast<float>(i / w) + 0.5f) / static_cast<float>(h);
    trail.vertices.push_back({x, y, z_scale * e[0], e[0], e[1], e[2], e[3]});
  }
  return trail;
}

// Flattens to seven floats per vertex in the order of the struct's fields, so vertex k starts at
// index 7 * k.
std::vector<float> CanvasProjector::trail_vertices(const CanvasTrail& trail) {
  std::vector<float> out;
  out.reserve(trail.vertices.size() * 7);
  for (const auto& v : trail.vertices) out.insert(out.end(), {v.x, v.y, v.z, v.v, v.r, v.g, v.b});
  return out;
}

tensor::Result<CanvasZPatch> CanvasProjector::emit_zspace_patch(std::uint32_t depth, float coherence, float tension) {
  if (auto ok = refresh(); !ok) return tensor::fail(ok.error());
  std::vector<float> values;
  values.reserve(field_.data.size());
  // Takes the first field component, the normalised value, so the patch holds clamped palette
  // positions and not the folded relation's own scale.
  for (const auto& e : field_.data) values.push_back(e[0]);
  auto relation = Tensor::from_vec(height_, width_, std::move(values));
  if (!relation) return tensor::fail(relation.error());
  // Written as a negated comparison so that NaN is refused along with zero and negatives. These
  // checks follow the refresh, so a refresh error is reported ahead of a bad argument.
  if (!(coherence > 0.0f)) return tensor::fail(TensorError::non_positive_coherence(coherence));
  if (!(tension > 0.0f)) return tensor::fail(TensorError::non_positive_tension(tension));
  return CanvasZPatch{std::move(*relation), coherence, tension, depth};
}

}  // namespace qn::pure
