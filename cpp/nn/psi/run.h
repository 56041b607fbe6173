// A psi synchronisation run: one shared clock advanced in fixed steps, a
// phase sample per drive period of every branch, a fitted phase map per
// branch and an Arnold-tongue heat map per fit, on five threads of the run's
// own (ticker, phase sampler, identifier, heat-map worker, collector), started
// and joined inside the call.
//
// Stopping is staged in pipeline order: after the ticker ends, each thread in
// turn gets Stop and is joined before the next one gets it, so every message
// queued before a thread's Stop is handled and the result does not depend on
// thread timing.
//
// Thread safety: run() may be called from any thread, also concurrently; each
// call has its own state. It reads no process-wide state except the hub it
// writes when the configuration asks for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nn/psi/records.h"

namespace qn::nn::psi {

struct PsiSynchroPulse {
  std::string branch_id;
  telemetry::ZPulse pulse;
};

struct PsiSynchroResult {
  std::vector<HeatmapResult> heatmaps;  // ascending branch_id
  std::vector<PsiSynchroPulse> pulses;  // one per heat map, same order
  std::vector<std::pair<std::string, telemetry::AtlasFragment>> atlas_fragments;
  std::vector<std::pair<std::string, telemetry::PsiReading>> psi_readings;
};

// A run needing more ticks than this fails before any thread starts.
inline constexpr std::uint64_t kMaxPsiTicks = 100'000'000;
// Likewise a run whose branches would be sampled more often than this: the
// samples of one tick are published without a brake, and every one of them
// stays queued until the identifier has fitted it.
inline constexpr double kMaxPsiSamples = 10'000'000.0;

// The ticks a run makes: ceil(H / step) + 1 (wrapping to 0 at the largest
// u64), H being the longest of samples drive periods over the branches
// (duplicates included); 1 without branches.
std::uint64_t psi_tick_count(const PsiSynchroConfig& config, const std::vector<PsiBranchState>& branches);

// The phase samples a run of `ticks` ticks makes, as an upper bound: each
// branch id (its last branch) once per drive period from time 0 to the last
// tick's time, (ticks - 1) x step; infinite for a zero period (an infinite
// wd), 0 without ticks.
double psi_sample_count(const PsiSynchroConfig& config, const std::vector<PsiBranchState>& branches,
                        std::uint64_t ticks);

// Psi reading i of a run takes the step psi_step_base + i, i counting the heat
// maps (at most one per distinct branch id). False when the last of them would
// pass the largest u64: a run refuses such a base rather than wrap to 0.
bool psi_steps_fit(const PsiSynchroConfig& config, const std::vector<PsiBranchState>& branches);
inline constexpr const char* kPsiStepBaseText = "psi_step_base cannot advance past 18446744073709551615";

// Thread bodies of this file.
void psi_ticker_loop(PsiRunShared shared, std::uint64_t ticks, std::optional<PsiDuration> interval,
                     std::shared_ptr<TickGate> gate);
using ResultTable = util::PoisonMutex<std::map<std::string, HeatmapResult>>;
void psi_collector_loop(PsiReceiver receiver, std::shared_ptr<ResultTable> table);

namespace PsiSynchro {
// Asked on the calling thread while it waits for the run's threads; true stops
// the run. It must not throw.
using StopCheck = std::function<bool()>;

// Runs the branches; qn::Panic "failed to spawn thread" when a thread cannot
// start (threads already started are stopped and joined first) or when the
// tick count exceeds kMaxPsiTicks or the sample count kMaxPsiSamples, and the
// poisoned-lock text when a lock of the run's own thread is found poisoned;
// qn::Panic kPsiStepBaseText, before anything starts, when !psi_steps_fit.
PsiSynchroResult run(const PsiSynchroConfig& config, std::vector<PsiBranchState> branches);
// The same, asking `stop` (when set) about every 50 ms while the run goes on:
// once it says yes, the ticker makes no more ticks, the heat maps are not
// scanned, the threads are stopped and joined as at the end of a run, and the
// result is nullopt (the hub receives nothing). Until then the run is the one
// above, result included.
std::optional<PsiSynchroResult> run(const PsiSynchroConfig& config, std::vector<PsiBranchState> branches,
                                    const StopCheck& stop);
}  // namespace PsiSynchro

}  // namespace qn::nn::psi
