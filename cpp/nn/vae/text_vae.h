// ZSpaceTextVae: a ZSpaceVae behind the language wave encoder. A text is cut
// or padded with spaces to `window_chars` characters (Unicode scalar values),
// encoded into two values per character, and that vector of 2 x window_chars
// values is what the inner model encodes, trains on and reconstructs. Every
// check and every encoding runs before the inner model changes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nn/vae/zspace_vae.h"
#include "pure/wave_encoder.h"

namespace qn::nn::vae {

struct ZSpaceTextVaeCheckpoint;

class ZSpaceTextVae {
 public:
  // Checks in order: window_chars 0 (InvalidValue
  // "zspace_text_vae_window_chars"), latent_dim 0
  // ("zspace_text_vae_latent_dim"), curvature >= 0 (NonHyperbolicCurvature),
  // temperature <= 0 (NonPositiveTemperature), window_chars >= 2^63
  // ("zspace_text_vae_input_dim_overflow"); then the inner model.
  static tensor::Result<ZSpaceTextVae> create(std::uint64_t window_chars, std::uint64_t latent_dim,
                                              std::uint64_t seed, float curvature, float temperature);

  std::uint64_t window_chars() const { return window_chars_; }
  std::uint64_t input_dim() const { return vae_.input_dim(); }
  std::uint64_t latent_dim() const { return vae_.latent_dim(); }
  float curvature() const { return encoder_.curvature(); }
  float temperature() const { return encoder_.temperature(); }
  const char* optimizer() const { return vae_.optimizer(); }
  const ZSpaceVae& vae() const { return vae_; }
  ZSpaceVae& vae() { return vae_; }

  tensor::Result<std::vector<double>> encode_text(std::string_view text) const;
  // encode_text, a basis of exactly input_dim exponents (InvalidDimensions
  // (basis dimension, input_dim) otherwise), then its projection.
  tensor::Result<std::vector<double>> encode_text_with_mellin(std::string_view text, const MellinBasis& basis) const;

  tensor::Result<ZSpaceVaeState> forward_text(std::string_view text);
  tensor::Result<ZSpaceVaeState> forward_mean_text(std::string_view text) const;
  tensor::Result<ZSpaceVaeState> train_text(std::string_view text, double learning_rate, double kl_weight);
  tensor::Result<ZSpaceVaeBatchStats> train_text_batch(std::span<const std::string> texts, double learning_rate,
                                                       double kl_weight);
  tensor::Result<ZSpaceVaeBatchStats> evaluate_text_batch(std::span<const std::string> texts, double kl_weight) const;

  tensor::Result<ZSpaceVaeState> forward_encoded(std::span<const double> encoded);
  tensor::Result<ZSpaceVaeState> forward_mean_encoded(std::span<const double> encoded) const;
  tensor::Result<ZSpaceVaeState> train_encoded(std::span<const double> encoded, double learning_rate,
                                               double kl_weight);
  tensor::Result<ZSpaceVaeBatchStats> train_encoded_batch(std::span<const std::vector<double>> encoded,
                                                          double learning_rate, double kl_weight);
  tensor::Result<ZSpaceVaeBatchStats> evaluate_encoded_batch(std::span<const std::vector<double>> encoded,
                                                             double kl_weight) const;

  tensor::Result<ZSpaceVaeState> forward_text_with_mellin(std::string_view text, const MellinBasis& basis);
  tensor::Result<ZSpaceVaeState> forward_mean_text_with_mellin(std::string_view text, const MellinBasis& basis) const;
  tensor::Result<ZSpaceVaeState> train_text_with_mellin(std::string_view text, const MellinBasis& basis,
                                                        double learning_rate, double kl_weight);
  tensor::Result<ZSpaceVaeBatchStats> train_text_batch_with_mellin(std::span<const std::string> texts,
                                                                   const MellinBasis& basis, double learning_rate,
                                                                   double kl_weight);
  tensor::Result<ZSpaceVaeBatchStats> evaluate_text_batch_with_mellin(std::span<const std::string> texts,
                                                                      const MellinBasis& basis,
                                                                      double kl_weight) const;

  tensor::Status refine_decoder(const ZSpaceVaeState& state, double learning_rate) {
    return vae_.refine_decoder(state, learning_rate);
  }
  tensor::Status configure_optimizer(std::string_view name, const ZSpaceVaeOptimizerSettings& settings) {
    return vae_.configure_optimizer(name, settings);
  }
  void reset_optimizer() { vae_.reset_optimizer(); }

  ZSpaceTextVaeCheckpoint to_checkpoint() const;
  // Checks in order: version, window_chars 0 and >= 2^63, curvature,
  // temperature, the inner record, the inner input_dim against 2 x window_chars.
  static tensor::Result<ZSpaceTextVae> from_checkpoint(ZSpaceTextVaeCheckpoint record);

 private:
  ZSpaceTextVae(std::uint64_t window_chars, pure::LanguageWaveEncoder encoder, ZSpaceVae vae)
      : window_chars_(window_chars), encoder_(encoder), vae_(std::move(vae)) {}
  tensor::Status check_encoded(std::span<const double> encoded) const;
  tensor::Result<std::vector<std::vector<double>>> encode_all(std::span<const std::string> texts,
                                                              const MellinBasis* basis) const;

  std::uint64_t window_chars_;
  pure::LanguageWaveEncoder encoder_;
  ZSpaceVae vae_;
};

}  // namespace qn::nn::vae
