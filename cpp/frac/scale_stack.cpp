/*
 * Turns a field into a curve of scale against the fraction of cells that see enough contrast
 * nearby, then derives measures from that curve. Both factories validate their input, then hand
 * scan a predicate that decides one cell from a precomputed list of neighbour offsets. scan
 * rebuilds that list for each scale, marks cells in a mask and stores a running maximum. The
 * derived measures read only the stored samples, so the field is not needed after construction.
 * persistence turns the samples into rises, which interface_density and moment consume, while the
 * remaining measures read the samples directly.
 */
#include "frac/scale_stack.h"

#include <cmath>
#include <limits>

namespace qn::frac {

namespace {

constexpr double kEps = 2.220446049250313e-16;

std::optional<ScaleStackError> validate(std::span<const double> scales, float threshold) {
  if (scales.empty()) return ScaleStackError::no_scales();
  if (threshold < 0.0f) return ScaleStackError::negative_threshold();
  // Starting from zero lets the ordering test cover the first scale too, and equal neighbours are
  // rejected as well as falling ones.
  double prev = 0.0;
  for (double s : scales) {
    // A NaN scale is neither positive nor ordered: rejected with the same message.
    if (std::isnan(s) || s <= 0.0 || s <= prev) return ScaleStackError::invalid_scales();
    prev = s;
  }
  return std::nullopt;
}

// Rounds up to a whole radius of at least 1, so 0.3 gives 1 and 2.1 gives 3. Values of 2^64 or
// more saturate before the cast, because converting an out-of-range double to an integer is
// undefined.
std::uint64_t radius_of(double scale) {
  const double c = std::ceil(scale);
  std::uint64_t r;
  if (!(c > 0.0)) {
    r = 0;
  } else if (c >= 18446744073709551616.0) {
    r = std::numeric_limits<std::uint64_t>::max();
  } else {
    r = static_cast<std::uint64_t>(c);
  }
  return r < 1 ? 1 : r;
}

// The lattice points of the closed ball of radius r in d dimensions, restricted to
// components that can reach an in-bounds neighbour (|o_k| < len_k): offsets beyond an
// axis length are out of bounds for every cell, so dropping them changes no decision
// while keeping the work bounded by the grid for very large scales.
class Neighbourhood {
 public:
  // Counts through the box from -reach to +reach with the last axis fastest and keeps the points
  // whose squared length is within r squared. With r = 1 and two axes of length 2 or more, that
  // leaves five offsets: the centre and its four direct neighbours. The square of r is held in 128
  // bits because r can fill all 64.
  Neighbourhood(std::uint64_t r, std::span<const std::size_t> lens) : d_(lens.size()) {
    const unsigned __int128 r2 = static_cast<unsigned __int128>(r) * r;
    std::vector<std::int64_t> reach(d_);
    for (std::size_t k = 0; k < d_; ++k) {
      const std::uint64_t lim = lens[k] == 0 ? 0 : static_cast<std::uint64_t>(lens[k] - 1);
      reach[k] = static_cast<std::int64_t>(r < lim ? r : lim);
    }
    std::vector<std::int64_t> o(d_);
    for (std::size_t k = 0; k < d_; ++k) o[k] = -reach[k];
    for (;;) {
      unsigned __int128 sum = 0;
      for (std::int64_t v : o) sum += static_cast<unsigned __int128>(v * v);
      if (sum <= r2) offsets_.insert(offsets_.end(), o.begin(), o.end());
      std::size_t k = d_;
      while (k > 0) {
        --k;
        if (o[k] < reach[k]) {
          ++o[k];
          break;
        }
        o[k] = -reach[k];
        // Wrapping the first axis means the whole box has been visited.
        if (k == 0) return;
      }
      if (d_ == 0) return;
    }
  }
  // With no axes nothing is stored, so the single empty offset is reported directly instead of
  // dividing by zero.
  std::size_t count() const { return d_ == 0 ? 1 : offsets_.size() / d_; }
  const std::int64_t* offset(std::size_t i) const { return offsets_.data() + i * d_; }

 private:
  std::size_t d_;
  std::vector<std::int64_t> offsets_;
};

// Flat position of cell + offset over the given axes, or false when out of bounds.
bool neighbour_flat(std::span<const std::size_t> cell, const std::int64_t* off, std::span<const std::size_t> lens,
                    std::span<const std::size_t> strides, std::size_t& flat) {
  flat = 0;
  for (std::size_t k = 0; k < cell.size(); ++k) {
    const std::int64_t c = static_cast<std::int64_t>(cell[k]) + off[k];
    // The sign is tested first, since a negative coordinate would turn into a huge value in the
    // unsigned comparison.
    if (c < 0 || static_cast<std::uint64_t>(c) >= lens[k]) return false;
    flat += static_cast<std::size_t>(c) * strides[k];
  }
  return true;
}

// An empty list of lengths counts as one cell; a zero length makes the count zero, which scan
// handles separately.
std::size_t cell_count(std::span<const std::size_t> lens) {
  std::size_t n = 1;
  for (std::size_t l : lens) n *= l;
  return n;
}

bool all_zero(const std::int64_t* off, std::size_t d) {
  for (std::size_t k = 0; k < d; ++k) {
    if (off[k] != 0) return false;
  }
  return true;
}

double distance(SemanticMetric metric, const std::vector<float>& a, const std::vector<float>& b) {
  if (metric == SemanticMetric::Euclidean) {
    double sum = 0.0;
    for (std::size_t f = 0; f < a.size(); ++f) {
      const double diff = static_cast<double>(a[f] - b[f]);
      sum += diff * diff;
    }
    return std::sqrt(sum);
  }
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (std::size_t f = 0; f < a.size(); ++f) {
    const double x = a[f];
    const double y = b[f];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  // A vector of almost no length has no usable direction, so it counts as distance 0 from
  // everything and cannot exceed a non-negative threshold. This also keeps the division below away
  // from zero.
  if (na <= kEps || nb <= kEps) return 0.0;
  double c = dot / (std::sqrt(na) * std::sqrt(nb));
  // Rounding can push the quotient slightly past 1 in magnitude; the clamp keeps the returned
  // distance between 0 and 2.
  c = c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c);
  return 1.0 - c;
}

// Appends one sample per scale; mark(cell, neighbourhood) decides each cell.
template <class Mark>
std::vector<ScaleSample> scan(std::span<const double> scales, std::span<const std::size_t> lens, Mark mark) {
  std::vector<ScaleSample> out;
  out.reserve(scales.size());
  const std::size_t cells = cell_count(lens);
  std::vector<std::size_t> shape(lens.begin(), lens.end());
  double prev = 0.0;
  for (double s : scales) {
    double fraction = 0.0;
    // A field with a zero-length axis gets fraction 0 at every scale, which avoids 0/0.
    if (cells > 0) {
      const Neighbourhood nb(radius_of(s), lens);
      ByteMask mask(lens);
      std::size_t flat = 0;
      // flat advances in step with the iterator, so it numbers the cells in row-major order over
      // lens, whatever strides the underlying data has.
      for (MultiIndexIter it(shape); !it.done(); it.next(), ++flat) {
        if (mark(it.index(), nb)) mask.set(flat, 1);
      }
      fraction = static_cast<double>(mask.sum()) / static_cast<double>(cells);
    }
    // The running maximum starts at 0 and never falls. For the field {0,0,1,1} with threshold 0.5,
    // scale 1 marks the two middle cells (0.5) and scale 2 marks all four (1.0).
    const double value = fraction > prev ? fraction : prev;
    out.push_back({s, value});
    prev = value;
  }
  return out;
}

}  // namespace

std::string ScaleStackError::message() const {
  switch (kind_) {
    case Kind::NoScales: return "scale stack requires at least one scale";
    case Kind::InvalidScales: return "scales must be strictly increasing and positive";
    case Kind::NegativeThreshold: return "threshold must be non-negative";
    case Kind::FeatureAxisOutOfBounds:
      return "feature axis " + std::to_string(axis_) + " out of bounds for field with " + std::to_string(ndim_) +
             " axes";
    case Kind::EmptyFeatureAxis: return "semantic fields require a non-empty feature axis";
  }
  return {};
}

std::expected<ScaleStack, ScaleStackError> ScaleStack::from_scalar_field(NdArray field, std::span<const double> scales,
                                                                         float threshold) {
  if (auto err = validate(scales, threshold)) return std::unexpected(*err);
  const std::vector<std::size_t>& lens = field.shape();
  const std::vector<std::size_t>& strides = field.strides();
  const std::span<const float> data = field.data();
  const std::size_t d = lens.size();
  ScaleStack stack;
  stack.mode_ = ScaleStackMode{};
  stack.threshold_ = threshold;
  // A cell is marked when the range over its whole ball, itself included, strictly exceeds the
  // threshold, so the two extremes may both be neighbours. The scan stops as soon as the range is
  // wide enough. NaN values fail both comparisons and leave the range untouched.
  stack.samples_ = scan(scales, lens, [&](std::span<const std::size_t> cell, const Neighbourhood& nb) {
    // A field without axes has a single cell and no neighbours to contrast with.
    if (d == 0) return false;
    float mn = std::numeric_limits<float>::infinity();
    float mx = -std::numeric_limits<float>::infinity();
    std::size_t flat;
    for (std::size_t i = 0; i < nb.count(); ++i) {
      if (!neighbour_flat(cell, nb.offset(i), lens, strides, flat)) continue;
      const float v = data[flat];
      if (v < mn) mn = v;
      if (v > mx) mx = v;
      if (mx - mn > threshold) return true;
    }
    return false;
  });
  return stack;
}

std::expected<ScaleStack, ScaleStackError> ScaleStack::from_semantic_field(NdArray embeddings,
                                                                           std::span<const double> scales,
                                                                           std::size_t feature_axis,
                                                                           SemanticMetric metric, float threshold) {
  if (auto err = validate(scales, threshold)) return std::unexpected(*err);
  const std::size_t ndim = embeddings.ndim();
  if (feature_axis >= ndim) return std::unexpected(ScaleStackError::feature_axis_out_of_bounds(feature_axis, ndim));
  const std::size_t features = embeddings.shape()[feature_axis];
  if (features == 0) return std::unexpected(ScaleStackError::empty_feature_axis());

  // The feature axis is dropped from the lattice while the other axes keep their original strides,
  // so a cell's flat position is that of its feature 0. Shape {2,3,4} with feature axis 1 gives
  // lens {2,4}, strides {12,1} and a feature stride of 4.
  std::vector<std::size_t> lens, strides;
  for (std::size_t k = 0; k < ndim; ++k) {
    if (k == feature_axis) continue;
    lens.push_back(embeddings.shape()[k]);
    strides.push_back(embeddings.strides()[k]);
  }
  const std::size_t fstride = embeddings.strides()[feature_axis];
  const std::span<const float> data = embeddings.data();
  const std::size_t d = lens.size();
  const double thr = static_cast<double>(threshold);
  // Both buffers are reused across cells and scales; a holds the current cell's vector while b is
  // overwritten for each neighbour.
  std::vector<float> a(features), b(features);
  auto gather = [&](std::size_t base, std::vector<float>& out) {
    for (std::size_t f = 0; f < features; ++f) out[f] = data[base + f * fstride];
  };

  ScaleStack stack;
  stack.mode_ = ScaleStackMode{ScaleStackMode::Kind::Semantic, metric, feature_axis};
  stack.threshold_ = threshold;
  // Compares the centre with each neighbour in turn, unlike the scalar scan, which also sees
  // contrast between two neighbours. One distance strictly above the threshold marks the cell.
  stack.samples_ = scan(scales, lens, [&](std::span<const std::size_t> cell, const Neighbourhood& nb) {
    if (d == 0) return false;
    std::size_t base = 0;
    for (std::size_t k = 0; k < d; ++k) base += cell[k] * strides[k];
    gather(base, a);
    std::size_t flat;
    for (std::size_t i = 0; i < nb.count(); ++i) {
      const std::int64_t* off = nb.offset(i);
      if (all_zero(off, d)) continue;
      if (!neighbour_flat(cell, off, lens, strides, flat)) continue;
      gather(flat, b);
      if (distance(metric, a, b) > thr) return true;
    }
    return false;
  });
  return stack;
}

// Lists only the intervals where the curve climbs, starting from value 0 at scale 0. Samples (1,
// 0.5), (2, 0.5), (3, 1.0) give steps 0 to 1 and 2 to 3, each with rise 0.5. A flat sample still
// moves prev_scale forward, so a step spans just the last interval.
std::vector<PersistenceStep> ScaleStack::persistence() const {
  std::vector<PersistenceStep> steps;
  double prev_scale = 0.0;
  double prev_value = 0.0;
  for (const ScaleSample& s : samples_) {
    const double diff = s.value - prev_value;
    const double rise = diff > 0.0 ? diff : 0.0;
    if (rise > 0.0) steps.push_back({prev_scale, s.scale, rise});
    prev_scale = s.scale;
    prev_value = s.value;
  }
  return steps;
}

// Slope of the first rise: going from 0 to 0.5 between scales 0 and 2 gives 0.25. The width has a
// floor so that very close scales cannot cause a division by zero.
std::optional<double> ScaleStack::interface_density() const {
  const std::vector<PersistenceStep> steps = persistence();
  if (steps.empty()) return std::nullopt;
  const PersistenceStep& st = steps.front();
  const double width = st.scale - st.previous_scale;
  return st.rise / (width > kEps ? width : kEps);
}

// Sums each rise times its interval midpoint raised to order. Steps 0 to 1 and 1 to 2 with rise
// 0.5 each give 0.5 * 0.5 + 1.5 * 0.5 = 1.0 for order 1.
double ScaleStack::moment(std::int32_t order) const {
  auto powi = [](double x, std::int32_t n) {
    // Widening before negation matters for the smallest 32-bit order, whose negative does not fit
    // in 32 bits.
    std::uint64_t e = n < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(n)) : static_cast<std::uint64_t>(n);
    double result = 1.0;
    double base = x;
    while (e != 0) {
      if (e & 1u) result *= base;
      base *= base;
      e >>= 1;
    }
    return n < 0 ? 1.0 / result : result;
  };
  // Negative zero is the exact identity of floating-point addition; a curve with no rises
  // therefore returns -0.0.
  double sum = -0.0;
  for (const PersistenceStep& st : persistence()) sum += powi((st.previous_scale + st.scale) / 2.0, order) * st.rise;
  return sum;
}

// Fits a least-squares line to log value against log scale and subtracts its slope from
// ambient_dim. Samples (1, 0.25) and (2, 0.5) have slope 1, so an ambient dimension of 2 yields 1.
// The window counts leading samples, including those skipped for having value 0.
std::optional<double> ScaleStack::boundary_dimension(double ambient_dim, std::size_t window) const {
  if (samples_.size() < 2 || window < 2) return std::nullopt;
  std::vector<double> xs, ys;
  const std::size_t limit = samples_.size() < window ? samples_.size() : window;
  for (std::size_t i = 0; i < limit; ++i) {
    const double s = samples_[i].scale;
    const double v = samples_[i].value;
    if (v <= 0.0) continue;
    const double x = std::log(s > kEps ? s : kEps);
    if (v >= 1.0) {
      // Saturated samples flatten the fit, so they are used only until two points exist; after
      // that the first one ends the collection.
      if (xs.size() >= 2) break;
      xs.push_back(x);
      ys.push_back(std::log(1.0 - kEps));
      continue;
    }
    xs.push_back(x);
    ys.push_back(std::log(v > kEps ? v : kEps));
  }
  if (xs.size() < 2) return std::nullopt;
  double mx = 0.0, my = 0.0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    mx += xs[i];
    my += ys[i];
  }
  mx /= static_cast<double>(xs.size());
  my /= static_cast<double>(ys.size());
  double sxx = 0.0, sxy = 0.0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    sxx += (xs[i] - mx) * (xs[i] - mx);
    sxy += (xs[i] - mx) * (ys[i] - my);
  }
  // Without spread in the log scales the slope is undefined.
  if (sxx <= kEps) return std::nullopt;
  return ambient_dim - sxy / sxx;
}

std::optional<double> ScaleStack::coherence_break_scale(double level) const {
  // Written as a negated range test so that a NaN level is rejected too.
  if (!(level >= 0.0 && level <= 1.0)) return std::nullopt;
  for (const ScaleSample& s : samples_) {
    if (s.value >= level) return s.scale;
  }
  return std::nullopt;
}

std::vector<std::optional<double>> ScaleStack::coherence_profile(std::span<const double> levels) const {
  std::vector<std::optional<double>> out;
  out.reserve(levels.size());
  for (double level : levels) out.push_back(coherence_break_scale(level));
  return out;
}

}  // namespace qn::frac
