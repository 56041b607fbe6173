/*
 * The sampler and the identifier are two thread loops that meet only through the bus: ticks and
 * branch updates go in, phase samples come out, and those samples feed the fits. The sampler keeps
 * one due time per branch and evaluates branch_phase whenever a tick reaches it. The identifier
 * appends each sample to that branch's window and refits the whole window with identify_phase_map.
 * Each loop keeps its maps to itself and ends on StopMsg or on a closed channel.
 */
#include "nn/psi/phase.h"

#include <cmath>
#include <deque>
#include <map>
#include <numbers>
#include <string>

#include "nn/psi/worker.h"

namespace qn::nn::psi {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// next_t is the clock time at which the next sample falls due, and count is the number that sample
// will carry.
struct PhaseTrack {
  PsiBranchState branch;
  double period = 0.0;
  double next_t = 0.0;
  std::uint64_t count = 0;
};

// An update to a known branch replaces its parameters and restarts its due time at last_t, but
// keeps count, so sample numbers go on rising across repeated snapshots.
void update_track(std::map<std::string, PhaseTrack>& tracks, const std::string& key, const PsiBranchState& branch,
                  double last_t) {
  auto [it, fresh] = tracks.try_emplace(key);
  it->second.branch = branch;
  it->second.period = drive_period(branch.wd);
  it->second.next_t = last_t;
  if (fresh) it->second.count = 0;
}

// Ends the sampler's brake on every way out of the thread.
struct GateCloser {
  TickGate& gate;
  ~GateCloser() { gate.close(); }
};

}  // namespace

std::optional<PhaseMapFit> identify_phase_map(std::span<const double> phases) {
  const std::size_t n = phases.size();
  if (n <= 1) return std::nullopt;
  double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const double x = std::sin(kTwoPi * phases[k]);
    // Folding takes the short way round the circle: from 0.9 to 0.1 the raw difference is -0.8,
    // which becomes 0.2.
    const double y = wrap01(phases[k + 1] - phases[k] + 0.5) - 0.5;
    sx += x;
    sy += y;
    sxy += x * y;
    sxx += x * x;
  }
  const double m = static_cast<double>(n - 1);
  // Two phases give a single pair, which cannot settle both slope and intercept.
  if (m < 2.0) return std::nullopt;
  // The determinant vanishes when every x is equal: three pairs at phase 0.25 give 3 * 3 - 3 * 3 =
  // 0, so a constant phase yields no fit.
  const double det = sxx * m - sx * sx;
  if (std::abs(det) <= 2.220446049250313e-16) return std::nullopt;
  const double a = (sxx * sy - sxy * sx) / det;
  const double s = (m * sxy - sy * sx) / det;
  double ss = 0.0;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const double x = std::sin(kTwoPi * phases[k]);
    const double y = wrap01(phases[k + 1] - phases[k] + 0.5) - 0.5;
    const double r = y - (s * x + a);
    ss += r * r;
  }
  // The model's slope is -coupling / (2 pi), so a slope of -0.1 means a coupling of about 0.628.
  // The residual is the root mean square over the pairs.
  return PhaseMapFit{a, -kTwoPi * s, std::sqrt(ss / m)};
}

double branch_phase(const PsiBranchState& b, const MetaMembConfig& mm, double t) {
  double m = mm.delta[0] * std::sin(mm.omega[0] * t + mm.theta[0]);
  m += mm.delta[1] * std::sin(mm.omega[1] * t + mm.theta[1]);
  m += mm.delta[2] * std::sin(mm.omega[2] * t + mm.theta[2]);
  const double amplitude = std::pow(b.lambda_ * b.drift_coupled, b.gamma);
  // tanh bounds the bias by the amplitude. With the default deltas |m| is at most 0.1, so the
  // factor stays within about 0.46.
  const double bias = std::tanh(5.0 * m) * amplitude;
  const double phase = wrap01(((b.omega0 * t + bias) - (b.wd * t + b.phase0)) / kTwoPi);
  return wrap01(phase + 1.0);
}

std::uint64_t identifier_window(std::uint64_t max_ident_points, std::uint64_t min_ident_points) {
  // The window must be able to hold min_ident_points, or the size test in psi_identifier_loop
  // would never pass.
  const std::uint64_t n = std::max(max_ident_points, min_ident_points);
  return n < 3 ? 3 : n;
}

// Clock and branches come from two separate snapshots, so they belong together only if nothing
// changes the state in between.
SamplerStart sampler_start(PsiSharedState& state) {
  SamplerStart start;
  start.last_t = state.snapshot().t;
  start.branches = state.snapshot().branches;
  return start;
}

void psi_phase_sampler_loop(PsiReceiver receiver, PsiRunShared shared, MetaMembConfig metamemb, SamplerStart start,
                            std::shared_ptr<TickGate> gate) {
  // A ticker blocked in wait_for_room would otherwise wait forever once this thread has ended.
  GateCloser closer{*gate};
  double last_t = start.last_t;
  std::map<std::string, PhaseTrack> tracks;
  for (const auto& [key, branch] : start.branches) update_track(tracks, key, branch, last_t);
  start.branches.clear();
  while (auto message = receiver.recv()) {
    if (std::holds_alternative<StopMsg>(*message)) break;
    if (const auto* snap = std::get_if<SnapshotMsg>(&*message)) {
      last_t = snap->t;
      for (const auto& [key, branch] : *snap->branches) update_track(tracks, key, branch, last_t);
    } else if (const auto* reg = std::get_if<BranchRegisteredMsg>(&*message)) {
      update_track(tracks, reg->branch->branch_id, *reg->branch, last_t);
    } else if (const auto* tick = std::get_if<TickMsg>(&*message)) {
      for (auto& [key, track] : tracks) {
        // The tolerance keeps rounding in the summed clock from pushing a due sample to the next
        // tick.
        while (track.next_t <= tick->t + 1e-12) {
          const double phase = branch_phase(track.branch, metamemb, tick->t);
          shared.bus->publish(PhaseSampleMsg{std::make_shared<const PhaseSampleData>(
              PhaseSampleData{key, track.branch, track.count, tick->t, phase})});
          track.count += 1;
          // Advancing from the due time, not from the tick time, keeps tick granularity from
          // adding up.
          track.next_t += track.period;
        }
      }
      // Ticks that produced no sample count too, because the gate compares this total with tick
      // indices.
      gate->handled();
    }
  }
}

void psi_identifier_loop(PsiReceiver receiver, PsiRunShared shared, std::uint64_t max_ident_points,
                         std::uint64_t min_ident_points) {
  const std::uint64_t window = identifier_window(max_ident_points, min_ident_points);
  std::map<std::string, std::deque<double>> windows;
  std::map<std::string, PsiBranchState> latest;
  std::vector<double> copy;
  while (auto message = receiver.recv()) {
    if (std::holds_alternative<StopMsg>(*message)) break;
    if (const auto* snap = std::get_if<SnapshotMsg>(&*message)) {
      for (const auto& [key, branch] : *snap->branches) latest[key] = branch;
    } else if (const auto* reg = std::get_if<BranchRegisteredMsg>(&*message)) {
      latest[reg->branch->branch_id] = *reg->branch;
    } else if (const auto* sample = std::get_if<PhaseSampleMsg>(&*message)) {
      const PhaseSampleData& s = *sample->sample;
      std::deque<double>& w = windows[s.key];
      if (w.size() >= window) w.pop_front();
      w.push_back(s.phase);
      latest[s.key] = s.branch;
      if (w.size() < min_ident_points) continue;
      // The fit takes a contiguous span, which a deque cannot supply; reusing one vector saves an
      // allocation per sample.
      copy.assign(w.begin(), w.end());
      const auto fit = identify_phase_map(copy);
      if (!fit) continue;
      const PsiBranchState& branch = latest[s.key];
      shared.bus->publish(BranchIdentifiedMsg{std::make_shared<const BranchIdentifiedData>(BranchIdentifiedData{
          s.key, branch, fit->omega_hat, fit->coupling_hat, fit->coupling_hat / std::max(branch.lambda_, 1e-9),
          fit->residual})});
    }
  }
}

}  // namespace qn::nn::psi
