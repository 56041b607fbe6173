/*
 * Tests the canvas pipeline from queued patches to pixels and spectra. Patches enter a bounded
 * queue, a fold turns them into a weighted mean of unit-length relations, and the projector
 * normalises that mean, colours it and keeps a per-pixel vector field. Trails, feedback patches
 * and row-wise Fourier transforms are then derived from the result. Expected numbers are mostly
 * small enough to work out by hand, and the failure cases check which error wins and what state
 * survives it.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "pure/canvas/canvas_projector.h"
#include "pure/canvas/canvas_spectral.h"
#include "pure/canvas/fractal_scheduler.h"

namespace qn::pure {
namespace {

using frac::Complex;
using Kind = tensor::TensorError::Kind;
using tensor::Tensor;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The dereference takes success for granted, so r * c must equal the length of v.
Tensor make(size_t r, size_t c, std::vector<float> v) { return *Tensor::from_vec(r, c, std::move(v)); }
std::vector<float> values(const Tensor& t) { return {t.data().begin(), t.data().end()}; }
// Coherence and tension must be positive, or there is no patch to dereference. The defaults give a
// weight of 1 / (1 + 1) = 0.5.
FractalPatch patch(Tensor t, float coherence = 1.0f, float tension = 1.0f) {
  return *FractalPatch::create(std::move(t), coherence, tension, 0);
}

TEST(FractalSchedulerQueue, CapacityEvictionPopAndWeights) {
  auto bad = FractalScheduler::create(0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "fractal scheduler capacity must not be empty for this computation");

  auto one = *FractalScheduler::create(1);
  // The weights are 2 / (1 + 1) = 1 and 3 / (2 + 1) = 1. With room for one patch the second push
  // drops the first, so the total stays 1 and does not grow to 2.
  one.push(patch(make(1, 1, {1}), 2, 1));
  one.push(patch(make(1, 1, {2}), 3, 2));
  EXPECT_EQ(one.len(), 1u);
  EXPECT_EQ(one.total_weight(), 1.0f);
  EXPECT_EQ(one.pop()->relation.data()[0], 2.0f);

  auto q = *FractalScheduler::create(2);
  q.push(patch(make(1, 1, {1}), 2, 1));
  q.push(patch(make(1, 1, {2}), 3, 2));
  EXPECT_EQ(q.total_weight(), 2.0f);
  // The third patch weighs 0.5 and pushes out the oldest, value 1. The queue then holds 2 and 3,
  // so pop returns 2 and leaves a total of 0.5.
  q.push(patch(make(1, 1, {3}), 1, 1));
  EXPECT_EQ(q.len(), 2u);
  EXPECT_EQ(q.pop()->relation.data()[0], 2.0f);
  EXPECT_EQ(q.total_weight(), 0.5f);
  EXPECT_TRUE(q.pop().has_value());
  EXPECT_FALSE(q.pop().has_value());
  EXPECT_EQ(q.total_weight(), 0.0f);
  FractalScheduler shared = q;  // handles share one queue
  // Pushed through the copy and counted through the original.
  shared.push(patch(make(1, 1, {4})));
  EXPECT_EQ(q.len(), 1u);

  auto huge = FractalScheduler::create(std::numeric_limits<size_t>::max());
  ASSERT_TRUE(huge.has_value());  // nothing reserved up front
  EXPECT_EQ(huge->len(), 0u);
}

TEST(FractalSchedulerQueue, PatchChecks) {
  struct Case {
    float coherence, tension;
    Kind kind;
  };
  // NaN compares false with everything, so a plain "coherence <= 0" test would let it in. In the
  // last row both values are bad and the coherence is the one reported.
  const Case cases[] = {{0, 1, Kind::NonPositiveCoherence},
                        {kNaN, 1, Kind::NonPositiveCoherence},
                        {1, -1, Kind::NonPositiveTension},
                        {1, kNaN, Kind::NonPositiveTension},
                        {-1, -1, Kind::NonPositiveCoherence}};
  for (const Case& c : cases) {
    auto p = FractalPatch::create(make(1, 1, {1}), c.coherence, c.tension, 3);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind(), c.kind);
  }
}

TEST(FractalSchedulerFold, WeightedMeanOfUnitRelations) {
  auto q = *FractalScheduler::create(8);
  auto empty = q.fold();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "fractal scheduler queue must not be empty for this computation");
  // The norm of (3, 4) is 5, so the unit relation is (0.6, 0.8). The doubled copy has the same
  // unit relation, which makes the mean independent of the scale of each patch.
  const std::vector<float> r{3, 0, 4, 0, 0, 0};
  q.push(patch(make(2, 3, r)));
  std::vector<float> twice = r;
  for (float& v : twice) v *= 2;
  q.push(patch(make(2, 3, twice)));
  const auto folded = values(*q.fold());
  const std::vector<float> unit{0.6f, 0, 0.8f, 0, 0, 0};
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(folded[i], unit[i], 1e-6f);
  EXPECT_EQ(q.len(), 2u);  // folding leaves the queue

  // Unequal weights: (2/2) against (1/(1+3)) = 0.25.
  auto w = *FractalScheduler::create(4);
  w.push(patch(make(1, 2, {1, 0}), 2, 1));
  w.push(patch(make(1, 2, {0, 1}), 1, 3));
  const auto mixed = values(*w.fold());
  EXPECT_NEAR(mixed[0], 1.0f / 1.25f, 1e-6f);
  EXPECT_NEAR(mixed[1], 0.25f / 1.25f, 1e-6f);

  // A zero relation has norm 0 and cannot be scaled to unit length; the fold must yield zeros, not
  // NaN from 0 / 0.
  auto zeros = *FractalScheduler::create(2);
  zeros.push(patch(make(2, 2, {0, 0, 0, 0})));
  EXPECT_EQ(values(*zeros.fold()), std::vector<float>(4, 0.0f));

  auto shapes = *FractalScheduler::create(2);
  // Both relations hold six values, so only a comparison of rows and columns can tell them apart.
  shapes.push(patch(make(2, 3, std::vector<float>(6, 1))));
  shapes.push(patch(make(3, 2, std::vector<float>(6, 1))));
  auto mismatch = shapes.fold();
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), Kind::ShapeMismatch);
}

// Finite weights coherence / (tension + 1) whose sum overflows (3e38 each) or
// whose reciprocal overflows (subnormal weights): the fold is still the
// weighted mean of the unit relations, compared with a double-precision mean.
TEST(FractalSchedulerFold, ExtremeFiniteWeightsStillGiveTheWeightedMean) {
  struct Case {
    std::vector<std::pair<float, float>> coherence_tension;
  };
  // The weights of row one are about 3e38 each, and their sum of 6e38 is beyond the float maximum
  // of about 3.4e38. In row three the weight is 1e-40 / 2 = 5e-41, whose reciprocal 2e40 is just
  // as far out of range.
  const std::vector<Case> cases = {
      {{{3e38f, 1e-7f}, {3e38f, 1e-7f}}},
      {{{3e38f, 1e-7f}, {1e38f, 1e-7f}}},
      {{{1e-40f, 1.0f}}},
      {{{1e-40f, 1.0f}, {3e-40f, 1.0f}}},
      {{{1e-44f, 0.5f}, {2e-39f, 1.0f}}},
  };
  const std::vector<std::vector<float>> relations = {{3, 0, 4}, {0, -2, 0}};
  // The relations above divided by their norms, 5 and 2, with the sign kept. Row i belongs to
  // patch i, so a case can hold at most two patches.
  const std::vector<std::vector<float>> units = {{0.6f, 0, 0.8f}, {0, -1, 0}};
  for (const Case& c : cases) {
    auto q = *FractalScheduler::create(4);
    double den = 0.0;
    std::vector<double> num(3, 0.0);
    for (std::size_t i = 0; i < c.coherence_tension.size(); ++i) {
      const auto [coherence, tension] = c.coherence_tension[i];
      FractalPatch p = patch(make(1, 3, relations[i]), coherence, tension);
      // Takes the weight as the patch itself rounds it, so the comparison covers the fold's
      // arithmetic and not the rounding of a tiny weight. It must be read before the patch is
      // moved into the queue.
      const double w = p.weight();
      ASSERT_GT(w, 0.0);
      // Summed in double, where even 6e38 is far from overflow.
      den += w;
      for (std::size_t k = 0; k < 3; ++k) num[k] += w * units[i][k];
      q.push(std::move(p));
    }
    auto folded = q.fold();
    ASSERT_TRUE(folded.has_value()) << c.coherence_tension[0].first << ": " << folded.error().message();
    const auto got = values(*folded);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(got[k], num[k] / den, 1e-5) << c.coherence_tension[0].first << " entry " << k;
    }
  }
}

// An infinite coherence gives an infinite weight; once that patch leaves the
// queue the running total is the sum of the weights still queued, not NaN.
TEST(FractalSchedulerQueue, TotalWeightRecoversAfterAnInfiniteWeightLeaves) {
  auto evicted = *FractalScheduler::create(2);
  evicted.push(patch(make(1, 1, {1}), kInf, 1));
  evicted.push(patch(make(1, 1, {1}), 2, 1));
  EXPECT_EQ(evicted.total_weight(), kInf);
  // What remains is 2 / 2 + 6 / 3 = 3. Taking the infinite weight off an infinite total would give
  // NaN, so subtraction alone cannot produce this.
  evicted.push(patch(make(1, 1, {1}), 6, 2));  // evicts the infinite one
  EXPECT_EQ(evicted.total_weight(), 3.0f);

  auto popped = *FractalScheduler::create(4);
  popped.push(patch(make(1, 1, {1}), kInf, 1));
  popped.push(patch(make(1, 1, {1}), 4, 1));
  // Removes the infinite patch, the oldest, and leaves 4 / 2 = 2.
  ASSERT_TRUE(popped.pop().has_value());
  EXPECT_EQ(popped.total_weight(), 2.0f);
  ASSERT_TRUE(popped.pop().has_value());
  EXPECT_EQ(popped.total_weight(), 0.0f);
}

TEST(CanvasPaletteColours, NamesAndColours) {
  struct Name {
    const char* text;
    std::optional<CanvasPalette> palette;
  };
  // Case and surrounding blanks are ignored, and blue-magenta may be written with a hyphen or an
  // underscore. Separators are not dropped in general, though: grey-scale is refused while
  // greyscale is accepted.
  const Name names[] = {{"blue", CanvasPalette::BlueMagenta},      {"BLUE_MAGENTA", CanvasPalette::BlueMagenta},
                        {"blue-magenta", CanvasPalette::BlueMagenta}, {"  turbo ", CanvasPalette::Turbo},
                        {"Gray", CanvasPalette::Grayscale},         {"grey", CanvasPalette::Grayscale},
                        {"greyscale", CanvasPalette::Grayscale},    {"grayscale", CanvasPalette::Grayscale},
                        {"grey-scale", std::nullopt},               {"red", std::nullopt}};
  for (const Name& n : names) EXPECT_EQ(parse_canvas_palette(n.text), n.palette) << n.text;
  // Unpacks the colour word: red is the lowest byte, alpha the highest.
  const auto rgba = [](std::uint32_t c) {
    return std::vector<unsigned>{c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF, c >> 24};
  };
  EXPECT_EQ(rgba(canvas_palette_rgba(CanvasPalette::BlueMagenta, 0)), (std::vector<unsigned>{255, 0, 0, 255}));
  EXPECT_EQ(rgba(canvas_palette_rgba(CanvasPalette::BlueMagenta, 1)), (std::vector<unsigned>{0, 127, 255, 255}));
  // Channels are truncated and not rounded: 0.5 * 255 = 127.5 becomes 127.
  EXPECT_EQ(rgba(canvas_palette_rgba(CanvasPalette::Grayscale, 0.5f)), (std::vector<unsigned>{127, 127, 127, 255}));
  // Turbo at 0 is its constants (34.61, 23.31, 27.2) truncated.
  EXPECT_EQ(rgba(canvas_palette_rgba(CanvasPalette::Turbo, 0)), (std::vector<unsigned>{34, 23, 27, 255}));
  // A NaN handed straight to the palette gives 0. The surface code below behaves differently and
  // shows mid-grey for it.
  EXPECT_EQ(rgba(canvas_palette_rgba(CanvasPalette::Grayscale, kNaN))[0], 0u);
}

TEST(CanvasProjectorSurface, CreationLimits) {
  // The arguments are capacity, width and height, while the relation is height by width, here 3 x
  // 4. The surface takes four bytes per pixel: 4 * 3 * 4 = 48.
  auto p = *CanvasProjector::create(4, 4, 3);
  EXPECT_EQ(p.rgba(), std::vector<std::uint8_t>(48, 0));
  EXPECT_EQ(p.relation().rows(), 3u);
  EXPECT_EQ(p.relation().cols(), 4u);
  EXPECT_EQ(values(p.relation()), std::vector<float>(12, 0.0f));
  struct Case {
    size_t capacity, width, height;
    std::string message;
  };
  // The order of the limits shows in the messages. 2^31 * 2^31 = 2^62 still fits in 64 bits and is
  // refused as too large, whereas 2^40 * 2^40 does not fit and is reported as the saturated value
  // 2^64 - 1.
  const Case cases[] = {
      {0, 4, 4, "fractal scheduler capacity"},
      {1, 0, 4, "invalid tensor dimensions (4 x 0)"},
      {1, size_t{1} << 31, size_t{1} << 31, "canvas_surface_pixels' volume 4611686018427387904"},
      {1, size_t{1} << 40, size_t{1} << 40, "volume 18446744073709551615"},
  };
  for (const Case& c : cases) {
    auto r = CanvasProjector::create(c.capacity, c.width, c.height);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
}

TEST(CanvasProjectorSurface, RefreshNormalisesAndColours) {
  auto p = *CanvasProjector::create(4, 3, 2);
  auto empty = p.refresh();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), Kind::EmptyInput);

  ASSERT_TRUE(p.push_patch(make(2, 3, std::vector<float>(6, 5)), 1, 1, 0).has_value());
  ASSERT_TRUE(p.refresh().has_value());
  // The fold scales the relation to unit length first, so the normaliser sees 5 / sqrt(150), about
  // 0.408, and not 5.
  const float unit = 5.0f / std::sqrt(6 * 25.0f);
  EXPECT_FLOAT_EQ(p.normalizer().min, unit);
  // A constant relation has no spread. The range is widened by 0.001 so that normalising does not
  // divide by zero, and the pixels land at 0.
  EXPECT_FLOAT_EQ(p.normalizer().max, unit + 0.001f);
  EXPECT_EQ(p.rgba()[0], 255);  // x = 0 in blue-magenta
  // Slot 0 of a field entry is the normalised value; slot 1 corresponds to the red byte, 255
  // scaled to 1.
  EXPECT_EQ(p.vector_field().data[0][0], 0.0f);
  EXPECT_EQ(p.vector_field().data[0][1], 1.0f);

  p.reset_normalizer();
  EXPECT_FALSE(p.normalizer().has_range);

  // A NaN relation has a NaN norm, and the fold cannot scale it: the refresh
  // fails and the surface keeps its colours (the NaN colouring itself is
  // covered with canvas_surface_pixels below).
  auto n = *CanvasProjector::create(1, 2, 1);
  ASSERT_TRUE(n.push_patch(make(1, 2, {kNaN, kNaN}), 1, 1, 0).has_value());
  auto nan_fold = n.refresh();
  ASSERT_FALSE(nan_fold.has_value());
  EXPECT_EQ(nan_fold.error().kind(), Kind::NonFiniteValue);
  EXPECT_EQ(n.rgba(), std::vector<std::uint8_t>(8, 0));
}

TEST(CanvasProjectorSurface, SmoothingFollowsTheDataDirectly) {
  std::vector<std::uint8_t> surface;
  CanvasVectorField field;
  // Shared by the next two calls, because smoothing only shows when a range is already there.
  CanvasNormalizer norm;
  ASSERT_TRUE(canvas_surface_pixels(surface, 2, 1, make(1, 2, {0, 1}), norm, CanvasPalette::Grayscale, field)
                  .has_value());
  ASSERT_TRUE(canvas_surface_pixels(surface, 2, 1, make(1, 2, {0, 10}), norm, CanvasPalette::Grayscale, field)
                  .has_value());
  // The old maximum keeps 0.8 of its weight: 0.8 * 1 + 0.2 * 10 = 2.8.
  EXPECT_FLOAT_EQ(norm.max, 2.8f);
  EXPECT_EQ(field.data.size(), 2u);
  CanvasNormalizer fresh;
  ASSERT_TRUE(canvas_surface_pixels(surface, 2, 1, make(1, 2, {kNaN, kNaN}), fresh, CanvasPalette::Grayscale, field)
                  .has_value());
  // With no finite value there is nothing to take a range from. The pixels fall back to 0.5, which
  // is 127 in greyscale.
  EXPECT_FALSE(fresh.has_range);
  EXPECT_EQ(surface[0], 127);
  EXPECT_EQ(field.data[1][0], 0.5f);
  CanvasNormalizer with_inf;
  ASSERT_TRUE(canvas_surface_pixels(surface, 2, 1, make(1, 2, {0, kInf}), with_inf, CanvasPalette::Grayscale, field)
                  .has_value());
  // One infinity is enough to leave the range unset, even though the other value is finite.
  EXPECT_FALSE(with_inf.has_range);
  // Two values either way, but a surface 2 wide and 1 high needs a 1 x 2 relation. The message
  // gives the relation on the left and the surface on the right.
  auto shape = canvas_surface_pixels(surface, 2, 1, make(2, 1, {0, 1}), norm, CanvasPalette::Grayscale, field);
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error().message(), "shape mismatch: left=(2, 1), right=(1, 2) cannot be combined");
}

TEST(CanvasProjectorSurface, TrailAndFeedbackPatch) {
  auto p = *CanvasProjector::create(2, 2, 1);
  ASSERT_TRUE(p.push_patch(make(1, 2, {0, 1}), 1, 1, 0).has_value());
  auto trail = *p.emit_wasm_trail(0.5f);
  ASSERT_EQ(trail.vertices.size(), 2u);
  // Vertices sit at pixel centres: (0 + 0.5) / 2 = 0.25 and (1 + 0.5) / 2 = 0.75 across, and 0.5 /
  // 1 down.
  EXPECT_FLOAT_EQ(trail.vertices[0].x, 0.25f);
  EXPECT_FLOAT_EQ(trail.vertices[1].x, 0.75f);
  EXPECT_FLOAT_EQ(trail.vertices[0].y, 0.5f);
  EXPECT_FLOAT_EQ(trail.vertices[1].z, std::tanh(0.5f) * trail.vertices[1].v);
  // Each vertex is flattened to seven floats.
  EXPECT_EQ(CanvasProjector::trail_vertices(trail).size(), 14u);
  auto zp = *p.emit_zspace_patch(3, 0.5f, 2.0f);
  EXPECT_EQ(zp.relation.rows(), 1u);
  EXPECT_EQ(zp.relation.cols(), 2u);
  EXPECT_EQ(zp.depth, 3u);
  // Coherence must be positive, so zero is refused, just as it is for a patch created directly.
  EXPECT_FALSE(p.emit_zspace_patch(1, 0.0f, 1.0f).has_value());
  EXPECT_EQ(p.emit_zspace_patch(1, 1.0f, kNaN).error().kind(), Kind::NonPositiveTension);
  // A folded relation of another shape replaces the relation, the surface stays.
  const auto before = p.rgba();
  // The loop below pops the older 1 x 2 patch. With both still queued the fold itself would fail
  // on their shapes, and the surface step meant here would not be reached.
  ASSERT_TRUE(p.push_patch(make(2, 1, {1, 1}), 1, 1, 0).has_value());
  while (p.scheduler().len() > 1) p.scheduler().pop();
  auto wrong = p.refresh();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), Kind::ShapeMismatch);
  EXPECT_EQ(p.rgba(), before);
  EXPECT_EQ(p.relation().rows(), 2u);
}

TEST(CanvasSpectral, TransformsOfAnyLength) {
  // A unit impulse has a flat spectrum, so all three outputs must be 1.
  std::vector<Complex> three{{1, 0}, {0, 0}, {0, 0}};
  ASSERT_TRUE(canvas_fft(three, false).has_value());
  for (const auto& z : three) {
    EXPECT_NEAR(z.re, 1.0f, 1e-6f);
    EXPECT_NEAR(z.im, 0.0f, 1e-6f);
  }
  // The inverse divides by the length: 3 / 3 = 1 in each place.
  std::vector<Complex> inv{{3, 0}, {0, 0}, {0, 0}};
  ASSERT_TRUE(canvas_fft(inv, true).has_value());
  for (const auto& z : inv) EXPECT_NEAR(z.re, 1.0f, 1e-6f);
  std::vector<Complex> none;
  EXPECT_EQ(canvas_fft(none, false).error().message(), "canvas_fft must not be empty for this computation");
  // A round trip on a length that is not a power of two, and the radix-2 path on one that is.
  for (size_t n : {5u, 6u, 8u}) {
    std::vector<Complex> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = {static_cast<float>(i) - 1.5f, 0.25f * static_cast<float>(i)};
    auto y = x;
    ASSERT_TRUE(canvas_fft(y, false).has_value());
    // Output 0 of the forward transform is the plain sum of the input, without scaling. For n = 5
    // the real parts add up to 2.5.
    float dc = 0;
    for (const auto& z : x) dc += z.re;
    EXPECT_NEAR(y[0].re, dc, 1e-5f) << n;
    ASSERT_TRUE(canvas_fft(y, true).has_value());
    for (size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(y[i].re, x[i].re, 1e-5f) << n;
      EXPECT_NEAR(y[i].im, x[i].im, 1e-5f) << n;
    }
  }
}

TEST(CanvasSpectral, VectorSpectrumAndPowerOfProjectors) {
  for (auto [w, h] : {std::pair<size_t, size_t>{2, 2}, {3, 2}, {5, 1}}) {
    auto p = *CanvasProjector::create(2, w, h);
    // The widths 2, 3 and 5 cover both a power of two and other lengths.
    std::vector<float> rel(w * h);
    for (size_t i = 0; i < rel.size(); ++i) rel[i] = static_cast<float>(i % 3);
    ASSERT_TRUE(p.push_patch(make(h, w, rel), 1, 1, 0).has_value());
    auto spectrum = *p.refresh_vector_fft_tensor(false);
    EXPECT_EQ(spectrum.rows(), h);
    // Eight columns per pixel: four channels, each as a real and an imaginary part. The power
    // tensor below has one value per channel, so four.
    EXPECT_EQ(spectrum.cols(), w * 8);
    // Column 0 of each row holds the channel sums (the DC term), imaginary part 0.
    const auto s = values(spectrum);
    for (size_t row = 0; row < h; ++row) {
      float sum_v = 0;
      // The sum stays within one row, because rows are transformed separately.
      for (size_t col = 0; col < w; ++col) sum_v += p.vector_field().data[row * w + col][0];
      EXPECT_NEAR(s[row * w * 8], sum_v, 1e-5f);
      EXPECT_NEAR(s[row * w * 8 + 1], 0.0f, 1e-5f);
    }
    auto db = *p.refresh_vector_fft_power_db_tensor(false);
    EXPECT_EQ(db.rows(), h);
    EXPECT_EQ(db.cols(), w * 4);
    for (float v : db.data()) EXPECT_GE(v, -120.0f);
  }
  // One row of two pixels takes 1 * 2 * 8 = 16 floats. Zero power would be minus infinity in
  // decibels, so it is held at the floor of -120.
  const std::vector<float> zero(16, 0.0f);
  auto both = *canvas_fft_power_spectrum(1, 2, zero);
  EXPECT_EQ(values(both.second), std::vector<float>(8, -120.0f));
  std::vector<float> with_nan(16, 0.0f);
  with_nan[0] = kNaN;
  EXPECT_EQ(canvas_fft_power_spectrum(1, 2, with_nan)->second.data()[0], -120.0f);
  // Real and imaginary part are both 1, so the power is 1 + 1 = 2, about 3 dB.
  EXPECT_FLOAT_EQ(canvas_fft_power_spectrum(1, 2, std::vector<float>(16, 1.0f))->second.data()[0],
                  10.0f * std::log10(2.0f));
  EXPECT_EQ(canvas_fft_power_spectrum(0, 2, zero).error().kind(), Kind::InvalidDimensions);
  EXPECT_EQ(canvas_fft_power_spectrum(1, 3, zero).error().message(), "data length mismatch: expected 24, got 16");
  CanvasVectorField bad;
  bad.width = 2;
  bad.height = 2;
  // Three entries where 2 * 2 = 4 are needed.
  bad.data.resize(3);
  EXPECT_EQ(canvas_vector_fft(bad, false).error().kind(), Kind::DataLength);
  // The data length is still wrong, so this shows that an empty field is recognised before the
  // length is compared.
  bad.width = 0;
  EXPECT_EQ(canvas_vector_fft(bad, false).error().kind(), Kind::EmptyInput);
  // 2^62 pixels against three entries: the volume limit is reported, not the length.
  bad.width = size_t{1} << 31;
  bad.height = size_t{1} << 31;
  EXPECT_EQ(canvas_vector_fft(bad, false).error().kind(), Kind::TensorVolumeExceeded);
}

TEST(CanvasSpectral, InfiniteZSpacePatch) {
  auto p = *emit_zspace_patch(96, 1.5f, 1024.0f);
  // The support starts at the reciprocal of the zoom, 1 / 1024.
  EXPECT_NEAR(p.support.first, 0.0009765625f, 1e-7f);
  EXPECT_NEAR(p.support.second, 2.5027f, 1e-3f);
  // This is tanh of the mean weight. With both end weights halved, 96 weights add up to 95.
  EXPECT_NEAR(p.eta_bar(), std::tanh(95.0f / 96.0f), 1e-6f);
  EXPECT_EQ(p.density.size(), 96u);
  auto def = *emit_zspace_patch_default(1.5f);
  EXPECT_EQ(def.zoom, 1024.0f);
  EXPECT_EQ(def.mellin_weights, p.mellin_weights);
  // Arguments out of range are replaced and not refused: the count 2 is raised to 4, the dimension
  // 0.1 to 0.5, and a NaN zoom becomes 1024. The mean weight is then 3 / 4.
  auto small = *emit_zspace_patch(2, 0.1f, kNaN);
  EXPECT_EQ(small.mellin_weights, (std::vector<float>{0.5f, 1, 1, 0.5f}));
  EXPECT_NEAR(small.eta_bar(), std::tanh(0.75f), 1e-6f);
  EXPECT_EQ(small.dimension, 0.5f);
  EXPECT_EQ(small.zoom, 1024.0f);
  EXPECT_EQ(emit_zspace_patch(4, 1.0f, 0.5f)->zoom, 1.0f);
  // density_k = ((k + 1) / n)^(d / 2) |sample_k| at k = n - 1 is |sample|.
  const float x_last = std::exp(3 * ((std::fabs(std::log(1.0f)) + 1.0f) / 4.0f) - std::log(1.0f));
  EXPECT_NEAR(emit_zspace_patch(4, 1.0f, 1.0f)->density[3],
              std::hypot(std::cos(std::sqrt(1.0f + x_last)), std::tanh(x_last)), 1e-5f);
  // Unlike the zoom, a NaN dimension has no fallback and is an error.
  auto nan_dim = emit_zspace_patch(8, kNaN, 2.0f);
  ASSERT_FALSE(nan_dim.has_value());
  EXPECT_EQ(nan_dim.error().message(), "invalid value: dimension");
  EXPECT_EQ(InfiniteZSpacePatch{}.eta_bar(), 0.0f);
}

}  // namespace
}  // namespace qn::pure
