// The Arnold-tongue heat-map worker of a psi synchronisation run: for each
// identified branch it iterates the sine circle map over a (lam, wd) grid,
// measures rotation numbers, locks each cell to its nearest ratio p/q and
// gathers the cells into tongues.
#pragma once

#include <string>
#include <vector>

#include "nn/psi/records.h"

namespace qn::nn::psi {

// bins <= 1: {min}; otherwise bins values, the i-th being i * ((max - min) / (bins - 1)) + min.
std::vector<double> linspace(double min, double max, std::uint64_t bins);

// x reduced into [0, 1): the floating remainder by 1.0, plus 1.0 when negative.
double wrap01(double x);

// Rotation number of the map theta -> wrap01(sin(-2 pi theta) Kc + Omega + theta)
// after `burn_in` steps, averaged over `samples` increments (NaN for 0 samples).
double rotation_number(double kc, double big_omega, std::uint64_t burn_in, std::uint64_t samples);

// The heat map of one identification. Cells are computed independently (on the
// shared pool for large grids); the tongue table is filled in row-major order,
// so the result does not depend on the thread count. Once `stop` is requested
// no further cells are computed and the result holds only the grids.
HeatmapResult scan_heatmap(const std::string& key, const PsiBranchState& branch, double kappa_hat,
                           const CircleLockMapConfig& config, const RunStop* stop = nullptr);

// Thread body: scans every BranchIdentified until Stop or a closed channel.
// An identification is skipped when a newer one of the same key is already
// queued behind it (the run keeps only a branch's newest heat map), and every
// one once the run's stop is requested.
void psi_heatmap_loop(PsiReceiver receiver, PsiRunShared shared, CircleLockMapConfig config);

}  // namespace qn::nn::psi
