// Inverted dropout: in training, each element is kept with probability
// keep = 1 - p and scaled by 1 / keep, or zeroed; in evaluation (or when keep
// rounds to 1) values pass through unchanged, sharing storage. The mask of
// the last training forward is kept for backward.
//
// Masks come from the layer's own ChaCha12 stream (seeded_rng with the label
// "qn-nn/layers/dropout"): one 32-bit word per element in row-major order,
// u = (word >> 8) x 2^-24, kept when u < keep. The same seed gives the same
// masks bit for bit. Without a seed, deterministic mode derives the seed
// from the global seed and that one label, so every unseeded dropout layer in
// deterministic mode draws the same masks; otherwise the seed comes from the
// operating system.
//
// Thread safety: one thread at a time (generator and mask are unsynchronised
// cells that forward, a read-only operation, changes).
#pragma once

#include <cstdint>
#include <optional>

#include "nn/module/module.h"
#include "util/rng.h"

namespace qn::nn {

class Dropout final : public Module {
 public:
  // 0 <= probability < 1, else InvalidValue "dropout_probability".
  static tensor::Result<Dropout> create(float probability, std::optional<std::uint64_t> seed = std::nullopt);

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
  // The flag; false also discards the kept mask (train keeps it).
  tensor::Status set_training(bool training) override;
  void set_training_flag(bool training);

  float probability() const { return probability_; }
  bool training() const { return training_; }
  const std::optional<tensor::Tensor>& mask() const { return mask_; }

 private:
  Dropout(float probability, util::ChaCha12Rng rng) : rng_(std::move(rng)), probability_(probability) {}
  // The masked forward drawn in one pass over the pool; nothing (and nothing
  // changed) when some value is not finite or the route may reach the GPU.
  std::optional<tensor::Tensor> fused_masked_forward(const tensor::Tensor& input, float keep) const;
  std::optional<tensor::Tensor> fused_masked_backward(const tensor::Tensor& grad_output, const tensor::Tensor& mask,
                                                      const tensor::Tensor& input, float keep) const;
  mutable util::ChaCha12Rng rng_;
  // Words the generator has handed out since its creation: copies of it are
  // positioned there (seek_words) to draw parts of one mask in parallel.
  mutable unsigned __int128 words_drawn_ = 0;
  mutable std::optional<tensor::Tensor> mask_;
  float probability_;
  bool training_ = true;
};

}  // namespace qn::nn
