/*
 * Reduces each resonance list to one weighted mean, averages the recent means and squashes their
 * ratio to the LoRA signal into a gain.
 */
#include "kits/opt/ztiger.h"

#include <cmath>

namespace qn::opt {

namespace {

// The larger of v and floor; a NaN v gives the floor.
double floor_of(double v, double floor) { return v > floor ? v : floor; }

}  // namespace

ZTigerOptim::ZTigerOptim(double curvature)
    : curvature_(std::isfinite(curvature) && curvature < 0.0 ? curvature : -1.0) {}

double ZTigerOptim::update(double lora_pid, std::span<const double> resonance) {
  const double t = std::tanh(curvature_);
  double m = 0.0;
  const std::size_t n = resonance.size();
  if (n > 0) {
    const double nf = static_cast<double>(n);
    double sum = 0.0;
    // Later positions count more: {1, -2} gives 1 * 0.5 + 2 * 1 = 2.5, then m = 1.25. An empty
    // list still records a 0, which lowers the average.
    for (std::size_t j = 0; j < n; ++j) sum += std::fabs(resonance[j]) * (static_cast<double>(j + 1) / nf);
    m = sum / nf;
  }
  if (history_.size() >= kHistory) history_.pop_front();
  history_.push_back(m);
  double total = 0.0;
  for (double v : history_) total += v;
  const double h = total / static_cast<double>(history_.size());
  const double c = floor_of(std::fabs(t), 0.001);
  // The floor keeps the divisor below positive for zero, negative or NaN signals.
  const double p = floor_of(lora_pid, 1e-6);
  gain_ = std::fabs(std::tanh(c * h / p)) + 1.0;
  return gain_;
}

}  // namespace qn::opt
