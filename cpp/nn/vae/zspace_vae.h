// ZSpaceVae: a small variational auto-encoder over dense f64 vectors. A linear
// Gaussian encoder (mean and log-variance heads), a linear decoder, a seeded
// ChaCha12 noise source for reparameterised sampling and the in-place
// optimiser of vae_optimizer.h. Training is deterministic (the latent is the
// mean); only sample_latent and forward draw noise.
//
// Every entry checks the lengths of the vectors it is given
// (InvalidDimensions (given, expected)); training and evaluation check their
// values too, and every check runs before anything changes. A plain value:
// mutating calls need exclusive access.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nn/vae/mellin_basis.h"
#include "nn/vae/vae_optimizer.h"
#include "tensor/error.h"
#include "util/rng.h"

namespace qn::nn::vae {

struct ZSpaceVaeCheckpoint;

struct ZSpaceVaeStats {
  double recon_loss = 0.0;
  double kl_loss = 0.0;
  double evidence_lower_bound = 0.0;
  std::vector<double> target;
};

struct ZSpaceVaeState {
  std::vector<double> latent;
  std::vector<double> reconstruction;
  std::vector<double> mu;
  std::vector<double> logvar;
  ZSpaceVaeStats stats;
};

struct ZSpaceVaeBatchStats {
  std::uint64_t batch_size = 0;
  double recon_loss = 0.0;
  double kl_loss = 0.0;
  double evidence_lower_bound = 0.0;
  double weighted_loss = 0.0;
  double kl_weight = 0.0;
  double learning_rate = 0.0;
  double gradient_l2 = 0.0;
  double clipped_gradient_l2 = 0.0;
  double update_l2 = 0.0;
  std::uint64_t optimizer_step = 0;
  ZSpaceVaeOptimizerKind optimizer = ZSpaceVaeOptimizerKind::Sgd;
};

namespace detail {

// Buffers a training pass reuses from call to call (per-input vectors,
// sample-major, and the accumulated gradients). A copy of a model starts with
// empty ones.
struct TrainScratch {
  TrainScratch() = default;
  TrainScratch(const TrainScratch&) {}
  TrainScratch& operator=(const TrainScratch&) { return *this; }
  TrainScratch(TrainScratch&&) = default;
  TrainScratch& operator=(TrainScratch&&) = default;

  ZSpaceVaeGradients acc;
  std::vector<double> mu, logvar, recon, g_r, g_mu, g_logvar, x_cols, recon_loss, kl_loss;
};

}  // namespace detail

struct ZSpaceVaeEncoding {
  std::vector<double> mu;
  std::vector<double> logvar;
};

class ZSpaceVae {
 public:
  // Identity-like encoder mean and decoder, zero log-variance weights, biases
  // 0 except bias_logvar -3, default optimiser. Sizes whose parameter and
  // moment storage overflows or cannot be allocated: InvalidValue
  // ("zspace_vae_dims").
  static tensor::Result<ZSpaceVae> create(std::uint64_t input_dim, std::uint64_t latent_dim, std::uint64_t seed);

  std::uint64_t input_dim() const { return input_dim_; }
  std::uint64_t latent_dim() const { return latent_dim_; }
  std::uint64_t seed() const { return seed_; }
  const ZSpaceVaeGradients& parameters() const { return params_; }
  const ZSpaceVaeOptimizer& optimizer_state() const { return opt_; }
  const char* optimizer() const { return optimizer_kind_name(opt_.kind); }
  std::uint64_t optimizer_step() const { return opt_.step; }

  tensor::Result<ZSpaceVaeEncoding> encode(std::span<const double> input) const;
  tensor::Result<std::vector<double>> decode(std::span<const double> latent) const;
  // One standard-normal draw per component, in index order.
  tensor::Result<std::vector<double>> sample_latent(std::span<const double> mu, std::span<const double> logvar);
  tensor::Result<std::vector<double>> mean_latent(std::span<const double> mu) const;
  // A pass with a sampled latent; no value checks.
  tensor::Result<ZSpaceVaeState> forward(std::span<const double> input);
  // A pass with latent = mu; the input must be finite.
  tensor::Result<ZSpaceVaeState> forward_mean(std::span<const double> input) const;

  // One optimiser step on one input; returns the pass before the update.
  tensor::Result<ZSpaceVaeState> train_step(std::span<const double> input, double learning_rate, double kl_weight);
  // One optimiser step on the averaged gradients of every input.
  tensor::Result<ZSpaceVaeBatchStats> train_batch(std::span<const std::vector<double>> batch, double learning_rate,
                                                  double kl_weight);
  // Averages of forward_mean over the batch; nothing changes.
  tensor::Result<ZSpaceVaeBatchStats> evaluate_batch(std::span<const std::vector<double>> batch,
                                                     double kl_weight) const;
  // Decoder-only correction from a held state, rate clamped to [1e-6, 0.1]. A
  // state of other sizes: InvalidDimensions, nothing changes.
  tensor::Status refine_decoder(const ZSpaceVaeState& state, double learning_rate);

  tensor::Result<ZSpaceVaeEncoding> encode_with_mellin(std::span<const double> input, const MellinBasis& basis) const;
  tensor::Result<std::vector<double>> decode_with_mellin(std::span<const double> latent,
                                                         const MellinBasis& basis) const;

  // Parses the name, checks the settings, installs them and clears moments and
  // step; a failure changes nothing.
  tensor::Status configure_optimizer(std::string_view name, const ZSpaceVaeOptimizerSettings& settings);
  // Clears moments and step; keeps kind and settings.
  void reset_optimizer();

  // Statistics of one pass.
  static ZSpaceVaeStats compute_stats(std::span<const double> input, std::span<const double> reconstruction,
                                      std::span<const double> mu, std::span<const double> logvar);
  // Applies one update with the optimiser; returns the update's L2 norm.
  double apply_optimizer_step(const ZSpaceVaeGradients& gradients, double learning_rate);

  ZSpaceVaeCheckpoint to_checkpoint() const;
  // Version and size checks, then the stored parameters with a fresh
  // generator from the stored seed and a default optimiser.
  static tensor::Result<ZSpaceVae> from_checkpoint(ZSpaceVaeCheckpoint record);

 private:
  ZSpaceVae(std::uint64_t input_dim, std::uint64_t latent_dim, std::uint64_t seed);
  static tensor::Status check_dims(std::uint64_t input_dim, std::uint64_t latent_dim);
  tensor::Status check_input(std::span<const double> input) const;
  void encode_into(std::span<const double> input, std::vector<double>& mu, std::vector<double>& logvar) const;
  void decode_into(std::span<const double> latent, std::vector<double>& out) const;

  std::uint64_t input_dim_ = 0;
  std::uint64_t latent_dim_ = 0;
  std::uint64_t seed_ = 0;
  util::ChaCha12Rng generator_;
  ZSpaceVaeGradients params_;
  ZSpaceVaeOptimizer opt_;
  detail::TrainScratch scratch_;
};

}  // namespace qn::nn::vae
