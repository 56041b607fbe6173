#include "kits/vision/zspace_volume.h"

#include <cmath>
#include <utility>

namespace qn::vision {
namespace {

constexpr float kFloatEpsilon = 1.1920929e-7f;

bool alpha_ok(float alpha) { return std::isfinite(alpha) && alpha >= 0.0f && alpha <= 1.0f; }

// Sum in index order starting from -0.0.
float sum_of(const std::vector<float>& values) {
  float sum = -0.0f;
  for (float v : values) sum += v;
  return sum;
}

float average_of(const std::vector<float>& values) {
  if (values.empty()) return 0.0f;
  return sum_of(values) / static_cast<float>(values.size());
}

// The empty atlas frame of a snapshot's time, holding its summary.
telemetry::AtlasFrame atlas_of(const ChronoSnapshot& s) {
  telemetry::AtlasFrame frame;
  frame.timestamp = std::isfinite(s.timestamp) ? s.timestamp : 0.0f;
  frame.chrono_summary = s.summary;
  return frame;
}

}  // namespace

ChronoSnapshot ChronoSnapshot::make(const telemetry::ChronoSummary& summary, float dt) {
  ChronoSnapshot s;
  s.summary = summary;
  s.timestamp = std::isfinite(summary.latest_timestamp) ? summary.latest_timestamp : 0.0f;
  s.dt = std::isfinite(dt) && !(dt < 0.0f) ? dt : 0.0f;
  return s;
}

SliceStats slice_stats(const float* x, std::size_t n) {
  SliceStats s;
  if (n == 0) return s;
  const float count = static_cast<float>(n);
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += x[i];
  s.mean = sum / count;
  float dev = 0.0f, sq = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = x[i] - s.mean;
    dev += d * d;
    sq += x[i] * x[i];
  }
  const float variance = dev / count;
  s.std = variance > 0.0f ? std::sqrt(variance) : 0.0f;
  s.energy = sq / count;
  return s;
}

float ZSliceProfile::average_mean() const { return average_of(means); }
float ZSliceProfile::average_std() const { return average_of(stds); }
float ZSliceProfile::average_energy() const { return average_of(energies); }
float ZSliceProfile::total_energy() const { return energies.empty() ? 0.0f : sum_of(energies); }

float ZSliceProfile::max_energy() const {
  float best = 0.0f;
  for (float e : energies)
    if (!std::isnan(e) && e > best) best = e;
  return best;
}

float ZSliceProfile::energy_entropy() const {
  const float total = total_energy();
  if (energies.empty() || total <= kFloatEpsilon) return 0.0f;
  float entropy = -0.0f;
  for (float e : energies) {
    if (!(e > 0.0f) || std::isinf(e)) continue;
    const float p = e / total;
    entropy += (std::log(p) / -0.6931472f) * p;
  }
  return entropy;
}

VolumeTelemetryReport VolumeTelemetryReport::from_profile(const ZSliceProfile& p) {
  return VolumeTelemetryReport{p.energies.size(), p.average_mean(), p.average_std(), p.average_energy(),
                               p.total_energy(),  p.max_energy(),   p.energy_entropy()};
}

tensor::Result<ZSpaceVolume> ZSpaceVolume::from_slices(const std::vector<tensor::Tensor>& slices) {
  if (slices.empty()) return tensor::fail(tensor::TensorError::empty_input("z_space_volume_slices"));
  const tensor::Shape first{slices[0].rows(), slices[0].cols()};
  for (const tensor::Tensor& s : slices) {
    const tensor::Shape shape{s.rows(), s.cols()};
    if (shape != first) return tensor::fail(tensor::TensorError::shape_mismatch(first, shape));
  }
  ZSpaceVolume v;
  v.depth = slices.size();
  v.height = first.rows;
  v.width = first.cols;
  v.values.reserve(v.depth * v.height * v.width);
  for (const tensor::Tensor& s : slices) {
    const std::span<const float> data = s.data();
    v.values.insert(v.values.end(), data.begin(), data.end());
  }
  return v;
}

tensor::Result<tensor::Tensor> ZSpaceVolume::slice(std::size_t index) const {
  if (index >= depth) return tensor::fail(tensor::TensorError::invalid_value("z_slice_index"));
  const std::size_t n = height * width;
  const auto begin = values.begin() + static_cast<std::ptrdiff_t>(index * n);
  return tensor::Tensor::from_vec(height, width, std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(n)));
}

tensor::Status ZSpaceVolume::blend_from(const ZSpaceVolume& other, float alpha) {
  if (depth != other.depth || height != other.height || width != other.width)
    return tensor::fail(tensor::TensorError::shape_mismatch({depth, height * width},
                                                            {other.depth, other.height * other.width}));
  if (!alpha_ok(alpha)) return tensor::fail(tensor::TensorError::invalid_value("temporal_alpha"));
  const float keep = 1.0f - alpha;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float incoming = other.values[i] * alpha;
    const float held = values[i] * keep;
    values[i] = incoming + held;
  }
  return {};
}

tensor::Result<ZSliceProfile> ZSpaceVolume::profile() const {
  if (depth == 0) return tensor::fail(tensor::TensorError::empty_input("z_space_volume"));
  ZSliceProfile p;
  const std::size_t n = height * width;
  for (std::size_t d = 0; d < depth; ++d) {
    const SliceStats s = slice_stats(values.data() + d * n, n);
    p.means.push_back(s.mean);
    p.stds.push_back(s.std);
    p.energies.push_back(s.energy);
  }
  return p;
}

tensor::Result<StreamedVolume> StreamedVolume::from_parts(const std::vector<tensor::Tensor>& slices,
                                                          std::optional<telemetry::AtlasFrame> atlas_frame,
                                                          std::optional<ChronoSnapshot> chrono_snapshot) {
  auto volume = ZSpaceVolume::from_slices(slices);
  if (!volume) return tensor::fail(std::move(volume.error()));
  return StreamedVolume{std::move(chrono_snapshot), std::move(atlas_frame), std::move(*volume)};
}

tensor::Result<VolumeTelemetryReport> StreamedVolume::telemetry_report() const {
  auto p = profile();
  if (!p) return tensor::fail(std::move(p.error()));
  return VolumeTelemetryReport::from_profile(*p);
}

tensor::Result<StreamedVolume> StreamedVolume::ingest_frame(const std::vector<tensor::Tensor>& slices,
                                                            std::optional<telemetry::AtlasFrame> atlas_frame,
                                                            std::optional<ChronoSnapshot> chrono_snapshot,
                                                            float alpha) {
  if (!alpha_ok(alpha)) return tensor::fail(tensor::TensorError::invalid_value("temporal_alpha"));
  auto incoming = from_parts(slices, std::move(atlas_frame), std::move(chrono_snapshot));
  if (!incoming) return tensor::fail(std::move(incoming.error()));
  StreamedVolume result;
  const ZSpaceVolume& in = incoming->volume;
  if (in.depth == volume.depth && in.height == volume.height && in.width == volume.width) {
    if (auto blended = volume.blend_from(in, alpha); !blended) return tensor::fail(std::move(blended.error()));
    result.volume = volume;
  } else {
    volume = in;
    result.volume = std::move(incoming->volume);
  }
  result.atlas_frame = std::move(incoming->atlas_frame);
  result.chrono_snapshot = incoming->chrono_snapshot;
  if (const auto& s = result.chrono_snapshot) {
    if (!result.atlas_frame) {
      result.atlas_frame = atlas_of(*s);
    } else {
      telemetry::AtlasFrame& atlas = *result.atlas_frame;
      atlas.timestamp = atlas.timestamp > 0.0f ? std::fmax(atlas.timestamp, s->timestamp) : s->timestamp;
      if (!atlas.chrono_summary) atlas.chrono_summary = s->summary;
    }
  }
  return result;
}

}  // namespace qn::vision
