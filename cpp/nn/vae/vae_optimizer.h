// The optimiser a ZSpaceVae carries: plain SGD, Adam or RMSprop applied
// element by element to the six parameter tensors, with an optional clip of
// the global gradient norm. Plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tensor/error.h"

namespace qn::nn::vae {

// Six f64 tensors shaped like a VAE's parameters, in their fixed order:
// encoder_mu (L x D), encoder_logvar (L x D), decoder (D x L), bias_mu (L),
// bias_logvar (L), bias_decoder (D); matrices column by column. The same shape
// holds gradients, first moments and second moments.
struct ZSpaceVaeGradients {
  std::vector<double> encoder_mu, encoder_logvar, decoder, bias_mu, bias_logvar, bias_decoder;

  // Callers have checked that the sizes can be allocated (ZSpaceVae::create).
  static ZSpaceVaeGradients zeros(std::uint64_t input_dim, std::uint64_t latent_dim);

  std::array<std::vector<double>*, 6> tensors() {
    return {&encoder_mu, &encoder_logvar, &decoder, &bias_mu, &bias_logvar, &bias_decoder};
  }
  std::array<const std::vector<double>*, 6> tensors() const {
    return {&encoder_mu, &encoder_logvar, &decoder, &bias_mu, &bias_logvar, &bias_decoder};
  }

  // Square root of the sum of squares of every element.
  double l2_norm() const;
  // Scales every element by clip / norm when a clip is given and the norm
  // exceeds it (and is above 0); returns the norm after clipping.
  double clip_to_norm(std::optional<double> grad_clip);
};

enum class ZSpaceVaeOptimizerKind : std::uint8_t { Sgd = 0, Adam = 1, RmsProp = 2 };

// "sgd", "adam", "rmsprop".
const char* optimizer_kind_name(ZSpaceVaeOptimizerKind kind);

// Trimmed of Unicode white space and ASCII-lower-cased: "sgd", "adam",
// "rmsprop" / "rms_prop" / "rms-prop"; anything else is InvalidValue
// ("zspace_vae_optimizer").
tensor::Result<ZSpaceVaeOptimizerKind> parse_vae_optimizer_kind(std::string_view name);

struct ZSpaceVaeOptimizerSettings {
  double beta1 = 0.9;
  double beta2 = 0.999;
  double epsilon = 1e-8;
  double rms_decay = 0.99;
  std::optional<double> grad_clip;
};

// The settings' checks in order, each an InvalidValue with its label:
// "zspace_vae_adam_beta1", "zspace_vae_adam_beta2",
// "zspace_vae_optimizer_epsilon", "zspace_vae_rms_decay", "zspace_vae_grad_clip".
tensor::Status check_optimizer_settings(const ZSpaceVaeOptimizerSettings& s);

struct ZSpaceVaeOptimizer {
  ZSpaceVaeOptimizerKind kind = ZSpaceVaeOptimizerKind::Sgd;
  ZSpaceVaeOptimizerSettings settings;
  std::uint64_t step = 0;  // saturating
  ZSpaceVaeGradients first_moments;   // Adam
  ZSpaceVaeGradients second_moments;  // Adam, RMSprop
};

}  // namespace qn::nn::vae
