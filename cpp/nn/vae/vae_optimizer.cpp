/*
 * Builds zero-filled tensor sets, measures and clips gradients by one global norm, and turns
 * optimiser names and settings into checked values. Clipping rests on l2_norm, and both walk the
 * six tensors through tensors(), so one large tensor shrinks the step of the others too. Name
 * parsing and the settings check are independent; ZSpaceVae::configure_optimizer runs both before
 * it installs anything.
 */
#include "nn/vae/vae_optimizer.h"

#include <cmath>
#include <string>

#include "nn/vae/vae_kernels.h"
#include "util/text_trim.h"

namespace qn::nn::vae {

using tensor::TensorError;

ZSpaceVaeGradients ZSpaceVaeGradients::zeros(std::uint64_t input_dim, std::uint64_t latent_dim) {
  const std::size_t weights = static_cast<std::size_t>(input_dim * latent_dim);
  ZSpaceVaeGradients g;
  g.encoder_mu.assign(weights, 0.0);
  g.encoder_logvar.assign(weights, 0.0);
  g.decoder.assign(weights, 0.0);
  g.bias_mu.assign(static_cast<std::size_t>(latent_dim), 0.0);
  g.bias_logvar.assign(static_cast<std::size_t>(latent_dim), 0.0);
  g.bias_decoder.assign(static_cast<std::size_t>(input_dim), 0.0);
  return g;
}

double ZSpaceVaeGradients::l2_norm() const {
  double sum = 0.0;
  for (const std::vector<double>* t : tensors()) sum += detail::sum_squares(t->data(), t->size());
  if (std::isinf(sum)) {
    // Finite gradients whose squares overflow: the norm of the gradients over
    // their largest magnitude, scaled back, so that clipping still scales them
    // to the clip instead of to zero.
    double largest = 0.0;
    for (const std::vector<double>* t : tensors()) {
      for (const double v : *t) largest = std::fmax(largest, std::fabs(v));
    }
    // For elements 3e200 and 4e200 the squares overflow, but scaled is 0.5625 + 1 = 1.5625 and the
    // result is 4e200 * 1.25 = 5e200. An infinite element would make v / largest NaN, so that case
    // falls through and returns infinity.
    if (std::isfinite(largest)) {
      double scaled = 0.0;
      for (const std::vector<double>* t : tensors()) {
        for (const double v : *t) scaled += (v / largest) * (v / largest);
      }
      return largest * std::sqrt(scaled);
    }
  }
  return std::sqrt(sum);
}

double ZSpaceVaeGradients::clip_to_norm(std::optional<double> grad_clip) {
  const double norm = l2_norm();
  // The comparisons are negated so that a NaN norm also returns here, with the gradients
  // untouched.
  if (!grad_clip || !(norm > *grad_clip) || !(norm > 0.0)) return norm;
  // With norm 5 and clip 2 the scale is 0.4. The direction of the whole set is kept, and the clip
  // itself is returned instead of a second measurement.
  const double scale = *grad_clip / norm;
  for (std::vector<double>* t : tensors()) {
    for (double& v : *t) v *= scale;
  }
  return *grad_clip;
}

const char* optimizer_kind_name(ZSpaceVaeOptimizerKind kind) {
  switch (kind) {
    case ZSpaceVaeOptimizerKind::Sgd: return "sgd";
    case ZSpaceVaeOptimizerKind::Adam: return "adam";
    case ZSpaceVaeOptimizerKind::RmsProp: return "rmsprop";
  }
  return "sgd";
}

tensor::Result<ZSpaceVaeOptimizerKind> parse_vae_optimizer_kind(std::string_view name) {
  std::string n(util::trim_unicode_whitespace(name));
  for (char& c : n) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (n == "sgd") return ZSpaceVaeOptimizerKind::Sgd;
  if (n == "adam") return ZSpaceVaeOptimizerKind::Adam;
  if (n == "rmsprop" || n == "rms_prop" || n == "rms-prop") return ZSpaceVaeOptimizerKind::RmsProp;
  return tensor::fail(TensorError::invalid_value("zspace_vae_optimizer"));
}

tensor::Status check_optimizer_settings(const ZSpaceVaeOptimizerSettings& s) {
  // 1 is excluded because apply_optimizer_step computes 1 - beta^t, which would then be 0 at every
  // step.
  const auto unit = [](double v) { return std::isfinite(v) && v >= 0.0 && v < 1.0; };
  if (!unit(s.beta1)) return tensor::fail(TensorError::invalid_value("zspace_vae_adam_beta1"));
  if (!unit(s.beta2)) return tensor::fail(TensorError::invalid_value("zspace_vae_adam_beta2"));
  if (!(std::isfinite(s.epsilon) && s.epsilon > 0.0)) {
    return tensor::fail(TensorError::invalid_value("zspace_vae_optimizer_epsilon"));
  }
  if (!unit(s.rms_decay)) return tensor::fail(TensorError::invalid_value("zspace_vae_rms_decay"));
  if (s.grad_clip && !(std::isfinite(*s.grad_clip) && *s.grad_clip > 0.0)) {
    return tensor::fail(TensorError::invalid_value("zspace_vae_grad_clip"));
  }
  return {};
}

}  // namespace qn::nn::vae
