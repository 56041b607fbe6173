// Two views of one sequence batch joined by a resonator gate: a coherence
// scan attends from the last position over a memory window, a stack of wave
// scans (one per dilation) summarises the whole sequence, and their sum goes
// through a final WaveGate ("coherence_wave_resonator").
//
// The coherence scan reads an input row as `steps` vectors of `dim` values;
// the wave scans read the same row as `dim` channel blocks of `steps` values.
// Parameter names carry no block name ("wave_scan_{i}::...",
// "coherence_wave_resonator::..."), so two blocks in one container cannot be
// saved together. Each gate sees batch x (its output positions) rows, so
// batches far above 1024 / steps are refused by the gates' input guard.
//
// The block, its scan and its wave scans keep their last forward pass for one
// backward (a second fails with EmptyInput "coherence_wave_cache").
//
// Thread safety: one thread at a time (the caches are unsynchronised cells).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "nn/layers/recurrent/coherence_scan.h"
#include "nn/module/module.h"
#include "nn/layers/recurrent/wave_gate.h"
#include "nn/layers/recurrent/wave_scan.h"

namespace qn::nn {

class ZSpaceCoherenceWaveBlock final : public Module {
 public:
  static tensor::Result<ZSpaceCoherenceWaveBlock> create(std::size_t dim, std::size_t steps, std::size_t memory,
                                                         std::size_t kernel_size, const std::vector<std::size_t>& dilations,
                                                         float curvature, float temperature);
  static tensor::Result<ZSpaceCoherenceWaveBlock> with_scan_scales(std::size_t dim, std::size_t steps,
                                                                   std::size_t memory, std::size_t kernel_size,
                                                                   const std::vector<std::size_t>& dilations,
                                                                   float curvature, float temperature,
                                                                   float self_score_scale,
                                                                   float query_residual_scale);

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
  // Each wave scan's conv weight, conv bias, gate, gate bias; then the resonator's gate and bias.
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override;
  // The text repeated or cut to dim / 2 characters, into the resonator's gate
  // and bias, then each wave scan's gate and gate bias (dim odd:
  // InvalidDimensions (dim, 2); no characters: EmptyInput "infuse_text").
  tensor::Status infuse_text(std::string_view text) override;

  const WaveScanStack& stack() const { return stack_; }
  const WaveGate& resonator() const { return gate_; }
  const ZSpaceCoherenceScan& scan() const { return scan_; }
  std::size_t dim() const { return dim_; }
  std::size_t steps() const { return steps_; }
  std::size_t memory() const { return memory_; }

 private:
  ZSpaceCoherenceWaveBlock(WaveScanStack stack, WaveGate gate, ZSpaceCoherenceScan scan, std::size_t dim,
                           std::size_t steps, std::size_t memory)
      : stack_(std::move(stack)), gate_(std::move(gate)), scan_(std::move(scan)), dim_(dim), steps_(steps),
        memory_(memory) {}
  void emit(const char* op, const char* label, std::size_t batch, std::uint8_t route, bool backward) const;

  WaveScanStack stack_;
  WaveGate gate_;
  ZSpaceCoherenceScan scan_;
  std::size_t dim_, steps_, memory_;
  mutable std::optional<tensor::Tensor> cache_;
};

}  // namespace qn::nn
