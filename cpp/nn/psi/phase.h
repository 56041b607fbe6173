// The phase sampler and the identifier of a psi synchronisation run. The
// sampler turns clock ticks into one phase sample per drive period of every
// branch; the identifier fits a sine circle map to each branch's sliding
// window of phases and publishes the fitted drift and coupling.
#pragma once

#include <optional>
#include <span>

#include "nn/psi/records.h"

namespace qn::nn::psi {

struct PhaseMapFit {
  double omega_hat = 0.0;
  double coupling_hat = 0.0;
  double residual = 0.0;
};

// Least-squares fit of next - phase = omega_hat - coupling_hat / (2 pi) sin(2 pi phase)
// over consecutive phases (increments folded into [-0.5, 0.5)); nothing with
// fewer than three phases or a singular system.
std::optional<PhaseMapFit> identify_phase_map(std::span<const double> phases);

// The branch's phase against its drive at clock time t, in [0, 1).
double branch_phase(const PsiBranchState& branch, const MetaMembConfig& metamemb, double t);

// The sampler's start: the clock and branch map it begins from. Taken by
// spawn_phase_sampler on the starting thread, before the ticker runs, so that
// the first due time of every branch does not depend on thread timing.
struct SamplerStart {
  double last_t = 0.0;
  BranchMap branches;
};
SamplerStart sampler_start(PsiSharedState& state);

// Thread bodies. The sampler reports every handled tick to `gate` and closes
// it when it ends.
void psi_phase_sampler_loop(PsiReceiver receiver, PsiRunShared shared, MetaMembConfig metamemb, SamplerStart start,
                            std::shared_ptr<TickGate> gate);
void psi_identifier_loop(PsiReceiver receiver, PsiRunShared shared, std::uint64_t max_ident_points,
                         std::uint64_t min_ident_points);

// max(max_ident_points, min_ident_points), raised to 3 (the fewest phases a
// fit needs) when below 3.
std::uint64_t identifier_window(std::uint64_t max_ident_points, std::uint64_t min_ident_points);

}  // namespace qn::nn::psi
