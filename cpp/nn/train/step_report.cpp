// What a training step reports: the parameter visitors behind the gradient,
// curvature and update statistics, the metric writers of the optimizer,
// curvature and band keys, and the "TrainerStep" event data.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "nn/module/execution.h"
#include "nn/train/step_stages.h"
#include "tensor/kernels/cpu_pool.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "nn/train/step_report.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "nn/train/step_scan-inl.h"

#if HWY_ONCE

namespace qn::nn {

namespace {

using tensor::TensorError;

// The gradient sources of a parameter: each attached tape's buffer, the plain
// gradient only while no tape is attached.
template <class Fn>
void for_each_gradient_source(const Parameter& p, Fn&& fn) {
  if (p.hypergrad()) fn(p.hypergrad()->gradient());
  if (p.realgrad()) fn(p.realgrad()->gradient());
  if (!p.hypergrad() && !p.realgrad() && p.gradient()) fn(p.gradient()->data());
}

void add_summary(GradientMomentStats& acc, const pure::GradientSummary& s) {
  acc.l1 += s.l1;
  acc.sum += s.sum;
  acc.sum_squares += s.sum_squares;
  acc.sum_cubes += s.sum_cubes;
  acc.sum_fourth += s.sum_quartic;
  acc.count += s.count;
  acc.positives += s.positive_count;
  acc.negatives += s.negative_count;
  acc.near_zero += s.near_zero_count;
  acc.max_abs = std::max(acc.max_abs, s.linf);
  if (s.count > 0) {
    acc.min = std::min(acc.min, s.min);
    acc.max = std::max(acc.max, s.max);
  }
}

void add_plain_gradient(GradientMomentStats& acc, std::span<const float> values) {
  for (const float x : values) {
    if (!std::isfinite(x)) continue;
    const double v = x;
    const double v2 = v * v;
    acc.l1 += std::fabs(v);
    acc.sum += v;
    acc.sum_squares += v2;
    acc.sum_cubes += v2 * v;
    acc.sum_fourth += v2 * v2;
    acc.max_abs = std::max(acc.max_abs, std::fabs(x));
    acc.min = std::min(acc.min, x);
    acc.max = std::max(acc.max, x);
    ++acc.count;
    if (x > 0.0f) ++acc.positives;
    else if (x < 0.0f) ++acc.negatives;
    if (std::fabs(x) <= pure::GradientSummary::kNearZero) ++acc.near_zero;
  }
}

void add_gradient_value(GradientValueScan& scan, float x, double& l1, double& squares, float& max_abs) {
  GradientValueStats& s = scan.stats;
  if (std::isfinite(x)) {
    const float a = std::fabs(x);
    l1 += a;
    squares += static_cast<double>(x) * static_cast<double>(x);
    max_abs = std::max(max_abs, a);
    ++s.finite;
  } else {
    if (!scan.first_non_finite) scan.first_non_finite = x;
    if (std::isnan(x)) ++s.nan;
    else ++s.infinite;
    ++s.non_finite;
  }
}

constexpr std::size_t kScanBlock = 64 * kScanLanes;

// Whether some value of the group is NaN or infinite.
bool group_has_special(const float* v) {
  std::uint32_t special = 0;
  for (std::size_t i = 0; i < kScanLanes; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, v + i, sizeof bits);
    special |= (bits & 0x7f800000u) == 0x7f800000u ? 1u : 0u;
  }
  return special != 0;
}

HWY_EXPORT(AddFiniteGroups);

// One source's scan: its counts, its first non-finite value and its lanes.
struct SourceScan {
  GradientValueScan counts;  // sums stay in the lanes until the merge
  ScanLanes lanes;
};

// One source's values. Groups of finite values go through independent lanes
// (the sums are statistics, not results that depend on their order); a group
// holding a non-finite value is taken one by one.
void scan_source(std::span<const float> values, SourceScan& out) {
  GradientValueScan& scan = out.counts;
  GradientValueStats& s = scan.stats;
  ScanLanes& lanes = out.lanes;
  const std::size_t n = values.size();
  const float* v = values.data();
  std::size_t i = 0;
  for (; i + kScanLanes <= n;) {
    // A whole block of finite values at once; else group by group.
    const std::size_t block = std::min(kScanBlock, (n - i) / kScanLanes * kScanLanes);
    if (HWY_DYNAMIC_DISPATCH(AddFiniteGroups)(v + i, block / kScanLanes, lanes)) {
      s.finite += block;
      i += block;
      continue;
    }
    for (const std::size_t end = i + block; i < end; i += kScanLanes) {
      if (group_has_special(v + i)) {
        for (std::size_t j = 0; j < kScanLanes; ++j)
          add_gradient_value(scan, v[i + j], lanes.l1[0], lanes.squares[0], lanes.max_abs[0]);
        continue;
      }
      HWY_DYNAMIC_DISPATCH(AddFiniteGroups)(v + i, 1, lanes);
      s.finite += kScanLanes;
    }
  }
  for (; i < n; ++i) add_gradient_value(scan, v[i], lanes.l1[0], lanes.squares[0], lanes.max_abs[0]);
  s.total = n;
}

// The source's scan into the running one: counts added, the first
// non-finite value kept from the earliest source, each source's lanes added
// to the sums in source order.
void merge_source(GradientValueScan& scan, const SourceScan& source) {
  GradientValueStats& s = scan.stats;
  const GradientValueStats& c = source.counts.stats;
  s.total += c.total;
  s.finite += c.finite;
  s.non_finite += c.non_finite;
  s.nan += c.nan;
  s.infinite += c.infinite;
  if (!scan.first_non_finite) scan.first_non_finite = source.counts.first_non_finite;
  for (std::size_t j = 0; j < kScanLanes; ++j) {
    s.magnitude_sum += source.lanes.l1[j];
    s.sum_squares += source.lanes.squares[j];
    s.max_magnitude = std::max(s.max_magnitude, source.lanes.max_abs[j]);
  }
}

// Sources with fewer values in all than this are scanned on the calling thread.
constexpr std::size_t kParallelScanValues = std::size_t{1} << 16;

}  // namespace

namespace {

// The scan, and with `ahead` the profiles, as one pool job: the sources'
// scans and the parameters' profiles are its items.
tensor::Result<GradientValueScan> scan_with(const Module& module, std::size_t segments,
                                            std::vector<AheadProfile>* ahead, const std::function<void()>& alongside) {
  std::vector<std::span<const float>> sources;
  std::vector<const Parameter*> parameters;
  std::size_t values = 0;
  auto visited = module.visit_parameters([&](const Parameter& p) -> tensor::Status {
    for_each_gradient_source(p, [&](std::span<const float> v) {
      sources.push_back(v);
      values += v.size();
    });
    if (ahead) parameters.push_back(&p);
    return {};
  });
  if (!visited) return std::unexpected(visited.error());
  // Each source is scanned on its own (on the pool when there is enough
  // work), then merged in visiting order: the same sums as one pass.
  std::vector<SourceScan> scans(sources.size());
  if (ahead) ahead->assign(parameters.size(), AheadProfile{});
  const std::size_t items = sources.size() + parameters.size();
  const std::size_t per_item = items == 0 ? 0 : (values + (ahead ? 2 * values : 0)) / items;
  // The profiles come first: the calling thread takes the first item, the
  // profile of the first parameter, whose gradient a backward pass wrote last.
  // `alongside` follows the cheapest item after the first, while the others
  // still run (the first is the calling thread's).
  auto cost = [&](std::size_t k) {
    if (k >= parameters.size()) return sources[k - parameters.size()].size();
    return 2 * parameters[k]->value().size();  // an accumulator has the value's shape
  };
  std::size_t host = 0;
  for (std::size_t k = 1; k < items; ++k)
    if (host == 0 || cost(k) < cost(host)) host = k;
  tensor::for_each_chunk(items, per_item, kParallelScanValues, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      if (k < parameters.size()) {
        const Parameter* p = parameters[k];
        (*ahead)[k] = AheadProfile{p, p->policy_profile(segments)};
      } else {
        scan_source(sources[k - parameters.size()], scans[k - parameters.size()]);
      }
      if (k == host && alongside) alongside();
    }
  });
  if (items == 0 && alongside) alongside();
  GradientValueScan scan;
  for (const SourceScan& source : scans) merge_source(scan, source);
  return scan;
}

}  // namespace

tensor::Result<GradientValueScan> scan_gradient_values(const Module& module, const std::function<void()>& alongside) {
  return scan_with(module, 0, nullptr, alongside);
}

tensor::Result<GradientValueScan> scan_gradient_values(const Module& module, std::size_t segments,
                                                       std::vector<AheadProfile>& ahead,
                                                       const std::function<void()>& alongside) {
  return scan_with(module, segments, &ahead, alongside);
}

tensor::Result<GradientMomentStats> collect_gradient_moments(const Module& module) {
  GradientMomentStats acc;
  acc.min = std::numeric_limits<float>::infinity();
  acc.max = -std::numeric_limits<float>::infinity();
  auto visited = module.visit_parameters([&acc](const Parameter& p) -> tensor::Status {
    // A tape's summary is the full computation over its buffer (the hyperbolic
    // tape keeps its last one until the buffer changes).
    if (p.hypergrad()) add_summary(acc, p.hypergrad()->summary());
    if (p.realgrad()) add_summary(acc, p.realgrad()->summary());
    if (!p.hypergrad() && !p.realgrad() && p.gradient()) add_plain_gradient(acc, p.gradient()->data());
    return {};
  });
  if (!visited) return std::unexpected(visited.error());
  // summarize_param_values reads the untouched extremes as 0.
  return acc;
}

tensor::Result<ParameterSnapshot> snapshot_parameters(const Module& module) {
  ParameterSnapshot snapshot;
  auto visited = module.visit_parameters([&snapshot](const Parameter& p) -> tensor::Status {
    const auto v = p.value().data();
    snapshot.emplace_back(v.begin(), v.end());
    return {};
  });
  if (!visited) return std::unexpected(visited.error());
  return snapshot;
}

tensor::Result<ParameterUpdateStats> compare_parameter_updates(const Module& module, const ParameterSnapshot& before) {
  ParameterUpdateStats s;
  std::size_t index = 0;
  auto visited = module.visit_parameters([&](const Parameter& p) -> tensor::Status {
    const std::size_t i = index++;
    if (i >= before.size()) return tensor::fail(TensorError::shape_mismatch({before.size(), 1}, {i + 1, 1}));
    const std::vector<float>& b = before[i];
    const auto a = p.value().data();
    if (a.size() != b.size()) return tensor::fail(TensorError::shape_mismatch({b.size(), 1}, {a.size(), 1}));
    double own_before = 0.0, own_update = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
      ++s.compared_values;
      const float bv = b[k], av = a[k];
      if (!std::isfinite(bv)) {
        ++s.non_finite_values;
      } else {
        const double sq = static_cast<double>(bv) * bv;
        s.before_squares += sq;
        own_before += sq;
      }
      if (!std::isfinite(av)) ++s.non_finite_values;
      else s.after_squares += static_cast<double>(av) * av;
      const float d = av - bv;
      if (std::isfinite(d)) {
        const double dd = d;
        s.update_l1 += std::fabs(dd);
        s.update_squares += dd * dd;
        own_update += dd * dd;
        s.update_linf = std::max(s.update_linf, std::fabs(dd));
      } else {
        ++s.non_finite_values;
      }
    }
    ++s.compared_parameters;
    const double l2 = std::sqrt(own_update);
    const double ratio = l2 / std::max(std::sqrt(own_before), 1e-12);
    if (own_update > 0.0) ++s.active_parameters;
    else ++s.zero_update_parameters;
    if (!s.largest_update || l2 > s.largest_update->update_l2)
      s.largest_update = LargestUpdateParameter{i, static_cast<std::uint64_t>(a.size()), l2, ratio};
    if (!s.largest_ratio || ratio > s.largest_ratio->ratio) s.largest_ratio = LargestRatioParameter{i, ratio};
    return {};
  });
  if (!visited) return std::unexpected(visited.error());
  if (index != before.size())
    return std::unexpected(TensorError::shape_mismatch({before.size(), 1}, {index, 1}));
  return s;
}

TensorBackendPolicy tensor_backend_policy(const runtime::DeviceCaps& caps) {
  const ExecutionContext request = ExecutionContext::for_device(caps);
  TensorBackendPolicy policy;
  policy.device = static_cast<std::uint8_t>(caps.backend);
  policy.matmul = request.matmul;
  policy.prepacked_matmul = request.prepacked_matmul;
  policy.layer_norm = request.layer_norm;
  policy.attention = request.attention;
  policy.softmax = request.softmax;  // the same codes
  return policy;
}

void write_optimizer_step_metrics(const ModuleTrainer& t, StepMetrics& m) {
  put_metric(m, "optim_step_fallback_lr", t.fallback_learning_rate);
  put_metric(m, "optim_step_hyper_lr", t.hyper_learning_rate);
  put_metric(m, "optim_realgrad_enabled", t.real_learning_rate ? 1.0 : 0.0);
  if (t.real_learning_rate) put_metric(m, "optim_step_real_lr", *t.real_learning_rate);
  if (t.grad_clip_max_norm) put_metric(m, "optim_step_grad_clip_max_norm", *t.grad_clip_max_norm);
}

void write_curvature_metrics(const CurvatureDecision& d, const CurvatureScheduler& s, StepMetrics& m) {
  put_metric(m, "curvature_pressure", d.raw_pressure);
  put_metric(m, "curvature_pressure_ema", d.smoothed_pressure);
  put_metric(m, "curvature_value", d.curvature);
  if (d.changed) put_metric(m, "curvature_adjusted", 1.0);
  put_metric(m, "curvature_kp", s.proportional_gain());
  put_metric(m, "curvature_step", s.step());
  put_metric(m, "curvature_tolerance", s.tolerance());
  put_metric(m, "curvature_dither_strength", s.dither_strength());
  put_metric(m, "curvature_dither_period", s.dither_period());
  if (const auto var = s.last_pressure_variance()) put_metric(m, "curvature_pressure_var", *var);
  if (const auto rel = s.last_pressure_rel_variance()) put_metric(m, "curvature_pressure_rel_var", *rel);
}

void write_band_metrics(const BandEnergy& e, float step_loss, float weighted_loss, StepMetrics& m) {
  put_metric(m, "band_above", e.above);
  put_metric(m, "band_here", e.here);
  put_metric(m, "band_beneath", e.beneath);
  put_metric(m, "band_drift", e.drift);
  put_metric(m, "band_sheet_confidence", e.sheet_confidence);
  put_metric(m, "band_spin", e.spin);
  put_metric(m, "band_curvature", e.curvature);
  put_metric(m, "band_mean_energy", e.energy);
  put_metric(m, "step_loss", step_loss);
  put_metric(m, "loss_weighted", weighted_loss);
  put_metric(m, "psychoid_events", 0.0);
}

tensor::MetaValue trainer_step_event_data(std::uint64_t epoch, std::uint64_t step, double step_time_ms,
                                          const StepMetrics& metrics) {
  using tensor::MetaValue;
  MetaValue extra = MetaValue::object();
  for (const auto& [key, value] : metrics) extra.put_f64(key, value);
  MetaValue inner = MetaValue::object();
  inner.put_f64("step_time_ms", step_time_ms);
  inner.put_f64("mem_peak_mb", 0.0);
  inner.put_f64("retry_rate", 0.0);
  inner.put("extra", std::move(extra));
  MetaValue data = MetaValue::object();
  data.put_uint("epoch", epoch);
  data.put_uint("step", step);
  data.put("metrics", std::move(inner));
  return data;
}

}  // namespace qn::nn
#endif  // HWY_ONCE
