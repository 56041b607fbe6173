/*
 * Turns a batch of feature rows into one smoothed tensor plus the figures that explain it. The
 * stages are chained by forward_with_diagnostics, and the shorter forward variants run that same
 * pass and keep part of its result. One coherence vector links the stages: it is measured from the
 * projected rows, changed in place by the pre-discard step, then read by the aggregation, the
 * diagnostics, the pulse and the channel reports, so their order matters. Plugins are told between
 * stages and can stop the pass with an error. The snapshot ring is the state that a pass itself
 * leaves behind here.
 */
#include "nn/coherence/sequencer.h"

#include <algorithm>
#include <cmath>

#include "nn/events/nn_events.h"
#include "nn/trace/recorder.h"
#include "plugin/registry.h"
#include "tensor/elementwise.h"
#include "tensor/observe.h"
#include "tensor/op_attrs.h"

namespace qn::nn {
namespace {

using tensor::Tensor;
using tensor::TensorError;
using Stage = ZSpaceSequencerStage;

constexpr const char* kProjectLabel = "zspace_coherence_project_to_zspace";
constexpr const char* kAggregateLabel = "zspace_coherence_geometric_aggregate";

// The columns [begin, end) of channel k for channel width w over cols columns;
// empty when the start is not below the end.
std::pair<std::size_t, std::size_t> channel_columns(std::size_t k, std::size_t w, std::size_t cols) {
  // Both ends are clamped to cols because rounding the width up can leave trailing channels short
  // or empty. With w = 3 and cols = 8, channel 2 gets [6, 8) and channel 3 gets the empty [8, 8).
  const std::size_t begin = std::min(k * w, cols);
  return {begin, std::max(begin, std::min((k + 1) * w, cols))};
}

// Sum of c[begin, end) in index order from -0.0; an empty range gives -0.0.
float band_sum(std::span<const float> c, std::size_t begin, std::size_t end) {
  float s = -0.0f;
  for (std::size_t i = begin; i < end && i < c.size(); ++i) s += c[i];
  return s;
}

// The diagnostics figures of a pass from the aggregate and the coherence.
void fill_diagnostics(CoherenceDiagnostics& d, const GeometricAggregate& agg, std::span<const float> c) {
  // Relies on agg having been built from the same c, since the dominant channel's index is turned
  // into columns through agg.channel_width.
  const std::size_t n = c.size();
  float clipped_sum = 0.0f;
  for (float v : c) clipped_sum += v > 0.0f ? v : 0.0f;  // NaN counts as 0
  d.normalized_weights.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (clipped_sum > 0.0f) {
      const float v = c[i] > 0.0f ? c[i] : 0.0f;
      // The floor keeps a zero channel slightly positive, so the weights can add up to a little
      // more than 1: {3, 1, 0} becomes {0.75, 0.25, 1e-6}.
      d.normalized_weights[i] = std::fmax(v / clipped_sum, 1e-6f);
    } else {
      // Without any positive coherence the weights are uniform, which also avoids dividing by a
      // zero sum.
      d.normalized_weights[i] = 1.0f / static_cast<float>(n);
    }
  }
  float sum = 0.0f;
  // The mean takes the raw values, so negative and non-finite entries count here although the
  // normalised weights drop the negative ones.
  for (float v : c) sum += v;
  d.mean_coherence = n == 0 ? 0.0f : sum / static_cast<float>(n);

  std::optional<std::size_t> dominant;
  // The >= lets the later channel win a tie: {0.5, 0.5} gives channel 1. Non-finite values are
  // skipped, so a vector without finite values has no dominant channel and an energy ratio of 0.
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(c[i]) && (!dominant || c[i] >= c[*dominant])) dominant = i;
  if (dominant) d.dominant_channel = *dominant;

  d.energy_ratio = 0.0f;
  if (dominant) {
    const Tensor& a = agg.aggregated;
    const std::size_t rows = a.rows();
    const std::size_t cols = a.cols();
    const std::span<const float> values = a.data();
    // These columns must match the j / channel_width mapping in geometric_aggregate, otherwise the
    // ratio would measure another channel's output.
    const auto [begin, end] = channel_columns(*dominant, agg.channel_width, cols);
    float part = 0.0f;
    float whole = 0.0f;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t j = 0; j < cols; ++j) {
        const float v = std::fabs(values[r * cols + j]);
        whole += v;
        if (j >= begin && j < end) part += v;
      }
    }
    // The energy is a sum of absolute values, not of squares. The floor turns an all-zero
    // aggregate into 0 instead of 0 / 0, and NaN is tested first because clamp would let it
    // through.
    const float ratio = part / std::fmax(whole, 1e-6f);
    d.energy_ratio = std::isnan(ratio) ? 0.0f : std::clamp(ratio, 0.0f, 1.0f);
  }

  // Uses the natural logarithm, so two equal weights of 0.5 give about 0.693 and a single channel
  // of weight 1 gives 0.
  float entropy = 0.0f;
  for (float p : d.normalized_weights)
    if (p > 0.0f && std::isfinite(p)) entropy -= p * std::log(p);
  d.entropy = entropy;
  d.repaired_non_finite_weights = agg.repaired_non_finite_weights;
  d.repaired_negative_weights = agg.repaired_negative_weights;
  d.total_weight = agg.total_weight;
  d.smoothing_alpha = agg.smoothing_alpha;
  d.aggregated = agg.aggregated;
}

}  // namespace

// The channel count is the larger of dim / 8 and num_heads: dim 64 gives 8 channels with 4 heads
// but 16 with 16 heads. The ring sits behind a shared pointer, so a copy of the sequencer would
// share its snapshots.
ZSpaceCoherenceSequencer::ZSpaceCoherenceSequencer(std::uint64_t dim, std::uint64_t num_heads, float curvature,
                                                   const pure::OpenCartesianTopos& topos)
    : engine_(dim, std::max<std::uint64_t>(dim / 8, num_heads), curvature),
      snapshots_(std::make_shared<util::PoisonMutex<SnapshotRing>>()),
      dim_(dim),
      num_heads_(num_heads),
      topos_(topos),
      curvature_(curvature) {}

tensor::Result<ZSpaceCoherenceSequencer> ZSpaceCoherenceSequencer::create(std::uint64_t dim, std::uint64_t num_heads,
                                                                          float curvature,
                                                                          const pure::OpenCartesianTopos& topos) {
  // Must come before the remainder below, which would otherwise divide by zero.
  if (num_heads == 0) return std::unexpected(TensorError::empty_input("maxwell_heads"));
  if (dim % num_heads != 0) return std::unexpected(TensorError::invalid_dimensions(dim, num_heads));
  if (std::fabs(topos.curvature() - curvature) > 1e-6f)
    return std::unexpected(TensorError::curvature_mismatch(curvature, topos.curvature()));
  // Zero is divisible by every head count, so a zero dim gets past the divisibility check and has
  // to be caught here.
  if (dim == 0) return std::unexpected(TensorError::invalid_dimensions(0, 0));
  if (curvature >= 0.0f) return std::unexpected(TensorError::non_hyperbolic_curvature(curvature));
  return ZSpaceCoherenceSequencer(dim, num_heads, curvature, topos);
}

pure::OpenCartesianTopos ZSpaceCoherenceSequencer::default_topos(float curvature) {
  return pure::OpenCartesianTopos::from_parts(curvature, 1e-5f, 10.0f, 256, 8192);
}

tensor::Result<Tensor> ZSpaceCoherenceSequencer::project_to_zspace(const Tensor& x) const {
  Tensor y = x;
  if (curvature_ < 0.0f) {
    auto projected = tensor::project_to_poincare(x, curvature_);
    if (!projected) return std::unexpected(projected.error());
    y = std::move(*projected);
  }
  // Saturation works in place and comes before the guard, so the guard judges the very values that
  // are returned.
  topos_.saturate_slice(y.data_mut());
  if (auto ok = topos_.guard_tensor(kProjectLabel, y); !ok) return std::unexpected(ok.error());
  return y;
}

// Stops at the first failing plugin, so those installed after it do not see the stage. With no
// plugins it succeeds.
tensor::Status ZSpaceCoherenceSequencer::notify(const ZSpaceSequencerStage& stage) const {
  for (const auto& plugin : plugins_) {
    if (auto ok = plugin->on_stage(stage); !ok) return ok;
  }
  return {};
}

tensor::Result<CoherencePass> ZSpaceCoherenceSequencer::forward_with_diagnostics(const Tensor& x) {
  auto y = project_to_zspace(x);
  if (!y) return std::unexpected(y.error());
  if (auto ok = notify({Stage::Projected{x, *y}}); !ok) return std::unexpected(ok.error());

  auto measured = engine_.measure_phases(*y);
  if (!measured) return std::unexpected(measured.error());
  std::vector<float> c = std::move(*measured);
  if (auto ok = notify({Stage::CoherenceMeasured{c, *y}}); !ok) return std::unexpected(ok.error());

  // Changes c in place, so everything below sees the filtered coherence. Its snapshot is stored
  // before the aggregation runs, and stays in the ring even if a later step fails.
  auto telemetry = apply_pre_discard(c);
  if (!telemetry) return std::unexpected(telemetry.error());

  auto agg = geometric_aggregate(*y, c);
  if (!agg) return std::unexpected(agg.error());

  CoherenceDiagnostics d;
  // Copied rather than moved, because c is still read below and is returned in the pass as well.
  d.coherence = c;
  d.pre_discard = *telemetry;
  fill_diagnostics(d, *agg, c);
  // Only z_bias is kept from the pulse, but the call also emits the pulse event, once for each
  // pass that gets this far.
  d.z_bias = maxwell_pulse_summary(agg->aggregated, c).z_bias;
  auto reports = engine_.channel_reports(c);
  if (!reports) return std::unexpected(reports.error());
  d.channel_reports = std::move(*reports);

  // The diagnostics must be complete by now because plugins receive them here. An error at this
  // point discards the finished pass.
  if (auto ok = notify({Stage::Aggregated{agg->aggregated, c, d}}); !ok) return std::unexpected(ok.error());
  return CoherencePass{agg->aggregated, std::move(c), std::move(d)};
}

// Costs a full pass, diagnostics and plugin calls included. Calling this and diagnostics on the
// same input runs everything twice and, with a policy set, stores two snapshots.
tensor::Result<Tensor> ZSpaceCoherenceSequencer::forward(const Tensor& x) {
  auto pass = forward_with_diagnostics(x);
  if (!pass) return std::unexpected(pass.error());
  return std::move(pass->aggregated);
}

tensor::Result<std::pair<Tensor, std::vector<float>>> ZSpaceCoherenceSequencer::forward_with_coherence(const Tensor& x) {
  auto pass = forward_with_diagnostics(x);
  if (!pass) return std::unexpected(pass.error());
  return std::pair{std::move(pass->aggregated), std::move(pass->coherence)};
}

tensor::Result<CoherenceDiagnostics> ZSpaceCoherenceSequencer::diagnostics(const Tensor& x) {
  auto pass = forward_with_diagnostics(x);
  if (!pass) return std::unexpected(pass.error());
  return std::move(pass->diagnostics);
}

// Stronger curvature gives a smaller factor, which means heavier smoothing, and many heads soften
// that effect. Curvature -1 with 8 heads gives 1 / (1 + 1) = 0.5, while 32 heads give 1 / (0.6 +
// 1) = 0.625. The bounds take over at the extremes: curvature -20 with 8 heads would give about
// 0.048 and is raised to 0.1.
float ZSpaceCoherenceSequencer::smoothing_alpha() const {
  const float t = curvature_;
  const bool steep = t < -0.5f;
  const bool few_heads = num_heads_ <= (steep ? 16u : 11u);
  const float k = few_heads ? std::fabs(t) : 0.6f * std::fabs(t);
  const float hi = few_heads ? 0.85f : 0.95f;
  const float lo = few_heads ? 0.1f : 0.2f;
  return std::fmin(hi, std::fmax(lo, 1.0f / (k + 1.0f)));
}

tensor::Result<GeometricAggregate> ZSpaceCoherenceSequencer::geometric_aggregate(const Tensor& y,
                                                                                 std::span<const float> c) const {
  const std::size_t n = c.size();
  // Has to precede the width computation, which divides by n.
  if (n == 0) return std::unexpected(TensorError::empty_input("coherence_weights"));
  if (n != engine_.channels()) return std::unexpected(TensorError::data_length(engine_.channels(), n));
  const std::size_t rows = y.rows();
  const std::size_t cols = y.cols();
  auto zeros = Tensor::zeros(rows, cols);
  if (!zeros) return std::unexpected(zeros.error());
  GeometricAggregate out;
  out.aggregated = std::move(*zeros);
  // Rounding up guarantees that j / width stays below n for each column. With 10 columns and 4
  // channels the width is 3 and the last channel holds one column; with 8 channels the width is 2
  // and channels 5 to 7 hold none.
  const std::size_t w = (cols + n - 1) / n;

  std::vector<float> weights(n);
  float sum = 0.0f;
  // Repairs go into the local weights only; the caller's coherence keeps its bad values, and the
  // counters report how many were replaced by 0.
  for (std::size_t k = 0; k < n; ++k) {
    float v = c[k];
    if (!std::isfinite(v)) {
      out.repaired_non_finite_weights = tensor::attrs::sat_add(out.repaired_non_finite_weights, 1);
      v = 0.0f;
    } else if (v < 0.0f) {
      out.repaired_negative_weights = tensor::attrs::sat_add(out.repaired_negative_weights, 1);
      v = 0.0f;
    }
    weights[k] = v;
    sum += v;
  }
  // The floor makes all-zero weights produce a zero tensor instead of a division by zero.
  out.total_weight = std::fmax(sum, 1e-6f);
  out.smoothing_alpha = smoothing_alpha();
  // The width is 0 only for a tensor without columns; 1 keeps it a valid divisor.
  out.channel_width = std::max<std::size_t>(w, 1);
  const float alpha = out.smoothing_alpha;

  const std::span<const float> in = y.data();
  const std::span<float> dst = out.aggregated.data_mut();
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = dst.data() + r * cols;
    const float* src = in.data() + r * cols;
    for (std::size_t j = 0; j < cols; ++j) row[j] = src[j] * weights[j / out.channel_width] / out.total_weight;
    // Smooths left to right, then right to left, each step using the neighbour already smoothed.
    // With alpha 0.5, {0, 4, 0} becomes {0, 2, 1} and then {0.75, 1.5, 1}. Values therefore cross
    // channel borders, and a channel of weight 0 can still end up with non-zero columns. The test
    // on cols also keeps cols - 1 from wrapping around when there are no columns.
    if (cols >= 2) {
      for (std::size_t j = 1; j < cols; ++j) row[j] = row[j - 1] + alpha * (row[j] - row[j - 1]);
      for (std::size_t j = cols - 1; j-- > 0;) row[j] = row[j + 1] + alpha * (row[j] - row[j + 1]);
    }
  }
  topos_.saturate_slice(dst);
  if (auto ok = topos_.guard_tensor(kAggregateLabel, out.aggregated); !ok) return std::unexpected(ok.error());
  return out;
}

theory::MaxwellPulse ZSpaceCoherenceSequencer::maxwell_pulse_summary(const Tensor& a,
                                                                    std::span<const float> c) const {
  const std::span<const float> values = a.data();
  // At least 1, so an empty tensor does not divide by zero.
  const double m = static_cast<double>(std::max<std::size_t>(values.size(), 1));
  double sum = -0.0;
  for (float v : values) sum += v;
  const double mean = sum / m;
  double squares = -0.0;
  for (float v : values) squares += (v - mean) * (v - mean);
  // Population deviation over the square root of the count: {1, 3} has mean 2, deviation 1, error
  // about 0.707 and z-score about 2.83. Constant values have no error, and their score is set to 0
  // below.
  const double standard_error = std::sqrt(squares / m) / std::sqrt(m);
  const double z_score = standard_error > 0.0 ? mean / standard_error : 0.0;

  const std::size_t n = c.size();
  // The first two bands hold e channels each and the last takes the rest: 8 channels split into 2,
  // 2 and 4. With one channel only the first band is filled, with two the last stays empty.
  const std::size_t e = std::max<std::size_t>(n / 3, 1);
  const float above = band_sum(c, 0, std::min(n, e));
  const float here = band_sum(c, e, std::min(n, 2 * e));
  const float beneath = band_sum(c, 2 * e, n);
  // Positive when the first band outweighs the last. Sums of 1 and 0.5 at curvature -4 give 0.5 x
  // 2 = 1.
  float z_bias = (above - beneath) * std::sqrt(std::fabs(curvature_));
  if (!std::isfinite(z_bias)) z_bias = 0.0f;

  theory::MaxwellPulse pulse;
  pulse.blocks = a.rows();
  pulse.mean = mean;
  pulse.standard_error = standard_error;
  pulse.z_score = z_score;
  pulse.band_energy = {above, here, beneath};
  pulse.z_bias = z_bias;

  tensor::emit_op_event("zspace_maxwell_pulse_summary", {a.rows(), a.cols(), n}, {1, 5});
  emit_maxwell_pulse_summary_metadata("zspace_maxwell_pulse_summary",
                                      {a.rows(), a.cols(), c, mean, standard_error, z_score, above, here, beneath,
                                       z_bias, *this});
  return pulse;
}

tensor::Result<std::optional<PreDiscardTelemetry>> ZSpaceCoherenceSequencer::apply_pre_discard(
    std::vector<float>& coherence) {
  if (!pre_discard_policy_) return std::optional<PreDiscardTelemetry>();
  // The policy overwrites its input, so the old values are saved for the plugins, which get both
  // versions.
  const std::vector<float> before = coherence;
  PreDiscardResult result = apply_pre_discard_policy(*pre_discard_policy_, coherence);
  // The plugins run before the ring is locked, so a plugin may read the ring.
  if (auto ok = notify({Stage::PreDiscardApplied{before, coherence, result.telemetry, result.survivors,
                                                 result.discarded}});
      !ok)
    return std::unexpected(ok.error());
  {
    // The index vectors can be moved out only now that the plugins have seen them; the telemetry
    // is copied because it is returned below.
    auto ring = snapshots_->lock_ignoring_poison();
    ring->snapshots.push_back(PreDiscardSnapshot{ring->step, coherence, std::move(result.survivors),
                                                 std::move(result.discarded), result.telemetry});
    // Counts applications rather than stored entries, so the numbering goes on after old snapshots
    // are dropped or cleared.
    ring->step += 1;
    while (ring->snapshots.size() > ring->limit) ring->snapshots.pop_front();
  }
  return std::optional<PreDiscardTelemetry>(result.telemetry);
}

// A lower limit drops the oldest snapshots at once, and 0 is raised to 1 so that the latest
// application is kept.
void ZSpaceCoherenceSequencer::configure_pre_discard_memory(std::uint64_t limit) {
  auto ring = snapshots_->lock_ignoring_poison();
  ring->limit = std::max<std::uint64_t>(limit, 1);
  while (ring->snapshots.size() > ring->limit) ring->snapshots.pop_front();
}

// Leaves the step counter and the limit as they are.
void ZSpaceCoherenceSequencer::clear_pre_discard_snapshots() { snapshots_->lock_ignoring_poison()->snapshots.clear(); }

// Returns copies made under the lock, so the caller can use them while later passes change the
// ring.
std::vector<PreDiscardSnapshot> ZSpaceCoherenceSequencer::pre_discard_snapshots() const {
  auto ring = snapshots_->lock_ignoring_poison();
  return {ring->snapshots.begin(), ring->snapshots.end()};
}

std::uint64_t ZSpaceCoherenceSequencer::pre_discard_memory_limit() const {
  return snapshots_->lock_ignoring_poison()->limit;
}

tensor::Result<std::shared_ptr<ZSpaceTraceRecorder>> ZSpaceCoherenceSequencer::install_trace_recorder(
    std::uint64_t capacity, std::uint64_t max_vector_len, bool publish_plugin_events) {
  if (publish_plugin_events) {
    // Checked before the plugins are cleared, so a registry error leaves the installed ones in
    // place.
    if (auto ok = plugin::PluginRegistry::global_checked(); !ok) return std::unexpected(ok.error());
  }
  // Drops every installed plugin, including those added through add_plugin, so other plugins must
  // be added after this call.
  clear_trace_recorder();
  auto recorder = ZSpaceTraceRecorder::create(capacity, max_vector_len, publish_plugin_events);
  // The sequencer and the caller share ownership, so the returned recorder remains usable after
  // clear_trace_recorder.
  plugins_.push_back(recorder);
  return recorder;
}

}  // namespace qn::nn
