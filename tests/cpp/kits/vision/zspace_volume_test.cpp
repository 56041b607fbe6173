/*
 * Checks how stacks of equally shaped slices are built into volumes, profiled, blended over time
 * and collected in a sliding window. Tensors become a volume or a stream frame; a frame can turn
 * into a streamed volume or feed the aggregator, and snapshots of timing data travel along and
 * stamp the atlas. Many checks concern state after a call: refused input must leave the receiver
 * unchanged, and clearing the window must keep its slice shape.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kits/vision/stream_frame.h"
#include "kits/vision/zspace_volume.h"

namespace qn::vision {
namespace {

using tensor::Tensor;
using tensor::TensorError;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Dereferences the result unchecked, which holds because the vector is built with exactly rows *
// cols values.
Tensor filled(std::size_t rows, std::size_t cols, float v) {
  return *Tensor::from_vec(rows, cols, std::vector<float>(rows * cols, v));
}

// Gives every cell its own value, rising by 1 from start, so a test can tell which slice or cell
// ended up where.
Tensor counting(std::size_t rows, std::size_t cols, float start) {
  std::vector<float> v(rows * cols);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = start + float(i);
  return *Tensor::from_vec(rows, cols, std::move(v));
}

// The duration is fixed at 1, so a pooled duration shows how many summaries were added. Fields not
// set here keep their defaults.
telemetry::ChronoSummary summary_of(std::size_t frames, float mean_energy, float latest = 1.0f) {
  telemetry::ChronoSummary s;
  s.frames = frames;
  s.mean_energy = mean_energy;
  s.latest_timestamp = latest;
  s.duration = 1.0f;
  return s;
}

TEST(ZSpaceVolume, BuildsSlicesAndRefusesBadInput) {
  auto empty = ZSpaceVolume::from_slices({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "z_space_volume_slices must not be empty for this computation");
  auto mixed = ZSpaceVolume::from_slices({filled(2, 3, 1), filled(3, 2, 1)});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(), TensorError::shape_mismatch({2, 3}, {3, 2}));

  auto v = ZSpaceVolume::from_slices({counting(2, 2, 0), counting(2, 2, 10)});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->depth, 2u);
  // Slices lie one after another in a single flat array, so slice 1 of a 2x2 stack starts at
  // offset 4. An index equal to the depth is refused.
  EXPECT_EQ(v->values, (std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13}));
  auto last = v->slice(1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->rows(), 2u);
  EXPECT_EQ(std::vector<float>(last->data().begin(), last->data().end()), (std::vector<float>{10, 11, 12, 13}));
  EXPECT_EQ(v->slice(2).error(), TensorError::invalid_value("z_slice_index"));
}

TEST(ZSpaceVolume, BlendChecksShapeThenAlpha) {
  auto base = *ZSpaceVolume::from_slices({filled(1, 2, 0.0f)});
  const auto other = *ZSpaceVolume::from_slices({filled(1, 2, 2.0f)});
  // These values lie just outside 0 to 1 or are not finite. The volume is compared again after
  // each refusal, because the check must come before any cell is written.
  for (float bad : {1.0000001f, -1e-9f, kNaN, kInf}) {
    EXPECT_EQ(base.blend_from(other, bad).error(), TensorError::invalid_value("temporal_alpha")) << bad;
    EXPECT_EQ(base.values, (std::vector<float>{0, 0}));
  }
  const auto deeper = *ZSpaceVolume::from_slices({filled(1, 2, 1), filled(1, 2, 1)});
  EXPECT_EQ(base.blend_from(deeper, kNaN).error(), TensorError::shape_mismatch({1, 2}, {2, 2}));  // shape first
  // Negative zero compares equal to 0, so it passes the range check and leaves the values alone.
  // The next steps build on each other: from 0 towards 2 with weight 0.5 gives 1, and weight 1
  // gives the other volume exactly.
  ASSERT_TRUE(base.blend_from(other, -0.0f));
  EXPECT_EQ(base.values, (std::vector<float>{0, 0}));
  ASSERT_TRUE(base.blend_from(other, 0.5f));
  EXPECT_EQ(base.values, (std::vector<float>{1, 1}));
  ASSERT_TRUE(base.blend_from(other, 1.0f));
  EXPECT_EQ(base.values, (std::vector<float>{2, 2}));
}

TEST(ZSliceProfile, StatisticsAndReductions) {
  // The temporary vector lives until the end of the full statement, so its pointer is valid during
  // the call.
  const SliceStats twos = slice_stats(std::vector<float>(6, 2.0f).data(), 6);
  EXPECT_EQ(twos.mean, 2.0f);
  EXPECT_EQ(twos.std, 0.0f);
  EXPECT_EQ(twos.energy, 4.0f);
  // A null pointer is accepted when the count is 0, and the mean is 0 instead of 0/0.
  const SliceStats none = slice_stats(nullptr, 0);
  EXPECT_EQ(none.mean, 0.0f);
  // The deviation divides by the count, not by the count minus one: for 1 and 3 around mean 2 it
  // is sqrt((1 + 1) / 2) = 1. Energy is the mean square, (1 + 9) / 2 = 5.
  const SliceStats spread = slice_stats(std::vector<float>{1, 3}.data(), 2);
  EXPECT_EQ(spread.std, 1.0f);
  EXPECT_EQ(spread.energy, 5.0f);

  // With no energy at all there are no shares to form, so the entropy must be 0 rather than the
  // NaN that dividing by a zero total would give.
  const auto zeros = ZSpaceVolume::from_slices({filled(2, 2, 0), filled(2, 2, 0)})->profile();
  EXPECT_EQ(zeros->energy_entropy(), 0.0f);
  EXPECT_EQ(zeros->max_energy(), 0.0f);
  const float one = ZSpaceVolume::from_slices({filled(2, 2, 3)})->profile()->energy_entropy();
  // This comparison treats -0.0 and 0.0 as equal, so the sign needs the separate check that
  // follows.
  EXPECT_EQ(one, 0.0f);
  EXPECT_TRUE(std::signbit(one));  // a single slice gives -0.0
  // Squaring removes the sign, so both slices have energy 9 and a share of one half, which gives
  // an entropy of 1.
  EXPECT_EQ(ZSpaceVolume::from_slices({filled(2, 2, 3), filled(2, 2, -3)})->profile()->energy_entropy(), 1.0f);
  const auto flat = ZSpaceVolume::from_slices({filled(0, 3, 1), filled(0, 3, 1)})->profile();
  EXPECT_EQ(flat->energies, (std::vector<float>{0, 0}));

  // The three lists are means, deviations and energies, in that order. The NaN energy is skipped
  // by the maximum but carried into the total and the entropy.
  ZSliceProfile p{{1, 3}, {0, 2}, {2, kNaN}};
  EXPECT_EQ(p.average_mean(), 2.0f);
  EXPECT_EQ(p.average_std(), 1.0f);
  EXPECT_EQ(p.max_energy(), 2.0f);  // NaN skipped
  EXPECT_TRUE(std::isnan(p.total_energy()));
  EXPECT_TRUE(std::isnan(p.energy_entropy()));  // a NaN total takes no exit
  const VolumeTelemetryReport r = VolumeTelemetryReport::from_profile(ZSliceProfile{});
  EXPECT_EQ(r.depth, 0u);
  EXPECT_EQ(r.total_energy, 0.0f);
  EXPECT_FALSE(std::signbit(r.total_energy));
}

// A negative, infinite or NaN step is stored as 0, while -0.0 keeps its sign. A NaN timestamp
// becomes 0 in the snapshot's own field, but the embedded summary keeps the raw value.
TEST(ChronoSnapshot, SanitisesTimeAndStep) {
  const std::pair<float, float> steps[] = {{-1.0f, 0.0f}, {kInf, 0.0f}, {kNaN, 0.0f}, {0.25f, 0.25f}};
  for (const auto& [dt, stored] : steps) EXPECT_EQ(ChronoSnapshot::make(summary_of(1, 1), dt).dt, stored) << dt;
  EXPECT_TRUE(std::signbit(ChronoSnapshot::make(summary_of(1, 1), -0.0f).dt));
  const ChronoSnapshot s = ChronoSnapshot::make(summary_of(1, 1, kNaN), 0.0f);
  EXPECT_EQ(s.timestamp, 0.0f);
  EXPECT_TRUE(std::isnan(s.summary.latest_timestamp));
}

TEST(StreamedVolume, IngestBlendsOrReplacesAndStampsTheAtlas) {
  auto volume = *StreamedVolume::from_parts({filled(2, 2, 0)}, telemetry::AtlasFrame{}, std::nullopt);
  // The refused weight must leave the stored volume as it was, which the second check below
  // confirms.
  auto bad = volume.ingest_frame({filled(2, 2, 2)}, std::nullopt, std::nullopt, 1.5f);
  EXPECT_EQ(bad.error(), TensorError::invalid_value("temporal_alpha"));
  EXPECT_EQ(volume.volume.values, std::vector<float>(4, 0.0f));

  auto blended = volume.ingest_frame({filled(2, 2, 2)}, std::nullopt, std::nullopt, 0.5f);
  ASSERT_TRUE(blended);
  // The blend is both returned and kept in the receiver: halfway from 0 to 2 is 1 in each.
  EXPECT_EQ(blended->volume.values, std::vector<float>(4, 1.0f));
  EXPECT_EQ(volume.volume.values, std::vector<float>(4, 1.0f));
  EXPECT_FALSE(blended->atlas_frame.has_value());  // the frame had none
  EXPECT_TRUE(volume.atlas_frame.has_value());     // the receiver's own stays here

  // The new stack has two 1x3 slices where the old one had a single 2x2 slice, so blending cell by
  // cell is impossible and the volume is replaced despite the weight of 0.5. The snapshot alone is
  // enough for the returned atlas to carry a time and a summary.
  auto replaced = volume.ingest_frame({filled(1, 3, 7), filled(1, 3, 7)}, std::nullopt,
                                      ChronoSnapshot::make(summary_of(2, 1, 4.0f), 0.5f), 0.5f);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(volume.volume.depth, 2u);
  EXPECT_EQ(volume.volume.values, std::vector<float>(6, 7.0f));  // no blend across shapes
  ASSERT_TRUE(replaced->atlas_frame.has_value());
  EXPECT_EQ(replaced->atlas_frame->timestamp, 4.0f);
  EXPECT_EQ(replaced->atlas_frame->chrono_summary->frames, 2u);

  struct Case {
    float atlas, snapshot, want;
  };
  // The later of the two times wins in the second and third cases. An atlas time of 0 gives way
  // even to -2, where a plain maximum would keep 0, and a NaN atlas time yields to the snapshot.
  for (const Case c : {Case{0.0f, -2.0f, -2.0f}, Case{5.0f, 3.0f, 5.0f}, Case{2.0f, 3.0f, 3.0f}, Case{kNaN, 1.0f, 1.0f}}) {
    telemetry::AtlasFrame atlas;
    atlas.timestamp = c.atlas;
    auto r = volume.ingest_frame({filled(1, 3, 0)}, atlas, ChronoSnapshot::make(summary_of(1, 1, c.snapshot), 0), 0.0f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->atlas_frame->timestamp, c.want) << c.atlas << " vs " << c.snapshot;
  }
}

TEST(ZSpaceStreamFrame, BuildsAndProfiles) {
  EXPECT_EQ(ZSpaceStreamFrame::make({}).error().message(),
            "z_stream_frame_slices must not be empty for this computation");
  EXPECT_EQ(ZSpaceStreamFrame::make({filled(4, 4, 1), filled(4, 5, 1)}).error(),
            TensorError::shape_mismatch({4, 4}, {4, 5}));
  auto frame = *ZSpaceStreamFrame::make({filled(2, 4, 1), filled(2, 4, 3)});
  const auto report = frame.telemetry_report();
  EXPECT_EQ(report->depth, 2u);
  EXPECT_EQ(report->mean_intensity, 2.0f);
  EXPECT_EQ(report->max_energy, 9.0f);
  // This conversion leaves the frame usable, as the slice count below shows. The into_ form is
  // called on an rvalue and takes the frame over, so it comes last.
  const auto volume = frame.to_streamed_volume();
  EXPECT_EQ(volume->volume.values.size(), 16u);
  EXPECT_EQ(frame.slices.size(), 2u);
  const auto moved = std::move(frame).into_streamed_volume();
  EXPECT_EQ(moved->volume.values, volume->volume.values);
}

// The steps share one aggregator and depend on their order, since each starts from the window the
// previous one left.
TEST(ZSpaceStreamFrameAggregator, WindowShapeLockAndPruning) {
  EXPECT_EQ(ZSpaceStreamFrameAggregator::make(0).error(), TensorError::invalid_dimensions(0, 0));
  auto agg = *ZSpaceStreamFrameAggregator::make(3);
  EXPECT_FALSE(agg.as_frame().has_value());
  // The report call itself succeeds; what is empty is the optional inside its result.
  EXPECT_FALSE(agg.telemetry_report()->has_value());
  ASSERT_TRUE(agg.extend(*ZSpaceStreamFrame::make({counting(1, 1, 0), counting(1, 1, 1)})));
  ASSERT_TRUE(agg.extend(*ZSpaceStreamFrame::make({counting(1, 1, 2), counting(1, 1, 3)})));
  // The limit counts slices, not frames: two frames bring values 0 to 3, and the oldest slice, 0,
  // drops out, leaving 1 at the front.
  ASSERT_EQ(agg.len(), 3u);
  EXPECT_EQ(agg.as_frame()->slices.front().data()[0], 1.0f);
  EXPECT_EQ(agg.set_max_depth(0).error(), TensorError::invalid_dimensions(0, 0));
  EXPECT_EQ(agg.max_depth(), 3u);
  // Removing the limit drops nothing, while the new limit of 1 trims at once and keeps the newest
  // slice, 3.
  ASSERT_TRUE(agg.set_max_depth(std::nullopt));
  EXPECT_EQ(agg.len(), 3u);
  ASSERT_TRUE(agg.set_max_depth(1));
  EXPECT_EQ(agg.len(), 1u);
  EXPECT_EQ(agg.as_frame()->slices.front().data()[0], 3.0f);

  // The argument is the number of slices to keep, not to remove, so asking for 2 leaves a window
  // of 1 untouched, and 0 further down empties it.
  agg.prune_oldest(2);
  EXPECT_EQ(agg.len(), 1u);
  agg.clear();
  EXPECT_EQ(agg.extend(*ZSpaceStreamFrame::make({filled(2, 2, 0)})).error(),
            TensorError::shape_mismatch({1, 1}, {2, 2}));  // the lock survives clear
  EXPECT_EQ(agg.slice_shape(), (std::pair<std::size_t, std::size_t>{1, 1}));

  auto withatlas = *ZSpaceStreamFrame::make({filled(1, 1, 0)});
  telemetry::AtlasFrame atlas;
  atlas.timestamp = 9.0f;
  withatlas.atlas_frame = atlas;
  withatlas.chrono_snapshot = ChronoSnapshot::make(summary_of(1, 1), 0);
  ASSERT_TRUE(agg.extend(withatlas));
  ASSERT_TRUE(agg.extend(*ZSpaceStreamFrame::make({filled(1, 1, 0)})));
  EXPECT_EQ(agg.atlas_frame()->timestamp, 9.0f);  // a frame without one keeps it
  agg.prune_oldest(0);
  // Pruning to nothing also drops the atlas and the snapshot, but the slice shape stays locked.
  EXPECT_FALSE(agg.atlas_frame().has_value());
  EXPECT_FALSE(agg.chrono_snapshot().has_value());
  EXPECT_TRUE(agg.slice_shape().has_value());
  EXPECT_FALSE(std::move(agg).into_frame().has_value());
}

TEST(ZSpaceStreamFrameAggregator, PoolsChronoSnapshots) {
  std::optional<ChronoSnapshot> pooled;
  merge_chrono_snapshot(pooled, std::nullopt);
  EXPECT_FALSE(pooled.has_value());
  merge_chrono_snapshot(pooled, ChronoSnapshot::make(summary_of(1, 1.0f, 1.0f), 0.5f));
  merge_chrono_snapshot(pooled, ChronoSnapshot::make(summary_of(3, 3.0f, 2.0f), 0.25f));
  // The mean is weighted by frames: (1*1 + 3*3) / 4 = 2.5. The spread comes from the distance
  // between the two means: (1*1.5² + 3*0.5²) / 4 = 0.75, whose root is 0.866. Durations and steps
  // add up, while the timestamp takes the larger.
  EXPECT_EQ(pooled->summary.frames, 4u);
  EXPECT_EQ(pooled->summary.mean_energy, 2.5f);
  EXPECT_NEAR(pooled->summary.energy_std, 0.8660254f, 1e-7f);
  EXPECT_EQ(pooled->summary.duration, 2.0f);
  EXPECT_EQ(pooled->dt, 0.75f);
  EXPECT_EQ(pooled->timestamp, 2.0f);
  EXPECT_EQ(pooled->summary.latest_timestamp, 2.0f);

  // A summary of 0 frames carries no weight, so the mean is the other side's 7, but its timestamp
  // and step still count.
  std::optional<ChronoSnapshot> empty_first = ChronoSnapshot::make(summary_of(0, 0.0f, 5.0f), 1.0f);
  merge_chrono_snapshot(empty_first, ChronoSnapshot::make(summary_of(2, 7.0f, 3.0f), 2.0f));
  EXPECT_EQ(empty_first->summary.frames, 2u);
  EXPECT_EQ(empty_first->summary.mean_energy, 7.0f);
  EXPECT_EQ(empty_first->timestamp, 5.0f);  // the larger timestamp
  EXPECT_EQ(empty_first->dt, 3.0f);

  // The frame count saturates instead of wrapping around.
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  std::optional<ChronoSnapshot> huge = ChronoSnapshot::make(summary_of(kMax - 1, 1.0f), 0.0f);
  // Without saturation, (kMax - 1) + 3 would wrap around to 1, and the weights of later merges
  // would be wrong.
  merge_chrono_snapshot(huge, ChronoSnapshot::make(summary_of(3, 1.0f), 0.0f));
  EXPECT_EQ(huge->summary.frames, kMax);
  merge_chrono_snapshot(huge, ChronoSnapshot::make(summary_of(kMax, 1.0f), 0.0f));
  EXPECT_EQ(huge->summary.frames, kMax);
}

}  // namespace
}  // namespace qn::vision
