/*
 * Turns queued branch identifications into published heat maps. psi_heatmap_loop hands a branch
 * and its fitted kappa to scan_heatmap, which works in two passes. The first fills a flat
 * row-major array of rotation numbers in chunks that may run side by side; a chunk writes just its
 * own cells, so no lock is needed. The second runs on the calling thread, locks the numbers to
 * ratios and merges them into one table, whose result depends on the visiting order. The run's
 * stop flag is polled by the loop and by the scan.
 */
#include "nn/psi/worker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <utility>

#include "tensor/kernels/cpu_pool.h"

namespace qn::nn::psi {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Rounded half away from zero, saturated to i64, NaN giving 0.
std::int64_t round_to_i64(double v) {
  // NaN has to go first: it fails both range tests below, and casting it to an integer is
  // undefined.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // As a double this literal is 2^63, the first value that no longer fits, hence >= and not >.
  if (r >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

struct Locked {
  std::int64_t p = 0;
  std::int64_t q = 1;
  double error = std::numeric_limits<double>::max();
};

// Tries each denominator up to qmax (0 counts as 1) with its best numerator. The strict comparison
// keeps the smallest q on a tie, so 0.5 stays 1/2 and is not replaced by 2/4. For rho 0.34 and
// qmax 5 the errors are 0.34, 0.16, 0.0067, 0.09 and 0.06, giving 1/3. A NaN rho leaves 0/1 with
// the largest double as error.
Locked nearest_ratio(double rho, std::uint64_t qmax) {
  const std::uint64_t q_top = qmax == 0 ? 1 : qmax;
  Locked best;
  for (std::uint64_t q = 1; q <= q_top; ++q) {
    const double qd = static_cast<double>(q);
    const std::int64_t p = round_to_i64(rho * qd);
    const double e = std::abs(rho - static_cast<double>(p) / qd);
    if (best.error > e) {
      best.p = p;
      best.q = static_cast<std::int64_t>(q);
    }
    if (e < best.error) best.error = e;  // a NaN e leaves it
  }
  return best;
}

// Work below which a scan stays on the calling thread (map iterations).
constexpr std::size_t kParallelWork = 1u << 18;

}  // namespace

std::vector<double> linspace(double min, double max, std::uint64_t bins) {
  if (bins <= 1) return {min};
  std::vector<double> out(bins);
  const double step = (max - min) / static_cast<double>(bins - 1);
  for (std::uint64_t i = 0; i < bins; ++i) out[i] = static_cast<double>(i) * step + min;
  return out;
}

double wrap01(double x) {
  const double r = std::fmod(x, 1.0);
  return r < 0.0 ? r + 1.0 : r;
}

double rotation_number(double kc, double big_omega, std::uint64_t burn_in, std::uint64_t samples) {
  double theta = 0.0;
  for (std::uint64_t k = 0; k < burn_in; ++k) theta = wrap01(std::sin(-kTwoPi * theta) * kc + (big_omega + theta));
  double acc = 0.0;
  for (std::uint64_t k = 0; k < samples; ++k) {
    const double next = wrap01(std::sin(-kTwoPi * theta) * kc + (big_omega + theta));
    // The increment is wrapped as well, so a step from 0.9 to 0.1 counts as 0.2 and not as -0.8.
    acc += wrap01(next - theta);
    theta = next;
  }
  return acc / static_cast<double>(samples);
}

HeatmapResult scan_heatmap(const std::string& key, const PsiBranchState& branch, double kappa_hat,
                           const CircleLockMapConfig& config, const RunStop* stop) {
  HeatmapResult out;
  out.branch_id = key;
  out.lam_grid = linspace(config.lam_min, config.lam_max, config.lam_bins);
  out.wd_grid = linspace(config.wd_min, config.wd_max, config.wd_bins);
  out.gamma = branch.gamma;
  out.kappa_hat = kappa_hat;
  const std::size_t rows = out.lam_grid.size(), cols = out.wd_grid.size();
  std::vector<double> rho(rows * cols);
  // Capped so that the cell count times this estimate cannot overflow size_t.
  const std::size_t per_cell = static_cast<std::size_t>(std::min<std::uint64_t>(
      config.burn_in + config.samples + 1, std::numeric_limits<std::size_t>::max() / (rows * cols + 1)));
  tensor::for_each_chunk(rows * cols, per_cell, kParallelWork, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      if (stop && stop->requested()) return;
      // With 3 columns, cell 7 is row 2 (lam) and column 1 (wd).
      const double kc = kappa_hat * out.lam_grid[c / cols] / kTwoPi;
      const double big_omega = branch.omega0 / out.wd_grid[c % cols] - 1.0;
      rho[c] = rotation_number(kc, big_omega, config.burn_in, config.samples);
    }
  });
  // Cells skipped by a stop still hold 0.0 and must not reach the tongue table.
  if (stop && stop->requested()) return out;
  // Tongue table keyed by (p, q), filled in row-major order.
  std::map<std::pair<std::int64_t, std::int64_t>, ArnoldTonguePeak> table;
  out.matrix.assign(rows, std::vector<double>(cols, 0.0));
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      const double r = rho[i * cols + j];
      const Locked best = nearest_ratio(r, config.qmax);
      // The added 1e-6 bounds the strength at about 1e6 for an exact ratio; an error of 0.01 gives
      // about 100.
      const double strength = 1.0 / (best.error + 1e-6);
      out.matrix[i][j] = strength;
      auto [it, fresh] = table.try_emplace({best.p, best.q});
      ArnoldTonguePeak& t = it->second;
      // The lowest possible peak makes the test below accept this same cell as the first peak.
      if (fresh) {
        t = ArnoldTonguePeak{best.p, best.q, r, out.lam_grid[i], out.wd_grid[j], 0.0,
                             -std::numeric_limits<double>::max(), best.error};
      }
      t.strength += strength;
      if (strength > t.peak_strength || (strength == t.peak_strength && t.error > best.error)) {
        t.peak_strength = strength;
        t.error = best.error;
        t.lam = out.lam_grid[i];
        t.wd = out.wd_grid[j];
        t.rotation = r;
      }
    }
  }
  out.tongues.reserve(table.size());
  for (auto& [ratio, peak] : table) out.tongues.push_back(peak);
  // Stable, so tongues of equal peak keep the table's ascending (p, q) order.
  std::stable_sort(out.tongues.begin(), out.tongues.end(), [](const ArnoldTonguePeak& a, const ArnoldTonguePeak& b) {
    return clean_energy(a.peak_strength) > clean_energy(b.peak_strength);
  });
  return out;
}

void psi_heatmap_loop(PsiReceiver receiver, PsiRunShared shared, CircleLockMapConfig config) {
  std::deque<PsiMessage> pending;
  while (true) {
    if (pending.empty()) {
      auto m = receiver.recv();
      if (!m) break;
      pending.push_back(std::move(*m));
    }
    // Takes in what has already arrived, so that the search below can see newer identifications.
    // With A, B, A, Stop queued, the first A is skipped and B and the second A are scanned.
    receiver.drain_into(pending);
    PsiMessage message = std::move(pending.front());
    pending.pop_front();
    if (std::holds_alternative<StopMsg>(message)) break;
    const auto* identified = std::get_if<BranchIdentifiedMsg>(&message);
    if (!identified) continue;
    const BranchIdentifiedData& id = *identified->identified;
    // A newer identification of this key queued before Stop supersedes this one.
    bool superseded = false;
    for (const PsiMessage& later : pending) {
      if (std::holds_alternative<StopMsg>(later)) break;
      const auto* next = std::get_if<BranchIdentifiedMsg>(&later);
      if (next && next->identified->key == id.key) {
        superseded = true;
        break;
      }
    }
    if (superseded || shared.stop->requested()) continue;
    auto heatmap = std::make_shared<const HeatmapResult>(
        scan_heatmap(id.key, id.branch, id.kappa_hat, config, shared.stop.get()));
    shared.bus->publish(HeatmapMsg{std::move(heatmap)});
  }
}

}  // namespace qn::nn::psi
