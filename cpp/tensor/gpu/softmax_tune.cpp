// Softmax variant choice: process cache, store, measurement of the workgroup
// and subgroup kernels on zero input, estimators over the recent history,
// throughput telemetry and the report built from them.
#include "tensor/gpu/softmax_tune.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

#include "tensor/gpu/shaders.h"
#include "tensor/gpu/wgpu_testing.h"
#include "tensor/kernels/kernel_store.h"
#include "util/env.h"

namespace qn::tensor::wgpu_dense {

namespace {

// Chooses between the workgroup and subgroup softmax pipelines for a shape and layout, and reports
// how past choices were reached. select_softmax_variant tries the process cache, then the kernel
// store, and then times both pipelines. Each timing passes through the Bayes, Metropolis, anneal
// and consensus estimators in that order, because later ones read the blocks of earlier ones, and
// the lowest final score wins. Winners go into a per-context history that feeds later estimates,
// and their throughput goes into a process-wide telemetry table. The report joins the two through
// the variant key, and each shared container has its own mutex.
constexpr float kPhi = 1.618034f;
constexpr double kPhiD = static_cast<double>(kPhi);
constexpr double kEps = 2.220446049250313e-16;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Expects lo <= hi. NaN passes through unchanged, because both comparisons are false for it;
// callers that need a number must handle that themselves.
template <class T>
T clampv(T x, T lo, T hi) {
  return std::min(std::max(x, lo), hi);
}

struct TelemetryKey {
  std::string adapter, driver;
  std::uint32_t device_id = 0, invocations = 1, storage_kib = 1;
  std::string text;
  std::uint64_t kind = 2;
  // The tuple holds references into the key, so it may be used just while the key lives. All seven
  // fields take part in the ordering, so samples from different devices or shapes land in
  // different rings.
  auto tie() const { return std::tie(adapter, driver, device_id, invocations, storage_kib, text, kind); }
  bool operator<(const TelemetryKey& o) const { return tie() < o.tie(); }
};

struct TelemetrySample {
  float tflops = 0, bandwidth_gbps = 0, occupancy = 0;
  bool regression = false;
};

// Process-wide throughput samples, at most 64 per key.
struct SoftmaxTelemetry {
  std::size_t bound = 64;
  std::map<TelemetryKey, std::deque<TelemetrySample>> rings;
  void record(const TelemetryKey& key, TelemetrySample sample) {
    // Creates an empty ring the first time a key is seen.
    auto& ring = rings[key];
    if (bound == 0) {
      ring.clear();
      return;
    }
    // New samples go to the back and the excess leaves from the front, so the 65th sample pushes
    // out the oldest.
    ring.push_back(sample);
    while (ring.size() > bound) ring.pop_front();
  }
  std::optional<SoftmaxVariantReport::Telemetry> summary(const TelemetryKey& key) const {
    auto it = rings.find(key);
    // An empty ring counts as no data, which also keeps the division by n below away from zero.
    if (it == rings.end() || it->second.empty()) return std::nullopt;
    double t = 0, b = 0, o = 0, r = 0;
    for (const auto& s : it->second) {
      t += s.tflops;
      b += s.bandwidth_gbps;
      o += s.occupancy;
      r += s.regression ? 1 : 0;
    }
    const double n = static_cast<double>(it->second.size());
    // Plain means over the ring. The last one is the share of samples marked as regressions, so
    // one in four gives 0.25.
    return SoftmaxVariantReport::Telemetry{float(t / n), float(b / n), float(o / n), float(r / n)};
  }
};

// Guards the table behind telemetry_cell(), which hands out a bare reference. Callers hold this
// lock for as long as they use it.
std::mutex g_telemetry_mutex;
SoftmaxTelemetry& telemetry_cell() {
  // Allocated once and never deleted, so it stays usable while other static objects are being
  // destroyed at exit.
  static SoftmaxTelemetry* cell = new SoftmaxTelemetry();
  return *cell;
}

// Sizes are replaced by their bucket, so shapes in the same bucket share one tuning decision. Zero
// stays zero and doesn't reach bucket_dim.
std::uint64_t bucket_or_zero(std::size_t x) { return x == 0 ? 0 : bucket_dim(x); }

SoftmaxTuneContext softmax_tune_context(std::size_t rows, std::size_t cols, const SoftmaxLayoutParams& layout) {
  return SoftmaxTuneContext{bucket_or_zero(rows), bucket_or_zero(cols), layout.flags, layout.chimera_tile,
                            layout.chimera_stripes, true};
}

const char* variant_text(SoftmaxVariant v) { return v == SoftmaxVariant::Subgroup ? "subgroup" : "workgroup"; }

}  // namespace

// ---- caches of the context ------------------------------------------------

struct SoftmaxCaches {
  // Each mutex guards the container declared right after it. None of them is held while a kernel
  // is being measured.
  std::mutex cache_mutex;
  std::map<std::string, SoftmaxVariant> variant_cache;
  std::mutex history_mutex;
  // Oldest first, at most 32 records. The estimators walk it backwards to weigh recent runs more,
  // so new records must be appended at the end.
  std::vector<SoftmaxTuningRecord> history;
  std::mutex records_mutex;
  // Maps a variant key to the telemetry key its samples were filed under, which is how the report
  // gets from a history record to its throughput.
  std::map<std::string, TelemetryKey> records;
};

SoftmaxCaches& softmax_caches_of(WgpuDenseContext& ctx) {
  // Built on first use, and once even when several threads arrive together. The caches belong to
  // the context and live as long as it does.
  std::call_once(ctx.softmax_caches_once, [&] { ctx.softmax_caches = std::make_shared<SoftmaxCaches>(); });
  return *ctx.softmax_caches;
}

void append_softmax_history(WgpuDenseContext& ctx, SoftmaxTuningRecord record) {
  SoftmaxCaches& c = softmax_caches_of(ctx);
  std::lock_guard lock(c.history_mutex);
  c.history.push_back(std::move(record));
  while (c.history.size() > 32) c.history.erase(c.history.begin());
}

std::vector<SoftmaxTuningRecord> softmax_history_copy(WgpuDenseContext& ctx) {
  SoftmaxCaches& c = softmax_caches_of(ctx);
  std::lock_guard lock(c.history_mutex);
  // Returns a copy so that the estimators and the report can work without holding the lock.
  return c.history;
}

// ---- keys and summaries -----------------------------------------------------

std::string softmax_variant_key(const WgpuDenseContext& ctx, std::size_t rows, std::size_t cols,
                                const SoftmaxLayoutParams& layout) {
  const AdapterSummary& a = ctx.adapter_info;
  // Flags, tile and stripes are part of the text, so hardmax and softmax, or two chimera splits,
  // don't share a decision. The trailing sample count matches the three timed runs in
  // measure_candidate; change them together.
  return "wgpu.softmax.v02|" + adapter_key_prefix(a) + std::to_string(bucket_or_zero(rows)) + "x" +
         std::to_string(bucket_or_zero(cols)) + "|flags" + std::to_string(layout.flags) + "|tile" +
         std::to_string(layout.chimera_tile) + "|stripes" + std::to_string(layout.chimera_stripes) + "|samples3";
}

// Averages the four per-row metrics into one summary. Expects rows * 4 values and at least one
// row, since the sums are divided by the row count. Values are clamped row by row, so an outlier
// can't drag the mean beyond its range.
SoftmaxZSpaceSummary summarize_zspace(std::span<const float> metrics, std::size_t rows) {
  float fsum = 0, ysum = 0, zsum = 0, wsum = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    fsum += std::max(metrics[r * 4 + 0], 0.0f);
    ysum += clampv(metrics[r * 4 + 1], 0.0f, 1.0f);
    zsum += clampv(metrics[r * 4 + 2], 0.0f, 1.0f);
    wsum += clampv(metrics[r * 4 + 3], -1.0f, 1.0f);
  }
  const float n = static_cast<float>(rows);
  SoftmaxZSpaceSummary s;
  // The argument order matters: with 0 first, a NaN mean becomes 0, whereas clampv would let it
  // through.
  s.focus = std::min(1.0f, std::max(0.0f, fsum / n));
  float above = clampv(ysum / n, 0.0f, 1.0f), here = clampv(zsum / n, 0.0f, 1.0f);
  // The third band is whatever the first two leave. 0.5 and 0.3 leave 0.2; 0.9 and 0.6 leave 0,
  // and dividing by the total of 1.5 turns them into 0.6 and 0.4.
  float beneath = clampv(1.0f - (above + here), 0.0f, 1.0f);
  const float total = above + here + beneath;
  if (total > 1.1920929e-7f) {
    above /= total, here /= total, beneath /= total;
  } else {
    // Finite bands add up to about 1 or more, so this branch catches NaN, for which the comparison
    // above is false. It puts equal thirds in its place.
    above = here = beneath = 0.33333334f;
  }
  s.swirl = clampv(wsum / n, -1.0f, 1.0f);
  const float t = clampv((here + 0.618034f) * s.focus, 0.0f, 1.0f);
  // The base can't be negative, so the power is defined. The exponent below 1 lifts small values:
  // 0.1 becomes about 0.24.
  s.flux = clampv(std::pow((std::fabs(s.swirl) + std::fabs(above - beneath)) * t, 0.618034f), 0.0f, 1.0f);
  // The constants multiply to about 0.142. With focus and t at most 1 the result peaks near 0.284,
  // well under the cap.
  s.leech = static_cast<float>(std::min(
      1.0, (std::max(double(s.focus), 1e-6) + std::max(double(t), 1e-6)) * 0.0014471807320529419 * 4.898979485566356 / 0.05));
  s.above = clampv(above, 0.0f, 1.0f);
  s.here = clampv(here, 0.0f, 1.0f);
  s.beneath = std::min(beneath, 1.0f);
  // These three are fixed here, so the ratio terms in record_similarity and estimate_bayes take
  // their full value for summaries made by this function.
  s.ramanujan_ratio = 1.0f;
  s.ramanujan_delta = 0.0f;
  s.ramanujan_iterations = 6;
  return s;
}

// ---- estimators -----------------------------------------------------------

double record_similarity(const SoftmaxZSpaceSummary& r, const std::optional<SoftmaxZSpaceSummary>& c) {
  double s;
  const double ratio_term = 1.0 - std::min(std::fabs(double(r.ramanujan_ratio) - 1.0), 1.0);
  if (!c) {
    // With no current summary to compare against, the record is rated by its own values.
    s = (double(r.focus) + r.flux + ratio_term + r.leech) * 0.25;
  } else {
    // Mean of five closeness terms, each 1 when the two summaries agree. Swirl runs from -1 to 1,
    // so its difference can reach 2 and is halved first.
    s = (ratio_term + (1.0 - std::fabs(double(c->flux) - r.flux)) + (1.0 - std::fabs(double(c->focus) - r.focus)) +
         (1.0 - std::min(std::fabs(double(c->swirl) - r.swirl) * 0.5, 1.0)) +
         (1.0 - std::min(std::fabs(double(c->leech) - r.leech), 1.0))) /
        5.0;
  }
  return clampv(s, 0.0, 1.0);
}

// Blends past timings of the same variant with the new measurement m, each weighted by its
// precision. The history yields a mean and variance; m gets an assumed spread and a weight kappa.
BayesBlock estimate_bayes(const std::vector<SoftmaxTuningRecord>& history, SoftmaxVariant variant, double m,
                          const std::optional<SoftmaxZSpaceSummary>& c) {
  double W = 0, S1 = 0, S2 = 0;
  int k = 0;
  for (auto it = history.rbegin(); it != history.rend() && k < 32; ++it) {
    // Records of the other variant are skipped without advancing k, so the decay counts matching
    // records alone.
    if (it->variant != variant) continue;
    double q = 1.0;
    if (it->zspace) {
      const auto& r = *it->zspace;
      q = (1.0 - std::min(std::fabs(double(r.ramanujan_ratio) - 1.0), 1.0)) * 0.2 + r.focus * 0.25 + r.flux * 0.5 +
          1.0 + r.leech * 0.25;
    }
    // The weight falls by the golden ratio every two records: 1, then about 0.79, then 0.62. The
    // quality factor q lies between 1 and 2.2 and is 1 for records without a summary.
    const double w = std::pow(kPhiD, -k / 2.0) * q;
    W += w;
    S1 += w * it->measured_ms;
    S2 += w * it->measured_ms * it->measured_ms;
    ++k;
  }
  // With no matching history the prior is centred on m itself, so the posterior equals m and the
  // uplift is zero, up to rounding.
  if (W <= kEps) {
    W = kPhiD;
    S1 = m * kPhiD;
    S2 = m * m * kPhiD;
  }
  const double prior = std::max(S1 / W, 0.0);
  const double floor = std::max(prior * 0.05, 0.05);
  // Similar timings make this difference zero, or slightly negative through rounding. The floor
  // keeps the spread at 5% of the prior or 0.05 ms, whichever is larger, so the division by v
  // below stays finite.
  const double v = std::max(S2 / W - prior * prior, floor * floor);
  // A summary raises the weight of the measurement to at least 2.618; without one it is 1.618.
  const double kappa = c ? std::max(1.0, double(c->leech) + std::max(0.0, double(c->focus) + c->flux) + kPhiD + 1.0)
                         : kPhiD;
  const double b = std::max(m * 0.08, 0.05);
  const double P = W / v + kappa / (b * b);
  const double pv = P <= kEps ? v : 1.0 / P;
  BayesBlock out;
  // Precision-weighted mean. Take one past run of 1 ms with weight 1, m = 2 and no summary: the
  // prior has precision 1 / 0.0025 = 400 and the measurement 1.618 / 0.0256 = 63.2, so the
  // posterior is about 1.14 ms.
  out.posterior_ms = (W * prior / v + kappa * m / (b * b)) * pv;
  // The band reaches one posterior standard deviation to each side, and its lower end is kept at
  // or above zero.
  out.credible_low_ms = std::max(out.posterior_ms - std::sqrt(pv), 0.0);
  out.credible_high_ms = out.posterior_ms + std::sqrt(pv);
  out.prior_ms = prior;
  // Positive when the posterior is faster than the history suggested.
  out.uplift_ms = prior - out.posterior_ms;
  out.confidence = static_cast<float>(std::min(1.0, (kappa + W) / (kappa + W + kPhiD)));
  return out;
}

// Averages m with the four highest-weighted past records of either variant. Records that were
// faster than m or resemble the current summary weigh more. The randomness its name suggests is
// absent: the same inputs give the same block.
MetropolisBlock estimate_metropolis(const std::vector<SoftmaxTuningRecord>& history, SoftmaxVariant variant, double m,
                                    const std::optional<SoftmaxZSpaceSummary>& c) {
  const double scale = std::max(std::fabs(m) + 3.5, 1.0);
  struct Proposal {
    double weight, score;
    const SoftmaxTuningRecord* r;
  };
  std::vector<Proposal> proposals;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    // Records without a summary are skipped because the loop below reads their focus and flux.
    if (!it->zspace) continue;
    // A record of the same variant gets a bonus of 0.1, capped so that the score stays within 1.
    const double score = std::min(record_similarity(*it->zspace, c) + (it->variant == variant ? 0.1 : 0.0), 1.0);
    // With m = 2 the scale is 5.5, so a past run of 1 ms with a full score weighs exp(1 / 5.5),
    // about 1.2.
    const double weight = std::exp(clampv((m - it->measured_ms) / scale, -20.0, 20.0)) * (score * 0.75 + 0.25);
    // Keeps a pointer into the caller's history, which must stay alive and unchanged until this
    // function returns.
    proposals.push_back({weight, score, &*it});
  }
  // Stable, so records of equal weight stay newest first when the list is cut to four.
  std::stable_sort(proposals.begin(), proposals.end(),
                   [](const Proposal& a, const Proposal& b) { return a.weight > b.weight; });
  const std::size_t used = std::min<std::size_t>(4, proposals.size());
  // The current measurement takes part with weight 1. Together with the 1 ms record of weight 1.2
  // above, m = 2 gives (2 + 1.2) / 2.2, about 1.45 ms.
  double expected = m, W = 1, pf = c ? c->focus : 0.5, px = c ? c->flux : 0.0, acc = 0;
  MetropolisBlock out;
  if (used == 0) {
    out.expected_ms = std::max(m, 0.0);
    out.acceptance = 0;
    out.tries = 0;
    out.proposal_focus = static_cast<float>(std::min(pf, 1.0));
    out.proposal_flux = static_cast<float>(std::min(px, 1.0));
    return out;
  }
  for (std::size_t i = 0; i < used; ++i) {
    const Proposal& p = proposals[i];
    const double d = std::max((m - p.r->measured_ms) / scale, -20.0);
    // Logistic in the time difference: 0.5 when the past run took as long as m, more when it was
    // faster. The constant is the value at 20, which caps the curve.
    const double prob = d <= 20 ? 1.0 / (1.0 + std::exp(-d)) : 0.9999999979388463;
    pf += p.weight * p.r->zspace->focus;
    px += p.weight * p.r->zspace->flux;
    expected += p.weight * p.r->measured_ms;
    W += p.weight;
    acc += (p.score * 0.5 + 0.5) * prob;
  }
  out.expected_ms = std::max(expected / W, 0.0);
  out.proposal_focus = static_cast<float>(clampv(pf / W, 0.0, 1.0));
  out.proposal_flux = static_cast<float>(clampv(px / W, 0.0, 1.0));
  out.acceptance = static_cast<float>(clampv(acc / double(used), 0.0, 1.0));
  out.tries = static_cast<std::uint32_t>(used);
  return out;
}

AnnealBlock estimate_anneal(const std::vector<SoftmaxTuningRecord>& history, SoftmaxVariant variant, double m,
                            const std::optional<SoftmaxZSpaceSummary>& c, const std::optional<BayesBlock>& bayes,
                            const std::optional<MetropolisBlock>& metropolis) {
  // Starts from the Bayes posterior when there is one, so that estimator has to run first. The
  // result is this base shifted towards recent history.
  const double base = bayes ? bayes->posterior_ms : m;
  double f0 = 0.5, sw = 0, fx = 0, lc = 0, g = 0.1;
  if (c) f0 = c->focus, sw = std::min(std::fabs(double(c->swirl)), 1.0), fx = c->flux, lc = c->leech, g = 0.2;
  const double a = metropolis ? metropolis->acceptance * 0.4 + 0.6 : 0.6;
  double Sw = 0, Sd = 0, A = 0, Ws = 0;
  int k = 0;
  // Here k advances for each record of either variant, unlike in estimate_bayes, so the window is
  // the last 12 runs overall.
  for (auto it = history.rbegin(); it != history.rend() && k < 12; ++it, ++k) {
    const double w = std::pow(kPhiD, -k / 1.5);
    if (it->variant == variant) {
      Sd += w * (it->measured_ms - base);
      A += std::fabs(it->measured_ms - base) * w;
      Ws += w;
      Sw += w;
    } else {
      // Runs of the other variant still count, at 0.5 to 1 of their weight depending on
      // similarity, or 0.675 when they carry no summary.
      const double q = it->zspace ? std::min(record_similarity(*it->zspace, c), 1.0) * 0.5 + 0.5 : 0.675;
      Sw += w * q;
      Sd += (it->measured_ms - base) * w * q;
    }
  }
  AnnealBlock out;
  // With no history there is nothing to shift by: the base is returned with the lowest
  // temperature, and the remaining fields keep their defaults.
  if (Sw <= kEps) {
    out.annealed_ms = std::max(base, 0.0);
    out.temperature = 0.35f;
    return out;
  }
  const double fc = clampv(fx, 0.0, 1.0), lcc = clampv(lc, 0.0, 1.0);
  const double mad = Ws <= kEps ? 0.0 : std::max(A / Ws, 0.0);
  // The mean absolute deviation covers runs of this variant alone. The small addend keeps the
  // division finite when the base is zero.
  out.entropy = static_cast<float>(std::min(1.0, clampv(lcc * 0.1 + mad / (base + 1e-6) * 0.6 + fc * 0.25, 0.0, 1.0)));
  const double h = clampv(1.0 - clampv(f0, 0.0, 1.0), 0.0, 1.0);
  // Rises as focus falls, within 0.35 to 2.75. Without a summary or a Metropolis block it is 0.6 *
  // 1.55 * 1 * 1.1, about 1.02.
  out.temperature = static_cast<float>(std::min(
      2.75, clampv(clampv(a + lcc * 0.2, 0.4, 1.2) * (h * 2.4 + 0.35) * clampv(sw * 0.75 + 1.0, 1.0, 1.75) *
                       clampv(g + 1.0, 0.8, 1.2),
                   0.35, 2.75)));
  out.exploration_mass = static_cast<float>(std::min(1.0, clampv(fc * 0.5 + h + sw * 0.25 + lcc * 0.2 + g, 0.0, 1.6)));
  // The weighted mean deviation is damped by leech and flux, keeping at least half of it. With
  // base 2, one past run of the same variant at 1 ms, flux 0.5 and leech 0.2, the shift is -1 *
  // 0.81 and the result 1.19 ms.
  out.annealed_ms = std::max(base + (Sd / Sw) * (1.0 - (lcc * 0.2 + fc * 0.3)), 0.0);
  out.refreshes = metropolis ? metropolis->tries : 0;
  return out;
}

ConsensusBlock estimate_consensus(const std::vector<SoftmaxTuningRecord>& history, SoftmaxVariant variant, double m,
                                  const std::optional<SoftmaxZSpaceSummary>& c, const std::optional<BayesBlock>& bayes,
                                  const std::optional<MetropolisBlock>& metropolis,
                                  const std::optional<AnnealBlock>& anneal) {
  const double x = c ? double(c->focus) + c->flux : 0.5, y = c ? double(c->leech) : 0.0, z = c ? 1.0 : 0.5;
  double sws = 0, sw = 0;
  int k = 0;
  for (auto it = history.rbegin(); it != history.rend() && k < 24; ++it, ++k) {
    const double w = std::pow(kPhiD, -k / 3.0);
    // Records without a summary count as neutral, 0.5, and get no bonus for a matching variant.
    const double s =
        it->zspace ? std::min(record_similarity(*it->zspace, c) + (it->variant == variant ? 0.1 : 0.0), 1.0) : 0.5;
    sws += s * w;
    sw += w;
  }
  ConsensusBlock out;
  // With no history, harmony comes from the current summary, or is (0.5 + 0 + 0.5) * 0.25 = 0.25
  // when that is missing too.
  const double harmony = k > 0 ? clampv(sws / sw, 0.0, 1.0) : clampv((x + y + z) * 0.25, 0.0, 1.0);
  out.harmony = static_cast<float>(harmony);
  double wm, extra, lw;
  if (c) {
    wm = 0.15 + (c->focus * 0.25 + 0.35) + c->leech * 0.2;
    extra = 0.15;
    lw = c->leech * 0.2;
  } else {
    wm = 0.075 + 0.475;
    extra = 0.075;
    lw = 0.0;
  }
  // Weighted mean of the measurement and whichever estimates exist. The measurement's weight is at
  // least 0.5, so the total can't be zero. An absent block keeps weight 0 and is reported as such.
  double total = wm, sum = std::max(m, 0.0) * wm, wb = 0, wmet = 0, wa = 0;
  if (bayes) {
    // The Bayes weight grows with harmony, so the posterior counts for more when recent runs
    // resemble this one.
    wb = harmony * 0.5 + 0.45 + extra;
    total += wb;
    sum += std::max(bayes->posterior_ms, 0.0) * wb;
  }
  if (metropolis) {
    wmet = metropolis->acceptance * 0.4 + 0.3 + lw;
    total += wmet;
    sum += std::max(metropolis->expected_ms, 0.0) * wmet;
  }
  if (anneal) {
    wa = anneal->exploration_mass * 0.3 + 0.25 + extra;
    total += wa;
    sum += std::max(anneal->annealed_ms, 0.0) * wa;
  }
  out.consensus_ms = std::max(sum / total, 0.0);
  out.bayes_weight = static_cast<float>(clampv(wb / total, 0.0, 1.0));
  out.metropolis_weight = static_cast<float>(clampv(wmet / total, 0.0, 1.0));
  out.anneal_weight = static_cast<float>(clampv(wa / total, 0.0, 1.0));
  const double z2 = c ? 1.0 : 0.5;
  const double zb = c ? (std::fabs(double(c->swirl)) + c->focus + c->flux + c->leech) * 0.25 : 0.125;
  // Focus plus flux can reach 2 and the other three terms 1 each, so dividing by 5 brings the sum
  // into 0 to 1.
  out.synergy = static_cast<float>(clampv((x + y + harmony + z2) / 5.0, 0.0, 1.0));
  out.z_bias = static_cast<float>(clampv(z2 * 0.2 + zb, 0.0, 1.0));
  return out;
}

// Takes the most favourable of the measurement and the estimates, so a good history can lower a
// score but not raise it: m = 2 with a posterior of 1.14 scores 1.14. NaN estimates are ignored.
double final_softmax_score(double m, const SoftmaxTuningRecord& r) {
  double best = m;
  auto take = [&](double v) {
    if (!std::isnan(v)) best = std::min(best, v);
  };
  if (r.bayes) take(r.bayes->posterior_ms);
  if (r.metropolis) take(r.metropolis->expected_ms);
  if (r.anneal) take(r.anneal->annealed_ms);
  if (r.consensus) take(r.consensus->consensus_ms);
  return best;
}

// ---- measurement ----------------------------------------------------------

namespace {

// Mirrors SoftmaxParams in softmax.cpp, field for field, since both fill the uniform block of the
// same kernels.
struct SoftmaxParamsBlock {
  std::uint32_t rows, cols, in_stride, out_stride, chimera_tile, chimera_stripes, flags, mask_stride;
};

struct Measured {
  // In seconds, while the records and estimators work in milliseconds; select_softmax_variant
  // converts.
  double mean_s = 0;
  std::optional<SoftmaxZSpaceSummary> zspace;
};

std::optional<Measured> measure_candidate(WgpuDenseContext& ctx, api::ComputePipeline pipeline, std::size_t rows,
                                          std::size_t cols, const SoftmaxLayoutParams& layout) {
  const std::size_t volume = rows * cols;
  // Each candidate gets the same all-zero input, so the timings differ by pipeline and not by
  // data.
  const std::vector<float> zeros(volume, 0.0f);
  auto grid = grid_for(ctx, rows, "softmax autotune");
  if (!grid) return std::nullopt;
  // Kept outside the setup block because the timed runs below reuse them.
  OwnedBuffer input, output, mask, params;
  OwnedBindGroup group;
  {
    ErrorScope scope(ctx);
    input = create_buffer_init(ctx, "qn.tensor.wgpu_dense.softmax.autotune.input", zeros.data(), volume * 4,
                               api::buffer_usage::Storage);
    output = create_buffer(ctx, "qn.tensor.wgpu_dense.softmax.autotune.output", volume * 4,
                           api::buffer_usage::Storage | api::buffer_usage::CopySrc);
    if ((layout.flags & kSoftmaxFlagHardmaxMask) != 0) {
      mask = create_buffer(ctx, "qn.tensor.wgpu_dense.softmax.autotune.mask", volume * 4,
                           api::buffer_usage::Storage | api::buffer_usage::CopySrc);
    }
    const SoftmaxParamsBlock p{static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(cols), layout.in_stride,
                               layout.out_stride, layout.chimera_tile, layout.chimera_stripes, layout.flags,
                               layout.out_stride};
    params = create_buffer_init(ctx, "qn.tensor.wgpu_dense.softmax.autotune.params", &p, sizeof p,
                                api::buffer_usage::Uniform);
    // Same binding order as softmax_bind_group, with the output in the mask slot when the flags
    // ask for no mask.
    const api::Buffer buffers[] = {input.get(), output.get(), params.get(), mask ? mask.get() : output.get()};
    group = make_bind_group(ctx, "qn.tensor.wgpu_dense.softmax.autotune.bg", ctx.softmax_bind_group_layout.get(),
                            buffers);
    // A setup error gives up on this candidate before anything is timed.
    if (scope.finish()) return std::nullopt;
  }
  // Records and times one dispatch. A command encoder can be finished just once, so each run makes
  // its own. The clock starts after recording and covers finishing the commands, submitting them
  // and waiting for the device.
  auto run = [&](const char* enc_label, const char* pass_label) -> std::optional<double> {
    ErrorScope scope(ctx);
    OwnedEncoder encoder = create_encoder(ctx, enc_label);
    record_dispatch(ctx, encoder.get(), pass_label, pipeline, group.get(), *grid);
    const auto start = std::chrono::steady_clock::now();
    api::CommandBufferDescriptor desc{nullptr, {"", 0}};
    OwnedCommandBuffer commands(ctx.fn->commandEncoderFinish(encoder.get(), &desc), ctx.fn->commandBufferRelease);
    if (scope.finish()) return std::nullopt;
    api::CommandBuffer handle = commands.get();
    ctx.fn->queueSubmit(ctx.queue, 1, &handle);
    // The 1 asks for a blocking poll. Without the wait the clock would stop at submission and miss
    // the kernel's work.
    ctx.fn->devicePoll(ctx.device, 1, nullptr);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Not timed into the mean, so first-use costs don't count against the candidate.
  if (!run("qn.tensor.wgpu_dense.softmax.autotune.warmup", "qn.tensor.wgpu_dense.softmax.autotune.warmup.pass")) {
    return std::nullopt;
  }
  double total = 0;
  for (int i = 0; i < 3; ++i) {
    auto t = run("qn.tensor.wgpu_dense.softmax.autotune", "qn.tensor.wgpu_dense.softmax.autotune.pass");
    if (!t) return std::nullopt;
    total += *t;
  }
  Measured out;
  out.mean_s = total / 3.0;
  // The summary is optional: if the kernel is absent or a read-back fails, the timing is still
  // returned and the estimators run without a summary.
  if (ctx.softmax_zspace) {
    auto metrics = readback(ctx, output.get(), volume);
    if (metrics) {
      auto z = softmax_zspace_metrics(*metrics, rows, cols);
      // summarize_zspace indexes four values per row without checking, so the length is tested
      // here.
      if (z && z->size() == rows * 4) out.zspace = summarize_zspace(*z, rows);
    }
  }
  return out;
}

}  // namespace

WgpuResult<std::pair<api::ComputePipeline, SoftmaxVariant>> select_softmax_variant(WgpuDenseContext& ctx,
                                                                                   std::size_t rows, std::size_t cols,
                                                                                   const SoftmaxLayoutParams& layout) {
  if (!ctx.softmax_pipeline) return std::unexpected(WgpuDenseError("row softmax pipeline unavailable"));
  // With one usable pipeline there is nothing to compare, so this path leaves the cache, store and
  // history alone.
  if (!ctx.supports_subgroups || !ctx.softmax_subgroup_pipeline) {
    return std::pair{ctx.softmax_pipeline.get(), SoftmaxVariant::Workgroup};
  }
  auto pipeline_of = [&](SoftmaxVariant v) {
    return v == SoftmaxVariant::Subgroup ? ctx.softmax_subgroup_pipeline.get() : ctx.softmax_pipeline.get();
  };
  SoftmaxCaches& caches = softmax_caches_of(ctx);
  const std::string key = softmax_variant_key(ctx, rows, cols, layout);
  const auto path = kernel_store_path();
  {
    // Held for the lookup alone. Threads that miss the same key together may each measure it, and
    // the last one to finish sets the cache entry.
    std::lock_guard lock(caches.cache_mutex);
    auto it = caches.variant_cache.find(key);
    if (it != caches.variant_cache.end() && pipeline_of(it->second) != nullptr) {
      return std::pair{pipeline_of(it->second), it->second};
    }
  }
  const SoftmaxTuneContext tune = softmax_tune_context(rows, cols, layout);
  if (path) {
    auto stored = kernel_store::best_softmax_variant(*path, key, tune, std::nullopt);
    // Any other text in the store falls through to measurement. A hit is copied into the process
    // cache but adds no history, so it doesn't show up in the report.
    if (stored && (*stored == "subgroup" || *stored == "workgroup")) {
      const SoftmaxVariant v = *stored == "subgroup" ? SoftmaxVariant::Subgroup : SoftmaxVariant::Workgroup;
      std::lock_guard lock(caches.cache_mutex);
      caches.variant_cache[key] = v;
      return std::pair{pipeline_of(v), v};
    }
  }
  // An unset variable means on; just the exact text 0 turns it off. The flag gates the store write
  // at the end, not the measurement.
  const bool tuning = qn::util::env_get("QUENLITH_AUTOTUNE") != std::optional<std::string>("0");

  std::optional<SoftmaxTuningRecord> best;
  double best_score = 0, best_mean_s = 0;
  // Workgroup goes first and the comparison below is strict, so a tie stays with it.
  for (SoftmaxVariant v : {SoftmaxVariant::Workgroup, SoftmaxVariant::Subgroup}) {
    if (pipeline_of(v) == nullptr) continue;
    if (rows == 0 || cols == 0 || rows > kU32Max || cols > kU32Max) continue;
    auto measured = measure_candidate(ctx, pipeline_of(v), rows, cols, layout);
    if (!measured) continue;
    const double m = measured->mean_s * 1000.0;
    SoftmaxTuningRecord rec;
    rec.key = key;
    rec.measured_ms = m;
    rec.samples = 3;
    rec.zspace = measured->zspace;
    rec.variant = v;
    // The history doesn't yet hold this round's candidates, so neither is judged against itself or
    // the other. The four calls must keep this order, since anneal and consensus take the blocks
    // built before them.
    rec.bayes = estimate_bayes(softmax_history_copy(ctx), v, m, rec.zspace);
    rec.metropolis = estimate_metropolis(softmax_history_copy(ctx), v, m, rec.zspace);
    rec.anneal = estimate_anneal(softmax_history_copy(ctx), v, m, rec.zspace, rec.bayes, rec.metropolis);
    rec.consensus =
        estimate_consensus(softmax_history_copy(ctx), v, m, rec.zspace, rec.bayes, rec.metropolis, rec.anneal);
    const double score = final_softmax_score(m, rec);
    if (!best || score < best_score) {
      best = std::move(rec);
      best_score = score;
      best_mean_s = measured->mean_s;
    }
  }
  // If neither candidate could be measured, the workgroup variant is used and cached as well, so
  // this process doesn't retry the key.
  const SoftmaxVariant winner = best ? best->variant : SoftmaxVariant::Workgroup;
  {
    std::lock_guard lock(caches.cache_mutex);
    caches.variant_cache[key] = winner;
  }
  if (best && best_mean_s > 0 && rows != 0 && cols != 0) {
    const double volume = double(rows) * double(cols);
    // Rates assume 5 operations and 12 bytes per element. For 1024 x 256 in 1 ms that gives about
    // 0.0013 and 3.15, with an occupancy of 256 / 256 = 1.
    TelemetrySample sample{float(volume * 5 / best_mean_s / 1e12), float(volume * 12 / best_mean_s / 1e9),
                           std::min(1.0f, float(cols) / 256.0f), false};
    const AdapterSummary& a = ctx.adapter_info;
    TelemetryKey tk;
    tk.adapter = a.name;
    // Uses whichever driver text is present, or both joined by a space.
    tk.driver = a.driver.empty() ? a.driver_info : a.driver_info.empty() ? a.driver : a.driver + " " + a.driver_info;
    tk.device_id = a.device_id;
    tk.invocations = ctx.supports_subgroups
                         ? clampv<std::uint32_t>(ctx.limits.maxComputeInvocationsPerWorkgroup, 1, 256)
                         : 1;
    tk.storage_kib = std::max<std::uint32_t>(ctx.limits.maxComputeWorkgroupStorageSize / 1024, 1);
    tk.text = "wgpu.softmax|" + std::to_string(bucket_or_zero(rows)) + "x" + std::to_string(bucket_or_zero(cols)) +
              "|flags" + std::to_string(layout.flags) + "|tile" + std::to_string(layout.chimera_tile) + "|stripes" +
              std::to_string(layout.chimera_stripes);
    {
      std::lock_guard lock(caches.records_mutex);
      caches.records.insert_or_assign(key, tk);
    }
    std::lock_guard lock(g_telemetry_mutex);
    telemetry_cell().record(tk, sample);
  }
  if (best) {
    // Just the winner is remembered. The losing timing is dropped, so a variant that keeps losing
    // has no history of its own to draw on.
    append_softmax_history(ctx, *best);
    if (path && tuning) {
      (void)kernel_store::record_softmax_variant(*path, key, tune, best_mean_s, StoredSoftmaxVariant{variant_text(winner)});
    }
  }
  return std::pair{pipeline_of(winner), winner};
}

// ---- report ---------------------------------------------------------------------

std::optional<std::vector<SoftmaxVariantReport>> softmax_variant_report() {
  auto handle = context();
  if (!handle) return std::nullopt;
  return softmax_variant_report(**handle);
}

std::optional<std::vector<SoftmaxVariantReport>> softmax_variant_report(WgpuDenseContext& ctx) {
  // History and key map are copied under their own locks first; the telemetry lock is then held to
  // the end because the loop reads the shared table.
  const std::vector<SoftmaxTuningRecord> history = softmax_history_copy(ctx);
  std::map<std::string, TelemetryKey> records;
  {
    SoftmaxCaches& c = softmax_caches_of(ctx);
    std::lock_guard lock(c.records_mutex);
    records = c.records;
  }
  std::lock_guard lock(g_telemetry_mutex);
  const SoftmaxTelemetry& table = telemetry_cell();
  std::vector<SoftmaxVariantReport> out;
  for (const SoftmaxTuningRecord& r : history) {
    SoftmaxVariantReport e;
    e.key = r.key;
    e.uses_subgroups = r.variant == SoftmaxVariant::Subgroup;
    e.score_ms = r.measured_ms;
    e.samples = r.samples;
    std::optional<SoftmaxVariantReport::Telemetry> summary;
    // The averages cover the key's whole ring, so history records with the same key show the same
    // telemetry.
    if (auto it = records.find(r.key); it != records.end()) summary = table.summary(it->second);
    e.telemetry = summary;
    const float v = r.variant == SoftmaxVariant::Subgroup ? kPhi : 1.0f;
    const float angle_factor = r.variant == SoftmaxVariant::Subgroup ? 1.0f : 0.75f;
    // Turns three non-negative weights into shares: 1, 2 and 1 become 0.25, 0.5 and 0.25. Weights
    // that sum to nearly zero become equal thirds.
    auto roundtable = [](float p1, float p2, float p3, SoftmaxVariantReport::ZSpace& z) {
      const float s = p1 + p2 + p3;
      if (s > 1.1920929e-7f) {
        z.roundtable.above = std::min(1.0f, p1 / s);
        z.roundtable.here = std::min(1.0f, p2 / s);
        z.roundtable.beneath = std::min(1.0f, p3 / s);
      } else {
        z.roundtable.above = z.roundtable.here = z.roundtable.beneath = 0.33333334f;
      }
    };
    auto projection_of = [](const SoftmaxZSpaceSummary& s) {
      return SoftmaxVariantReport::Projection{s.focus, s.above, s.here, s.beneath, s.swirl, s.flux, s.leech,
                                              s.ramanujan_ratio, s.ramanujan_delta, s.ramanujan_iterations};
    };
    // Telemetry takes precedence for the roundtable and golden values, while a record's own
    // summary still supplies focus, flux and the projection.
    if (summary) {
      SoftmaxVariantReport::ZSpace z;
      const float o = clampv(summary->avg_occupancy, 0.0f, 1.0f), g = clampv(summary->regression_rate, 0.0f, 1.0f);
      const float t = std::max(summary->avg_tflops, 0.0f), b = std::max(summary->avg_bandwidth_gbps, 0.0f);
      const float q = std::sqrt(t * b);
      // Saturates towards 1 as throughput grows: q = 3 at full occupancy without regressions gives
      // 3 / 4.618, about 0.65.
      const float D = q > 1.1920929e-7f ? clampv(q * o / (q * o + 1.618034f + g), 0.0f, 1.0f) : 0.0f;
      if (r.zspace) {
        z.focus = r.zspace->focus;
        z.vellix_flux = r.zspace->flux;
        z.leech_enrichment = r.zspace->leech;
        z.ramanujan_ratio = r.zspace->ramanujan_ratio;
        z.ramanujan_delta = r.zspace->ramanujan_delta;
        z.ramanujan_iterations = r.zspace->ramanujan_iterations;
        z.projection = projection_of(*r.zspace);
      } else {
        z.focus = D;
        z.vellix_flux = clampv(o * D, 0.0f, 1.0f);
        z.leech_enrichment = 0;
        z.ramanujan_ratio = 1.0f;
        z.ramanujan_delta = 0;
        z.ramanujan_iterations = 0;
      }
      roundtable(std::max(v * t, 0.0f), std::max((o * 0.5f + 1.0f) * b, 0.0f),
                 std::max(((1.0f - g) / 1.618034f + 1.0f) * o, 0.0f), z);
      // Runs from 1 with no regressions down to -1 when each sample is one.
      z.roundtable.drift = 1.0f - 2.0f * g;
      // The floors keep the logarithm finite. Equal rates give 0, and rates of 0.0013 and 3.15
      // give about -4.8, which is clamped to -1.618.
      z.golden.ratio_bias =
          clampv(std::log(std::max(summary->avg_tflops, 1e-6f) / std::max(summary->avg_bandwidth_gbps, 1e-6f)) /
                     1.618034f,
                 -1.618034f, 1.618034f);
      z.golden.angle_bias_deg = o * 137.50777f * angle_factor;
      z.golden.cooperative_weight =
          t + b > 1.1920929e-7f ? clampv(std::pow(std::min(1.0f, t / (t + b)), 0.618034f) * (1.0f - g), 0.0f, 1.0f)
                                : 0.0f;
      e.zspace = z;
    } else if (r.zspace) {
      SoftmaxVariantReport::ZSpace z;
      const SoftmaxZSpaceSummary& s = *r.zspace;
      const float f = s.focus, a = s.above, h = s.here, be = s.beneath;
      const float c = clampv(1.0f - f, 0.0f, 1.0f), E = clampv(a + h + be, 0.0f, 1.0f);
      z.focus = s.focus;
      z.vellix_flux = s.flux;
      z.leech_enrichment = s.leech;
      z.ramanujan_ratio = s.ramanujan_ratio;
      z.ramanujan_delta = s.ramanujan_delta;
      z.ramanujan_iterations = s.ramanujan_iterations;
      roundtable(std::max(v * f, 0.0f), std::max((E * 0.5f + 1.0f) * h, 0.0f),
                 std::max(((1.0f - c) / 1.618034f + 1.0f) * E, 0.0f), z);
      // Equals 2 * focus - 1 within range, so a focus of 0.75 gives 0.5.
      z.roundtable.drift = 1.0f - 2.0f * c;
      z.golden.ratio_bias =
          clampv(std::log(std::max(f, 1e-6f) / std::max(h, 1e-6f)) / 1.618034f, -1.618034f, 1.618034f);
      z.golden.angle_bias_deg = E * 137.50777f * angle_factor;
      const float fp = std::max(f, 0.0f), hp = std::max(h, 0.0f);
      z.golden.cooperative_weight =
          fp + hp > 1.1920929e-7f ? clampv(std::pow(std::min(1.0f, fp / (fp + hp)), 0.618034f) * (1.0f - c), 0.0f, 1.0f)
                                  : 0.0f;
      z.projection = projection_of(s);
      e.zspace = z;
    }
    if (r.bayes) {
      // Filled by position, here and in the blocks below, so the order must follow the fields of
      // the report types and not those of the estimator blocks.
      e.bayesian = SoftmaxVariantReport::Bayesian{r.bayes->posterior_ms, r.bayes->prior_ms,   r.bayes->uplift_ms,
                                                  r.bayes->confidence,   r.bayes->credible_low_ms,
                                                  r.bayes->credible_high_ms};
    }
    if (r.metropolis) {
      e.metropolis = SoftmaxVariantReport::Metropolis{r.metropolis->acceptance, r.metropolis->expected_ms,
                                                      r.metropolis->tries, r.metropolis->proposal_focus,
                                                      r.metropolis->proposal_flux};
    }
    if (r.anneal) {
      e.anneal = SoftmaxVariantReport::Anneal{r.anneal->temperature, r.anneal->annealed_ms, r.anneal->exploration_mass,
                                              r.anneal->entropy, r.anneal->refreshes};
    }
    if (r.consensus) {
      e.consensus = SoftmaxVariantReport::Consensus{r.consensus->consensus_ms,     r.consensus->synergy,
                                                    r.consensus->z_bias,           r.consensus->bayes_weight,
                                                    r.consensus->metropolis_weight, r.consensus->anneal_weight,
                                                    r.consensus->harmony};
    }
    out.push_back(std::move(e));
  }
  return out;
}

namespace testing {

// Builds the plain softmax kernel into the subgroup slot, so that select_softmax_variant has two
// candidates even on a device without subgroups. Returns the error text, or nothing on success.
std::optional<std::string> install_subgroup_stand_in(WgpuDenseContext& ctx) {
  auto layout = make_pipeline_layout(ctx, "test.softmax.pipeline_layout", ctx.softmax_bind_group_layout.get());
  if (!layout) return layout.error().message;
  auto module = compile_shader_module(ctx, "test.softmax.subgroup_stand_in", shaders::softmax());
  if (!module) return module.error().message;
  auto pipeline = build_compute_pipeline(ctx, "test.softmax.subgroup_stand_in", layout->get(), module->get(), "main_cs");
  if (!pipeline) return pipeline.error().message;
  // Both fields are set after each step has succeeded, so a failure leaves the context as it was.
  ctx.softmax_subgroup_pipeline = std::move(*pipeline);
  ctx.supports_subgroups = true;
  return std::nullopt;
}

}  // namespace testing

}  // namespace qn::tensor::wgpu_dense
