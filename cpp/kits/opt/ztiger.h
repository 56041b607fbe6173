// The ZTiger optimiser step: a gain of at least 1 from a window of recent
// position-weighted resonance means, the curvature and a LoRA signal.
//
// Thread safety: a plain value owned by one caller.
#pragma once

#include <cstddef>
#include <deque>
#include <span>

namespace qn::opt {

class ZTigerOptim {
 public:
  static constexpr std::size_t kHistory = 32;

  // Keeps a finite, strictly negative curvature; anything else becomes -1.
  explicit ZTigerOptim(double curvature = -1.0);

  // Appends the resonance mean to the history (the 32 latest are kept) and
  // returns the new gain |tanh(max(|tanh(curvature)|, 0.001) * h / max(lora_pid, 1e-6))| + 1.
  double update(double lora_pid, std::span<const double> resonance);

  double curvature() const { return curvature_; }
  double gain() const { return gain_; }
  const std::deque<double>& history() const { return history_; }

 private:
  std::deque<double> history_;
  double curvature_;
  double gain_ = 1.0;
};

}  // namespace qn::opt
