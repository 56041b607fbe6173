#include "kits/vision/stream_frame.h"

#include <cmath>

#include "tensor/op_attrs.h"

namespace qn::vision {
namespace {

tensor::Status check_shapes(const std::vector<tensor::Tensor>& slices) {
  if (slices.empty()) return tensor::fail(tensor::TensorError::empty_input("z_stream_frame_slices"));
  const tensor::Shape first{slices[0].rows(), slices[0].cols()};
  for (const tensor::Tensor& s : slices) {
    const tensor::Shape shape{s.rows(), s.cols()};
    if (shape != first) return tensor::fail(tensor::TensorError::shape_mismatch(first, shape));
  }
  return {};
}

// max and min that take the other operand when one is NaN.
float max_of(float a, float b) { return std::fmax(a, b); }
float min_of(float a, float b) { return std::fmin(a, b); }

// sqrt(max(v, 0)), 0 for NaN.
float root_of(float v) { return v > 0.0f ? std::sqrt(v) : 0.0f; }

}  // namespace

tensor::Result<ZSpaceStreamFrame> ZSpaceStreamFrame::make(std::vector<tensor::Tensor> slices) {
  if (auto ok = check_shapes(slices); !ok) return tensor::fail(std::move(ok.error()));
  ZSpaceStreamFrame frame;
  frame.slices = std::move(slices);
  return frame;
}

ZSpaceStreamFrame ZSpaceStreamFrame::with_atlas(std::optional<telemetry::AtlasFrame> atlas) && {
  atlas_frame = std::move(atlas);
  return std::move(*this);
}

tensor::Result<ZSliceProfile> ZSpaceStreamFrame::profile() const {
  if (slices.empty()) return tensor::fail(tensor::TensorError::empty_input("z_stream_frame_slices"));
  ZSliceProfile p;
  for (const tensor::Tensor& t : slices) {
    const std::span<const float> data = t.data();
    const SliceStats s = slice_stats(data.data(), data.size());
    p.means.push_back(s.mean);
    p.stds.push_back(s.std);
    p.energies.push_back(s.energy);
  }
  return p;
}

tensor::Result<VolumeTelemetryReport> ZSpaceStreamFrame::telemetry_report() const {
  auto p = profile();
  if (!p) return tensor::fail(std::move(p.error()));
  return VolumeTelemetryReport::from_profile(*p);
}

tensor::Result<StreamedVolume> ZSpaceStreamFrame::to_streamed_volume() const {
  return StreamedVolume::from_parts(slices, atlas_frame, chrono_snapshot);
}

tensor::Result<StreamedVolume> ZSpaceStreamFrame::into_streamed_volume() && {
  auto volume = StreamedVolume::from_parts(slices, std::move(atlas_frame), std::move(chrono_snapshot));
  slices.clear();
  return volume;
}

void merge_chrono_snapshot(std::optional<ChronoSnapshot>& into, const std::optional<ChronoSnapshot>& frame) {
  if (!frame) return;
  if (!into) {
    into = frame;
    return;
  }
  ChronoSnapshot& a = *into;
  const ChronoSnapshot& f = *frame;
  a.timestamp = max_of(a.timestamp, f.timestamp);
  a.dt = f.dt + a.dt;
  telemetry::ChronoSummary& as = a.summary;
  const telemetry::ChronoSummary& fs = f.summary;
  if (fs.frames != 0) {
    if (as.frames == 0) {
      as = fs;
    } else {
      const float wa = static_cast<float>(as.frames), wf = static_cast<float>(fs.frames);
      const float w = wf + wa;
      if (w > 0.0f) {
        const telemetry::ChronoSummary old = as;
        as.duration = old.duration + fs.duration;
        // A count that wrapped would weigh the whole pool as a handful of frames.
        as.frames = tensor::attrs::sat_add(old.frames, fs.frames);
        as.latest_timestamp = max_of(old.latest_timestamp, fs.latest_timestamp);
        as.min_energy = min_of(old.min_energy, fs.min_energy);
        as.max_energy = max_of(old.max_energy, fs.max_energy);
        auto pooled = [&](float fv, float av) { return (fv * wf + av * wa) / w; };
        as.mean_energy = pooled(fs.mean_energy, old.mean_energy);
        as.mean_drift = pooled(fs.mean_drift, old.mean_drift);
        as.mean_abs_drift = pooled(fs.mean_abs_drift, old.mean_abs_drift);
        as.mean_decay = pooled(fs.mean_decay, old.mean_decay);
        auto spread = [&](float fm, float fsd, float am, float asd, float mean) {
          const float fd = fm - mean, ad = am - mean;
          const float v = ((fd * fd + fsd * fsd) * wf + (ad * ad + asd * asd) * wa) / w;
          return root_of(v);
        };
        as.energy_std = spread(fs.mean_energy, fs.energy_std, old.mean_energy, old.energy_std, as.mean_energy);
        as.drift_std = spread(fs.mean_drift, fs.drift_std, old.mean_drift, old.drift_std, as.mean_drift);
      }
    }
  }
  if (fs.latest_timestamp > as.latest_timestamp) as.latest_timestamp = fs.latest_timestamp;
}

tensor::Result<ZSpaceStreamFrameAggregator> ZSpaceStreamFrameAggregator::make(std::optional<std::size_t> max_depth) {
  if (max_depth && *max_depth == 0) return tensor::fail(tensor::TensorError::invalid_dimensions(0, 0));
  ZSpaceStreamFrameAggregator a;
  a.max_depth_ = max_depth;
  return a;
}

tensor::Status ZSpaceStreamFrameAggregator::set_max_depth(std::optional<std::size_t> max_depth) {
  if (max_depth && *max_depth == 0) return tensor::fail(tensor::TensorError::invalid_dimensions(0, 0));
  max_depth_ = max_depth;
  if (max_depth_) trim_to(*max_depth_);
  return {};
}

void ZSpaceStreamFrameAggregator::trim_to(std::size_t keep) {
  while (slices_.size() > keep) slices_.pop_front();
}

tensor::Status ZSpaceStreamFrameAggregator::extend(ZSpaceStreamFrame frame) {
  if (frame.slices.empty()) return tensor::fail(tensor::TensorError::empty_input("z_stream_frame_slices"));
  const std::pair<std::size_t, std::size_t> shape{frame.slices[0].rows(), frame.slices[0].cols()};
  if (slice_shape_ && *slice_shape_ != shape)
    return tensor::fail(tensor::TensorError::shape_mismatch({slice_shape_->first, slice_shape_->second},
                                                            {shape.first, shape.second}));
  if (!slice_shape_) slice_shape_ = shape;
  if (frame.atlas_frame) atlas_frame_ = std::move(frame.atlas_frame);
  merge_chrono_snapshot(chrono_snapshot_, frame.chrono_snapshot);
  for (tensor::Tensor& s : frame.slices) {
    const std::pair<std::size_t, std::size_t> own{s.rows(), s.cols()};
    if (own != shape)
      return tensor::fail(tensor::TensorError::shape_mismatch({shape.first, shape.second}, {own.first, own.second}));
    slices_.push_back(std::move(s));
  }
  if (max_depth_) trim_to(*max_depth_);
  return {};
}

void ZSpaceStreamFrameAggregator::prune_oldest(std::size_t keep) {
  if (keep == 0) {
    clear();
    return;
  }
  trim_to(keep);
}

void ZSpaceStreamFrameAggregator::clear() {
  slices_.clear();
  atlas_frame_.reset();
  chrono_snapshot_.reset();
}

std::optional<ZSpaceStreamFrame> ZSpaceStreamFrameAggregator::as_frame() const {
  if (slices_.empty()) return std::nullopt;
  ZSpaceStreamFrame f;
  f.slices.assign(slices_.begin(), slices_.end());
  f.atlas_frame = atlas_frame_;
  f.chrono_snapshot = chrono_snapshot_;
  return f;
}

std::optional<ZSpaceStreamFrame> ZSpaceStreamFrameAggregator::into_frame() && {
  if (slices_.empty()) return std::nullopt;
  ZSpaceStreamFrame f;
  f.slices.assign(std::make_move_iterator(slices_.begin()), std::make_move_iterator(slices_.end()));
  slices_.clear();
  f.atlas_frame = std::move(atlas_frame_);
  f.chrono_snapshot = std::move(chrono_snapshot_);
  return f;
}

tensor::Result<std::optional<VolumeTelemetryReport>> ZSpaceStreamFrameAggregator::telemetry_report() const {
  const auto frame = as_frame();
  if (!frame) return std::optional<VolumeTelemetryReport>{};
  auto report = frame->telemetry_report();
  if (!report) return tensor::fail(std::move(report.error()));
  return std::optional<VolumeTelemetryReport>(*report);
}

}  // namespace qn::vision
