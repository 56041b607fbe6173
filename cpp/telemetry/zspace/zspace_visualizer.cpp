/*
 * Turns per-region weights into three 3 x 3 reports by walking the nine regions in one fixed
 * order, pushing one grid value and one "cells" object for each. Callers fill a snapshot through
 * observe, then either ask it for its own report or hand it to push_frame, whose history the delta
 * and volatility reports read. All nine regions must be in a snapshot before a report reads it,
 * since the lookup panics on a gap. Each report fills its metadata first, then emits its events
 * while the grid is still intact, and last moves both into the result.
 */
#include "telemetry/zspace/zspace_visualizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/core_events.h"
#include "tensor/observe.h"
#include "util/panic.h"

namespace qn::telemetry {
namespace {

// Welford's running mean and sum of squared deviations in T, and the sample
// deviation from them; the count stops at UINT32_MAX.
template <class T>
struct RunningDeviation {
  std::uint32_t count = 0;
  T mean = 0, m2 = 0;
  // The deviation is taken before and after the mean moves, and the product of the two feeds m2.
  // For weights 1 and 3, the second call has d = 2, mean = 2 and m2 = (3 - 2) * 2 = 2, so std_dev
  // gives sqrt(2 / 1), about 1.414.
  void add(T v) {
    if (count < UINT32_MAX) ++count;
    const T d = v - mean;
    mean += d / static_cast<T>(count);
    m2 += (v - mean) * d;
  }
  // Below two samples the result is 0, which also avoids dividing by zero. fmax returns its other
  // argument when one is NaN, so a NaN m2 comes out as 0; callers that must notice it have to look
  // at m2 itself.
  T std_dev() const { return count > 1 ? std::sqrt(std::fmax(m2 / static_cast<T>(count - 1), T{0})) : T{0}; }
};

using tensor::MetaValue;

constexpr std::size_t kCells = 9;

// The nine regions: spin band outer, radius band inner.
constexpr std::array<ZSpaceRegionKey, kCells> kRegionOrder = {{
    {ZSpaceSpinBand::Leading, ZSpaceRadiusBand::Core},
    {ZSpaceSpinBand::Leading, ZSpaceRadiusBand::Mantle},
    {ZSpaceSpinBand::Leading, ZSpaceRadiusBand::Edge},
    {ZSpaceSpinBand::Neutral, ZSpaceRadiusBand::Core},
    {ZSpaceSpinBand::Neutral, ZSpaceRadiusBand::Mantle},
    {ZSpaceSpinBand::Neutral, ZSpaceRadiusBand::Edge},
    {ZSpaceSpinBand::Trailing, ZSpaceRadiusBand::Core},
    {ZSpaceSpinBand::Trailing, ZSpaceRadiusBand::Mantle},
    {ZSpaceSpinBand::Trailing, ZSpaceRadiusBand::Edge},
}};

constexpr float kFloatEpsilon = 1.1920929e-7f;

// Looks up without inserting, so a missing region stops the report instead of appearing as a zero
// weight. The reference points into the snapshot and lives only as long as its map entry.
const ZSpaceRegionWeight& weight_at(const ZSpaceRegionSnapshot& snapshot, const ZSpaceRegionKey& key) {
  const auto it = snapshot.weights.find(key);
  if (it == snapshot.weights.end()) panic("all region keys must be present in the snapshot");
  return it->second;
}

// Counts are stored as doubles, exact up to 2^53; beyond that they round, so 9007199254740993 is
// stored as 9007199254740992.
MetaValue count_value(std::uint64_t n) { return MetaValue::f64(static_cast<double>(n)); }

// "key", "spin" and "radius" of a region.
MetaValue cell_object(const ZSpaceRegionKey& key) {
  MetaValue cell = MetaValue::object();
  cell.put_str("key", key.label());
  cell.put_str("spin", spin_band_label(key.spin));
  cell.put_str("radius", radius_band_label(key.radius));
  return cell;
}

// The label order must match kRegionOrder, because the grid itself carries only bare numbers: spin
// names the rows and radius the columns.
void put_axes(AttributionMetadata& meta) {
  meta.insert_extra("spin_axis", MetaValue::string("spin.leading,spin.neutral,spin.trailing"));
  meta.insert_extra("radius_axis", MetaValue::string("radius.core,radius.mantle,radius.edge"));
}

// An absent value leaves its key out altogether, unlike ema_loss in a weights cell, which is
// written as null.
void put_optional(AttributionMetadata& meta, const char* key, const std::optional<float>& value) {
  if (value) meta.insert_extra(key, MetaValue::f32(*value));
}

// Steps are unsigned and push_frame doesn't check their order, so a newest step below the oldest
// gives 0 instead of wrapping: 10 then 7 yields 0, not a number near 2^64.
std::uint64_t step_span(const ZSpaceRegionEntry& first, const ZSpaceRegionEntry& last) {
  return last.step >= first.step ? last.step - first.step : 0;
}

// The values must come in kRegionOrder, spin outer and radius inner, so index 5 is Neutral and
// Edge (row 1, column 2).
AttributionReport grid_report(AttributionMetadata meta, std::vector<float> values) {
  return AttributionReport::make(std::move(meta), 3, 3, std::move(values));
}

}  // namespace

ZSpaceRegionSnapshot ZSpaceRegionSnapshot::make(float default_weight) {
  ZSpaceRegionSnapshot snapshot;
  // Written as a greater-than test so that NaN, which fails every comparison, becomes 0 along with
  // negative arguments.
  snapshot.default_weight = default_weight > 0.0f ? default_weight : 0.0f;
  return snapshot;
}

void ZSpaceRegionSnapshot::observe(const ZSpaceRegionWeight& weight) { weights.insert_or_assign(weight.key, weight); }

AttributionReport ZSpaceRegionSnapshot::weights_report() const {
  AttributionMetadata meta;
  meta.algorithm = "zspace-region-weights";
  put_axes(meta);
  meta.insert_extra("default_weight", MetaValue::f64(default_weight));
  put_optional(meta, "global_loss_ema", global_loss_ema);
  put_optional(meta, "condition_min_spin", condition_min_spin);
  put_optional(meta, "condition_min_radius", condition_min_radius);

  std::vector<float> grid;
  grid.reserve(kCells);
  MetaValue cells = MetaValue::array();
  std::uint64_t total_samples = 0;
  // The maximum starts at 0, so it stays 0 when no weight is positive. A NaN weight never replaces
  // it but does turn the sum into NaN.
  float combined_sum = 0.0f, combined_max = 0.0f;
  for (const ZSpaceRegionKey& key : kRegionOrder) {
    const ZSpaceRegionWeight& w = weight_at(*this, key);
    grid.push_back(w.combined_weight);
    MetaValue cell = cell_object(key);
    cell.put_f32("base_weight", w.base_weight);
    cell.put_f32("adaptive_multiplier", w.adaptive_multiplier);
    cell.put_f32("combined_weight", w.combined_weight);
    cell.put_uint("samples", w.samples);
    cell.put("ema_loss", w.ema_loss ? MetaValue::f32(*w.ema_loss) : MetaValue::null());
    cells.push(std::move(cell));
    // The room left is tested before adding, so the total stops at UINT64_MAX instead of wrapping.
    total_samples = total_samples > UINT64_MAX - w.samples ? UINT64_MAX : total_samples + w.samples;
    combined_sum += w.combined_weight;
    if (w.combined_weight > combined_max) combined_max = w.combined_weight;
  }
  meta.insert_extra("cells", std::move(cells));

  // Declared outside the branch because the metadata event below takes it either way; without a
  // descriptor it stays empty and has_value() tells the two cases apart.
  std::string highlight_key;
  if (descriptor) {
    const ZSpaceRegionKey key = descriptor->key();
    highlight_key = key.label();
    MetaValue highlight = cell_object(key);
    highlight.put_f32("spin_alignment", descriptor->spin_alignment);
    highlight.put_f32("normalized_radius", descriptor->normalized_radius);
    highlight.put_f32("curvature_radius", descriptor->curvature_radius);
    highlight.put_f32("geodesic_radius", descriptor->geodesic_radius);
    highlight.put_uint("sheet_index", descriptor->sheet_index);
    highlight.put_uint("sheet_count", descriptor->sheet_count);
    highlight.put_uint("topological_sector", descriptor->topological_sector);
    meta.insert_extra("highlight", std::move(highlight));
    // The enum values serve directly as grid coordinates, so both band enums must be numbered from
    // 0 in the order used by kRegionOrder; reordering one would point the highlight at the wrong
    // cell.
    meta.insert_extra("highlight_row", count_value(static_cast<std::uint64_t>(key.spin)));
    meta.insert_extra("highlight_col", count_value(static_cast<std::uint64_t>(key.radius)));
  }

  constexpr std::string_view kOp = "zspace_region_heatmap_report";
  tensor::emit_op_event(kOp, {kCells}, {3, 3});
  // Must run before the return, which moves the grid away.
  emit_zspace_region_heatmap_report_metadata(kOp, grid, *this, descriptor.has_value(), highlight_key, total_samples,
                                             combined_sum, combined_max);
  return grid_report(std::move(meta), std::move(grid));
}

void ZSpaceRegionVisualizer::push_frame(std::uint64_t step, ZSpaceRegionSnapshot snapshot) {
  // The zero test comes first because any size is >= 0: without it an unlimited history would pop
  // from an empty deque on its first push. Popping before appending keeps the size from ever
  // passing a non-zero capacity.
  if (capacity_ != 0 && history_.size() >= capacity_) history_.pop_front();
  history_.push_back(ZSpaceRegionEntry{std::move(snapshot), step});
}

// Reads only the two ends of the history; frames between them count towards history_window but
// don't affect the deltas. Once a bounded history is full, each push also moves the starting point
// forward.
std::optional<AttributionReport> ZSpaceRegionVisualizer::delta_report() const {
  if (history_.size() < 2) return std::nullopt;
  const ZSpaceRegionEntry& first = history_.front();
  const ZSpaceRegionEntry& last = history_.back();
  AttributionMetadata meta;
  meta.algorithm = "zspace-region-delta";
  meta.insert_extra("history_window", count_value(history_.size()));
  meta.insert_extra("history_capacity", count_value(capacity_));
  meta.insert_extra("delta_step_span", count_value(step_span(first, last)));
  meta.insert_extra("delta_step_start", count_value(first.step));
  meta.insert_extra("delta_step_end", count_value(last.step));
  put_optional(meta, "delta_global_start", first.snapshot.global_loss_ema);
  put_optional(meta, "delta_global_end", last.snapshot.global_loss_ema);
  put_axes(meta);
  meta.insert_extra("default_weight", MetaValue::f64(last.snapshot.default_weight));

  std::vector<float> grid;
  grid.reserve(kCells);
  MetaValue cells = MetaValue::array();
  // The maxima hold magnitudes while the sum keeps signs: deltas of 0.3 and -0.5 give max_delta
  // 0.5 and a sum of -0.2.
  float max_delta = 0.0f, max_relative = 0.0f, delta_sum = 0.0f;
  std::uint64_t positive = 0, negative = 0;
  for (const ZSpaceRegionKey& key : kRegionOrder) {
    const float start = weight_at(first.snapshot, key).combined_weight;
    const float end = weight_at(last.snapshot, key).combined_weight;
    const float delta = end - start;
    // A start too close to zero would blow up the ratio, so it reports 0. From 0.5 to 0.75 the
    // delta is 0.25 and the ratio 0.5; a negative start flips the sign, as -2 to -1 gives -0.5.
    const float relative = std::fabs(start) > kFloatEpsilon ? delta / start : 0.0f;
    grid.push_back(delta);
    MetaValue cell = cell_object(key);
    cell.put_f32("start_weight", start);
    cell.put_f32("end_weight", end);
    cell.put_f32("delta", delta);
    cell.put_f32("relative_delta", relative);
    cells.push(std::move(cell));
    if (std::fabs(delta) > max_delta) max_delta = std::fabs(delta);
    if (std::fabs(relative) > max_relative) max_relative = std::fabs(relative);
    delta_sum += delta;
    // Unchanged and NaN deltas fall in neither count, so the two need not add up to nine.
    if (delta > 0.0f) ++positive;
    if (delta < 0.0f) ++negative;
  }
  meta.insert_extra("cells", std::move(cells));

  constexpr std::string_view kOp = "zspace_region_delta_report";
  tensor::emit_op_event(kOp, {history_.size(), kCells}, {3, 3});
  emit_zspace_region_delta_report_metadata(kOp, *this, last, first, kCells, max_delta, max_relative, delta_sum,
                                           positive, negative);
  return grid_report(std::move(meta), std::move(grid));
}

std::optional<AttributionReport> ZSpaceRegionVisualizer::volatility_report() const {
  if (history_.size() < 2) return std::nullopt;
  const ZSpaceRegionEntry& first = history_.front();
  const ZSpaceRegionEntry& last = history_.back();
  AttributionMetadata meta;
  meta.algorithm = "zspace-region-volatility";
  meta.insert_extra("history_window", count_value(history_.size()));
  meta.insert_extra("history_capacity", count_value(capacity_));
  meta.insert_extra("volatility_step_span", count_value(step_span(first, last)));
  meta.insert_extra("volatility_step_start", count_value(first.step));
  meta.insert_extra("volatility_step_end", count_value(last.step));
  meta.insert_extra("default_weight", MetaValue::f64(last.snapshot.default_weight));
  put_axes(meta);

  constexpr float kLargest = std::numeric_limits<float>::max();
  std::vector<float> grid;
  grid.reserve(kCells);
  MetaValue cells = MetaValue::array();
  float deviation_sum = 0.0f, max_deviation = 0.0f, max_range = 0.0f;
  std::uint64_t active = 0;
  for (const ZSpaceRegionKey& key : kRegionOrder) {
    // Reversed sentinels: the first weight that isn't NaN replaces both, and min > max afterwards
    // means that there was none.
    float min = kLargest, max = -kLargest;
    bool all_finite = true;
    RunningDeviation<float> running;
    for (const ZSpaceRegionEntry& entry : history_) {
      const float v = weight_at(entry.snapshot, key).combined_weight;
      if (!std::isnan(v)) {
        min = std::min(min, v);
        max = std::max(max, v);
      }
      // Separates overflow inside the running sums, which the f64 pass can repair, from weights
      // that were already infinite or NaN, where repeating the steps would not help.
      all_finite = all_finite && std::isfinite(v);
      running.add(v);
    }
    float mean = running.mean;
    float std_dev = running.std_dev();
    // Tests m2 and not std_dev, which would hide a NaN as 0. Weights 3e19 and -3e19 add 1.8e39 to
    // m2, past the float range, while f64 gives a deviation of about 4.2e19.
    if (all_finite && !(std::isfinite(running.mean) && std::isfinite(running.m2))) {
      // Finite weights whose f32 steps left the float range (a deviation
      // squared past 3.4e38, from weights of about 1.8e19 up) gave an
      // infinite or NaN deviation: the same steps in f64, rounded once.
      RunningDeviation<double> wide;
      for (const ZSpaceRegionEntry& entry : history_) wide.add(weight_at(entry.snapshot, key).combined_weight);
      // The f32 mean is kept when it is finite; it overflows only for larger weights, such as 3e38
      // followed by -3e38, whose difference is already infinite.
      if (!std::isfinite(mean)) mean = static_cast<float>(wide.mean);
      std_dev = static_cast<float>(wide.std_dev());
    }
    // Counts every frame, including those with a NaN weight that the extremes skip.
    const std::uint32_t count = running.count;
    // A region whose weights were all NaN has no extremes: its sentinels are
    // neither shown nor taken as a range.
    if (min > max) min = max = std::numeric_limits<float>::quiet_NaN();
    grid.push_back(std_dev);
    MetaValue cell = cell_object(key);
    cell.put_f32("std_dev", std_dev);
    cell.put_f32("mean", mean);
    // An infinite or NaN extreme is written as 0, so a 0 here need not be a weight that occurred.
    cell.put_f32("min", std::isfinite(min) ? min : 0.0f);
    cell.put_f32("max", std::isfinite(max) ? max : 0.0f);
    cell.put_uint("samples", count);
    cells.push(std::move(cell));
    deviation_sum += std_dev;
    if (std_dev > max_deviation) max_deviation = std_dev;
    if (std_dev > 0.0f) ++active;
    // Regions with a non-finite extreme are left out, so one infinite weight can't take over the
    // largest range.
    if (std::isfinite(min) && std::isfinite(max)) max_range = std::max(max_range, std::fabs(max - min));
  }
  meta.insert_extra("cells", std::move(cells));

  constexpr std::string_view kOp = "zspace_region_volatility_report";
  tensor::emit_op_event(kOp, {history_.size(), kCells}, {3, 3});
  emit_zspace_region_volatility_report_metadata(kOp, *this, last, first, kCells, active, deviation_sum,
                                                max_deviation, max_range);
  return grid_report(std::move(meta), std::move(grid));
}

}  // namespace qn::telemetry
