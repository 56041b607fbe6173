// The canvas projector: folds the queued relation patches of its fractal
// scheduler into a width x height colour surface (RGBA bytes), normalised with
// a smoothed running range and coloured by one of three palettes, and keeps a
// vector field of four floats per pixel (value, colour mapped to [-1, 1]) from
// which it builds trail packets and feedback patches. Owned by one object; the
// scheduler handle may be shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pure/canvas/fractal_scheduler.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::pure {

enum class CanvasPalette : std::uint8_t { BlueMagenta, Turbo, Grayscale };

// Trimmed, ASCII case-insensitive: "blue", "blue-magenta", "blue_magenta",
// "turbo", "gray", "grayscale", "grey", "greyscale"; nothing for other names.
std::optional<CanvasPalette> parse_canvas_palette(std::string_view name);
// The colour of x in [0, 1]: bytes R, G, B, A from the lowest (A is 255).
std::uint32_t canvas_palette_rgba(CanvasPalette palette, float x);

struct CanvasVectorField {
  std::vector<std::array<float, 4>> data;  // (v, r, g, b) per pixel, row-major
  std::size_t width = 0;
  std::size_t height = 0;
};

struct CanvasNormalizer {
  bool has_range = false;
  float min = 0.0f;
  float max = 0.0f;
  float smoothing = 0.2f;
  float min_span = 0.001f;
};

struct CanvasTrailVertex {
  float x, y, z, v, r, g, b;
};
struct CanvasTrail {
  std::vector<CanvasTrailVertex> vertices;
  std::size_t width = 0;
  std::size_t height = 0;
  float curvature = 0.0f;
};

struct CanvasZPatch {
  tensor::Tensor relation;
  float coherence = 0.0f;
  float tension = 0.0f;
  std::uint32_t depth = 0;
};

// Recolours `surface` from `relation` (which must be height x width).
tensor::Status canvas_surface_pixels(std::vector<std::uint8_t>& surface, std::size_t width, std::size_t height,
                                     const tensor::Tensor& relation, CanvasNormalizer& normalizer,
                                     CanvasPalette palette, CanvasVectorField& field);

class CanvasProjector {
 public:
  static constexpr std::uint64_t kMaxPixels = (std::uint64_t{1} << 62) - 1;

  // The scheduler's error first, then width/height 0 (InvalidDimensions) and
  // more than 2^62 - 1 pixels (TensorVolumeExceeded "canvas_surface_pixels"),
  // all before anything is allocated; a failed allocation is an error too.
  static tensor::Result<CanvasProjector> create(std::size_t capacity, std::size_t width, std::size_t height);

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  const std::vector<std::uint8_t>& rgba() const { return rgba_; }
  const tensor::Tensor& relation() const { return relation_; }
  const CanvasVectorField& vector_field() const { return field_; }
  const CanvasNormalizer& normalizer() const { return normalizer_; }
  CanvasPalette palette() const { return palette_; }
  void set_palette(CanvasPalette palette) { palette_ = palette; }
  void reset_normalizer() { normalizer_.has_range = false; }
  FractalScheduler& scheduler() { return scheduler_; }

  tensor::Status push_patch(tensor::Tensor relation, float coherence, float tension, std::uint32_t depth);
  tensor::Status refresh();
  tensor::Result<tensor::Tensor> refresh_tensor();
  tensor::Result<std::vector<std::uint8_t>> refresh_rgba();
  tensor::Result<CanvasTrail> emit_wasm_trail(float curvature);
  static std::vector<float> trail_vertices(const CanvasTrail& trail);
  tensor::Result<CanvasZPatch> emit_zspace_patch(std::uint32_t depth, float coherence, float tension);

  // Spectral views of the vector field (canvas_spectral.cpp).
  tensor::Result<tensor::Tensor> refresh_vector_fft_tensor(bool inverse);
  tensor::Result<tensor::Tensor> vector_fft_power(bool inverse) const;
  tensor::Result<tensor::Tensor> refresh_vector_fft_power_db_tensor(bool inverse);

 private:
  CanvasProjector(FractalScheduler scheduler, std::size_t width, std::size_t height)
      : scheduler_(std::move(scheduler)), width_(width), height_(height) {}
  FractalScheduler scheduler_;
  std::size_t width_;
  std::size_t height_;
  std::vector<std::uint8_t> rgba_;
  CanvasVectorField field_;
  tensor::Tensor relation_;
  CanvasNormalizer normalizer_;
  CanvasPalette palette_ = CanvasPalette::BlueMagenta;
};

}  // namespace qn::pure
