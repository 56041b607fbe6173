// The Z-space region weights of one training step and the bounded history of
// them. A snapshot gives the weights report; the visualizer compares the oldest
// and newest snapshot (delta report) and follows each region's weight through
// the history (volatility report). The reports are 3 x 3 attribution grids
// (rows: spin bands; columns: radius bands) whose extras carry one "cells"
// object per region. Each report announces itself as an operation.
//
// Thread safety: plain values owned by the trainer; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "telemetry/attribution.h"
#include "telemetry/zspace/zspace_region.h"

namespace qn::telemetry {

// The weight state of one region in one step.
struct ZSpaceRegionWeight {
  std::optional<float> ema_loss;
  float base_weight = 0.0f;
  float adaptive_multiplier = 0.0f;
  float combined_weight = 0.0f;  // the weight in force; the value every report shows
  std::uint32_t samples = 0;
  ZSpaceRegionKey key;
};

// One step. A snapshot handed to a report holds all nine regions; a missing
// region is a broken invariant (qn::Panic "all region keys must be present in
// the snapshot").
struct ZSpaceRegionSnapshot {
  std::optional<ZSpaceRegionDescriptor> descriptor;
  std::optional<float> global_loss_ema;
  std::optional<float> condition_min_spin;
  std::optional<float> condition_min_radius;
  std::map<ZSpaceRegionKey, ZSpaceRegionWeight> weights;
  float default_weight = 0.0f;  // never negative

  // default_weight is the argument when it is greater than 0, else 0.
  static ZSpaceRegionSnapshot make(float default_weight);
  // Stores the weight under its own key, replacing an earlier one.
  void observe(const ZSpaceRegionWeight& weight);
  // "zspace-region-weights": the grid of combined weights.
  AttributionReport weights_report() const;
};

struct ZSpaceRegionEntry {
  ZSpaceRegionSnapshot snapshot;
  std::uint64_t step = 0;
};

class ZSpaceRegionVisualizer {
 public:
  // At most `capacity` snapshots; 0 keeps every snapshot.
  explicit ZSpaceRegionVisualizer(std::size_t capacity) : capacity_(capacity) {}

  // Drops the oldest entry when the history is full, then appends.
  void push_frame(std::uint64_t step, ZSpaceRegionSnapshot snapshot);
  // "zspace-region-delta": newest minus oldest combined weight; nothing below
  // two snapshots.
  std::optional<AttributionReport> delta_report() const;
  // "zspace-region-volatility": sample standard deviation of each region's
  // weight over the history; nothing below two snapshots.
  std::optional<AttributionReport> volatility_report() const;

  const std::deque<ZSpaceRegionEntry>& history() const { return history_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::deque<ZSpaceRegionEntry> history_;  // oldest first
  std::size_t capacity_ = 0;
};

}  // namespace qn::telemetry
