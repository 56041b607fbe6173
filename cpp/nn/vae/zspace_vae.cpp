#include "nn/vae/zspace_vae.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include <unistd.h>

#include "nn/vae/checkpoint.h"

namespace qn::nn::vae {

using tensor::Result;
using tensor::Status;
using tensor::TensorError;
using tensor::fail;

namespace {

Status check_length(std::size_t given, std::uint64_t expected) {
  if (given != expected) return fail(TensorError::invalid_dimensions(given, expected));
  return {};
}

Status check_rate(double learning_rate) {
  if (!std::isfinite(learning_rate)) {
    return fail(TensorError::non_finite_value("zspace_vae_learning_rate", static_cast<float>(learning_rate)));
  }
  if (learning_rate <= 0.0) return fail(TensorError::non_positive_learning_rate(static_cast<float>(learning_rate)));
  return {};
}

Status check_kl_weight(double kl_weight) {
  if (!std::isfinite(kl_weight)) {
    return fail(TensorError::non_finite_value("zspace_vae_kl_weight", static_cast<float>(kl_weight)));
  }
  if (kl_weight < 0.0) return fail(TensorError::invalid_value("zspace_vae_kl_weight"));
  return {};
}

struct Losses {
  double recon = 0.0;
  double kl = 0.0;
};

Losses losses(std::span<const double> x, std::span<const double> r, std::span<const double> mu,
              std::span<const double> logvar) {
  Losses l;
  double sq = 0.0;
  for (std::size_t j = 0; j < x.size(); ++j) {
    const double d = x[j] - r[j];
    sq += d * d;
  }
  l.recon = sq / static_cast<double>(x.size());
  for (std::size_t i = 0; i < mu.size(); ++i) {
    l.kl += -0.5 * (1.0 + logvar[i] - mu[i] * mu[i] - std::exp(logvar[i]));
  }
  return l;
}

// out[i] = sum over c of m[c * rows + i] * v[c], for a column-major matrix.
void matvec_into(const double* m, std::size_t rows, std::span<const double> v, double* out) {
  for (std::size_t i = 0; i < rows; ++i) out[i] = 0.0;
  for (std::size_t c = 0; c < v.size(); ++c) {
    const double vc = v[c];
    const double* col = m + c * rows;
    for (std::size_t i = 0; i < rows; ++i) out[i] += col[i] * vc;
  }
}

// acc[c * rows + i] = (a[i] * b[c]) * w + acc[c * rows + i]: the outer product
// a b^T, weighted, added into a column-major matrix.
void outer_accumulate(std::span<const double> a, std::span<const double> b, double w, double* acc) {
  const std::size_t rows = a.size();
  for (std::size_t c = 0; c < b.size(); ++c) {
    const double bc = b[c];
    double* col = acc + c * rows;
    for (std::size_t i = 0; i < rows; ++i) col[i] = (a[i] * bc) * w + col[i];
  }
}

void vector_accumulate(std::span<const double> a, double w, std::vector<double>& acc) {
  for (std::size_t i = 0; i < a.size(); ++i) acc[i] = a[i] * w + acc[i];
}

}  // namespace

// Scratch vectors of one pass, reused across the inputs of a batch.
struct PassScratch {
  std::vector<double> mu, logvar, recon, g_r, g_z, g_mu, g_logvar;
};

Status ZSpaceVae::check_dims(std::uint64_t input_dim, std::uint64_t latent_dim) {
  const auto refuse = [] { return fail(TensorError::invalid_value("zspace_vae_dims")); };
  std::uint64_t weights = 0;
  if (__builtin_mul_overflow(input_dim, latent_dim, &weights)) return refuse();
  // Parameters, first and second moments: three sets of 3 weights + 2 L + D values.
  std::uint64_t per_set = 0, total = 0;
  if (__builtin_mul_overflow(weights, std::uint64_t{3}, &per_set) ||
      __builtin_add_overflow(per_set, latent_dim, &per_set) || __builtin_add_overflow(per_set, latent_dim, &per_set) ||
      __builtin_add_overflow(per_set, input_dim, &per_set) || __builtin_mul_overflow(per_set, std::uint64_t{3}, &total)) {
    return refuse();
  }
  if (total > std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double)) return refuse();
  // Storage beyond the machine's memory cannot be held (an over-committing
  // allocator would hand it out and fail later, when the zeros are written).
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0 &&
      total > static_cast<std::uint64_t>(pages) / sizeof(double) * static_cast<std::uint64_t>(page_size)) {
    return refuse();
  }
  return {};
}

ZSpaceVae::ZSpaceVae(std::uint64_t input_dim, std::uint64_t latent_dim, std::uint64_t seed)
    : input_dim_(input_dim),
      latent_dim_(latent_dim),
      seed_(seed),
      generator_(util::ChaCha12Rng::from_u64(seed)),
      params_(ZSpaceVaeGradients::zeros(input_dim, latent_dim)) {
  opt_.first_moments = ZSpaceVaeGradients::zeros(input_dim, latent_dim);
  opt_.second_moments = ZSpaceVaeGradients::zeros(input_dim, latent_dim);
}

Result<ZSpaceVae> ZSpaceVae::create(std::uint64_t input_dim, std::uint64_t latent_dim, std::uint64_t seed) {
  if (auto ok = check_dims(input_dim, latent_dim); !ok) return fail(ok.error());
  try {
    ZSpaceVae v(input_dim, latent_dim, seed);
    const std::uint64_t diag = input_dim < latent_dim ? input_dim : latent_dim;
    for (std::uint64_t i = 0; i < diag; ++i) {
      v.params_.encoder_mu[i * latent_dim + i] = 1.0;
      v.params_.decoder[i * input_dim + i] = 1.0;
    }
    for (double& b : v.params_.bias_logvar) b = -3.0;
    return v;
  } catch (const std::bad_alloc&) {
    return fail(TensorError::invalid_value("zspace_vae_dims"));
  } catch (const std::length_error&) {
    return fail(TensorError::invalid_value("zspace_vae_dims"));
  }
}

void ZSpaceVae::encode_into(std::span<const double> x, std::vector<double>& mu, std::vector<double>& logvar) const {
  const std::size_t l = static_cast<std::size_t>(latent_dim_);
  mu.resize(l);
  logvar.resize(l);
  matvec_into(params_.encoder_mu.data(), l, x, mu.data());
  matvec_into(params_.encoder_logvar.data(), l, x, logvar.data());
  for (std::size_t i = 0; i < l; ++i) {
    mu[i] += params_.bias_mu[i];
    logvar[i] += params_.bias_logvar[i];
  }
}

void ZSpaceVae::decode_into(std::span<const double> z, std::vector<double>& out) const {
  const std::size_t d = static_cast<std::size_t>(input_dim_);
  out.resize(d);
  matvec_into(params_.decoder.data(), d, z, out.data());
  for (std::size_t j = 0; j < d; ++j) out[j] += params_.bias_decoder[j];
}

Status ZSpaceVae::check_input(std::span<const double> input) const {
  if (auto ok = check_length(input.size(), input_dim_); !ok) return ok;
  for (const double v : input) {
    if (!std::isfinite(v)) return fail(TensorError::non_finite_value("zspace_vae_input", static_cast<float>(v)));
  }
  return {};
}

Result<ZSpaceVaeEncoding> ZSpaceVae::encode(std::span<const double> input) const {
  if (auto ok = check_length(input.size(), input_dim_); !ok) return fail(ok.error());
  ZSpaceVaeEncoding e;
  encode_into(input, e.mu, e.logvar);
  return e;
}

Result<std::vector<double>> ZSpaceVae::decode(std::span<const double> latent) const {
  if (auto ok = check_length(latent.size(), latent_dim_); !ok) return fail(ok.error());
  std::vector<double> out;
  decode_into(latent, out);
  return out;
}

Result<std::vector<double>> ZSpaceVae::sample_latent(std::span<const double> mu, std::span<const double> logvar) {
  if (auto ok = check_length(mu.size(), latent_dim_); !ok) return fail(ok.error());
  if (auto ok = check_length(logvar.size(), latent_dim_); !ok) return fail(ok.error());
  std::vector<double> z(mu.size());
  for (std::size_t i = 0; i < z.size(); ++i) {
    const double e = generator_.standard_normal();
    z[i] = e * std::exp(0.5 * logvar[i]) + mu[i];
  }
  return z;
}

Result<std::vector<double>> ZSpaceVae::mean_latent(std::span<const double> mu) const {
  if (auto ok = check_length(mu.size(), latent_dim_); !ok) return fail(ok.error());
  return std::vector<double>(mu.begin(), mu.end());
}

ZSpaceVaeStats ZSpaceVae::compute_stats(std::span<const double> input, std::span<const double> reconstruction,
                                        std::span<const double> mu, std::span<const double> logvar) {
  const Losses l = losses(input, reconstruction, mu, logvar);
  return {l.recon, l.kl, -(l.recon + l.kl), std::vector<double>(input.begin(), input.end())};
}

Result<ZSpaceVaeState> ZSpaceVae::forward(std::span<const double> input) {
  if (auto ok = check_length(input.size(), input_dim_); !ok) return fail(ok.error());
  ZSpaceVaeState s;
  encode_into(input, s.mu, s.logvar);
  s.latent = *sample_latent(s.mu, s.logvar);
  decode_into(s.latent, s.reconstruction);
  s.stats = compute_stats(input, s.reconstruction, s.mu, s.logvar);
  return s;
}

Result<ZSpaceVaeState> ZSpaceVae::forward_mean(std::span<const double> input) const {
  if (auto ok = check_input(input); !ok) return fail(ok.error());
  ZSpaceVaeState s;
  encode_into(input, s.mu, s.logvar);
  s.latent = s.mu;
  decode_into(s.latent, s.reconstruction);
  s.stats = compute_stats(input, s.reconstruction, s.mu, s.logvar);
  return s;
}

// The deterministic training pass: z = mu, the reconstruction gradient
// (r - x) * 2 / D, and the KL term's gradients when kl_weight > 0 (with weight
// 0 the log-variance head gets none: the reconstruction never reaches it).
static Losses backprop_pass(const ZSpaceVaeGradients& p, std::uint64_t input_dim, std::uint64_t latent_dim,
                            std::span<const double> x, double kl_weight, double w, ZSpaceVaeGradients& acc,
                            PassScratch& s) {
  const std::size_t d = static_cast<std::size_t>(input_dim);
  const std::size_t l = static_cast<std::size_t>(latent_dim);
  s.mu.resize(l);
  s.logvar.resize(l);
  matvec_into(p.encoder_mu.data(), l, x, s.mu.data());
  matvec_into(p.encoder_logvar.data(), l, x, s.logvar.data());
  for (std::size_t i = 0; i < l; ++i) {
    s.mu[i] += p.bias_mu[i];
    s.logvar[i] += p.bias_logvar[i];
  }
  s.recon.resize(d);
  matvec_into(p.decoder.data(), d, s.mu, s.recon.data());
  for (std::size_t j = 0; j < d; ++j) s.recon[j] += p.bias_decoder[j];
  const Losses loss = losses(x, s.recon, s.mu, s.logvar);

  const double scale = 2.0 / static_cast<double>(input_dim);
  s.g_r.resize(d);
  for (std::size_t j = 0; j < d; ++j) s.g_r[j] = (s.recon[j] - x[j]) * scale;
  outer_accumulate(s.g_r, s.mu, w, acc.decoder.data());
  vector_accumulate(s.g_r, w, acc.bias_decoder);

  // g_z = decoder^T g_r: column i of the decoder against g_r.
  s.g_z.resize(l);
  for (std::size_t i = 0; i < l; ++i) {
    const double* col = p.decoder.data() + i * d;
    double sum = 0.0;
    for (std::size_t j = 0; j < d; ++j) sum += col[j] * s.g_r[j];
    s.g_z[i] = sum;
  }
  s.g_mu.resize(l);
  if (kl_weight > 0.0) {
    s.g_logvar.resize(l);
    for (std::size_t i = 0; i < l; ++i) {
      s.g_mu[i] = s.g_z[i] + kl_weight * s.mu[i];
      s.g_logvar[i] = 0.5 * kl_weight * (std::exp(s.logvar[i]) - 1.0);
    }
  } else {
    s.g_mu = s.g_z;
  }
  outer_accumulate(s.g_mu, x, w, acc.encoder_mu.data());
  vector_accumulate(s.g_mu, w, acc.bias_mu);
  if (kl_weight > 0.0) {
    outer_accumulate(s.g_logvar, x, w, acc.encoder_logvar.data());
    vector_accumulate(s.g_logvar, w, acc.bias_logvar);
  }
  return loss;
}

Result<ZSpaceVaeState> ZSpaceVae::train_step(std::span<const double> input, double learning_rate, double kl_weight) {
  if (auto ok = check_input(input); !ok) return fail(ok.error());
  if (auto ok = check_rate(learning_rate); !ok) return fail(ok.error());
  if (auto ok = check_kl_weight(kl_weight); !ok) return fail(ok.error());
  ZSpaceVaeGradients grads = ZSpaceVaeGradients::zeros(input_dim_, latent_dim_);
  PassScratch s;
  const Losses l = backprop_pass(params_, input_dim_, latent_dim_, input, kl_weight, 1.0, grads, s);
  ZSpaceVaeState state;
  state.latent = s.mu;
  state.reconstruction = std::move(s.recon);
  state.mu = std::move(s.mu);
  state.logvar = std::move(s.logvar);
  state.stats = {l.recon, l.kl, -(l.recon + l.kl), std::vector<double>(input.begin(), input.end())};
  grads.clip_to_norm(opt_.settings.grad_clip);
  apply_optimizer_step(grads, learning_rate);
  return state;
}

Result<ZSpaceVaeBatchStats> ZSpaceVae::train_batch(std::span<const std::vector<double>> batch, double learning_rate,
                                                   double kl_weight) {
  if (batch.empty()) return fail(TensorError::empty_input("zspace_vae_train_batch"));
  for (const auto& x : batch) {
    if (auto ok = check_input(x); !ok) return fail(ok.error());
  }
  if (auto ok = check_rate(learning_rate); !ok) return fail(ok.error());
  if (auto ok = check_kl_weight(kl_weight); !ok) return fail(ok.error());
  const double w = 1.0 / static_cast<double>(batch.size());
  ZSpaceVaeGradients acc = ZSpaceVaeGradients::zeros(input_dim_, latent_dim_);
  PassScratch s;
  double recon = 0.0, kl = 0.0, elbo = 0.0;
  for (const auto& x : batch) {
    const Losses l = backprop_pass(params_, input_dim_, latent_dim_, x, kl_weight, w, acc, s);
    recon += l.recon;
    kl += l.kl;
    elbo += -(l.recon + l.kl);
  }
  ZSpaceVaeBatchStats out;
  out.batch_size = batch.size();
  out.recon_loss = w * recon;
  out.kl_loss = w * kl;
  out.evidence_lower_bound = w * elbo;
  out.weighted_loss = out.recon_loss + kl_weight * out.kl_loss;
  out.kl_weight = kl_weight;
  out.learning_rate = learning_rate;
  out.gradient_l2 = acc.l2_norm();
  out.clipped_gradient_l2 = acc.clip_to_norm(opt_.settings.grad_clip);
  out.update_l2 = apply_optimizer_step(acc, learning_rate);
  out.optimizer_step = opt_.step;
  out.optimizer = opt_.kind;
  return out;
}

Result<ZSpaceVaeBatchStats> ZSpaceVae::evaluate_batch(std::span<const std::vector<double>> batch,
                                                      double kl_weight) const {
  if (batch.empty()) return fail(TensorError::empty_input("zspace_vae_evaluate_batch"));
  for (const auto& x : batch) {
    if (auto ok = check_input(x); !ok) return fail(ok.error());
  }
  if (auto ok = check_kl_weight(kl_weight); !ok) return fail(ok.error());
  const double w = 1.0 / static_cast<double>(batch.size());
  std::vector<double> mu, logvar, recon;
  double rs = 0.0, ks = 0.0, es = 0.0;
  for (const auto& x : batch) {
    encode_into(x, mu, logvar);
    decode_into(mu, recon);
    const Losses l = losses(x, recon, mu, logvar);
    rs += l.recon;
    ks += l.kl;
    es += -(l.recon + l.kl);
  }
  ZSpaceVaeBatchStats out;
  out.batch_size = batch.size();
  out.recon_loss = w * rs;
  out.kl_loss = w * ks;
  out.evidence_lower_bound = w * es;
  out.weighted_loss = out.recon_loss + kl_weight * out.kl_loss;
  out.kl_weight = kl_weight;
  out.optimizer_step = opt_.step;
  out.optimizer = opt_.kind;
  return out;
}

Status ZSpaceVae::refine_decoder(const ZSpaceVaeState& state, double learning_rate) {
  if (auto ok = check_length(state.latent.size(), latent_dim_); !ok) return ok;
  if (auto ok = check_length(state.reconstruction.size(), input_dim_); !ok) return ok;
  if (auto ok = check_length(state.stats.target.size(), input_dim_); !ok) return ok;
  double rate = learning_rate;
  if (rate < 1e-6) rate = 1e-6;
  if (rate > 0.1) rate = 0.1;
  const std::size_t d = static_cast<std::size_t>(input_dim_);
  std::vector<double> diff(d);
  for (std::size_t j = 0; j < d; ++j) diff[j] = state.reconstruction[j] - state.stats.target[j];
  for (std::size_t i = 0; i < state.latent.size(); ++i) {
    double* col = params_.decoder.data() + i * d;
    for (std::size_t j = 0; j < d; ++j) col[j] -= (diff[j] * state.latent[i]) * rate;
  }
  for (std::size_t j = 0; j < d; ++j) params_.bias_decoder[j] -= diff[j] * rate;
  return {};
}

Result<ZSpaceVaeEncoding> ZSpaceVae::encode_with_mellin(std::span<const double> input,
                                                        const MellinBasis& basis) const {
  if (auto ok = check_length(input.size(), input_dim_); !ok) return fail(ok.error());
  const std::vector<double> projected = basis.project(input);
  ZSpaceVaeEncoding e;
  encode_into(projected, e.mu, e.logvar);
  return e;
}

Result<std::vector<double>> ZSpaceVae::decode_with_mellin(std::span<const double> latent,
                                                          const MellinBasis& basis) const {
  auto out = decode(latent);
  if (!out) return out;
  return basis.project(*out);
}

Status ZSpaceVae::configure_optimizer(std::string_view name, const ZSpaceVaeOptimizerSettings& settings) {
  auto kind = parse_vae_optimizer_kind(name);
  if (!kind) return fail(kind.error());
  if (auto ok = check_optimizer_settings(settings); !ok) return ok;
  opt_.kind = *kind;
  opt_.settings = settings;
  reset_optimizer();
  return {};
}

void ZSpaceVae::reset_optimizer() {
  opt_.step = 0;
  for (auto* set : {&opt_.first_moments, &opt_.second_moments}) {
    for (std::vector<double>* t : set->tensors()) std::fill(t->begin(), t->end(), 0.0);
  }
}

double ZSpaceVae::apply_optimizer_step(const ZSpaceVaeGradients& gradients, double lr) {
  if (opt_.step != std::numeric_limits<std::uint64_t>::max()) ++opt_.step;
  const ZSpaceVaeOptimizerSettings& s = opt_.settings;
  const auto params = params_.tensors();
  const auto grads = gradients.tensors();
  const auto first = opt_.first_moments.tensors();
  const auto second = opt_.second_moments.tensors();
  double sum = 0.0;
  const double t = static_cast<double>(opt_.step);
  const double c1 = 1.0 - std::pow(s.beta1, t);
  const double c2 = 1.0 - std::pow(s.beta2, t);
  for (std::size_t k = 0; k < params.size(); ++k) {
    std::vector<double>& p = *params[k];
    const std::vector<double>& g = *grads[k];
    std::size_t n = std::min(p.size(), g.size());
    switch (opt_.kind) {
      case ZSpaceVaeOptimizerKind::Sgd:
        for (std::size_t i = 0; i < n; ++i) {
          const double u = g[i] * lr;
          p[i] = p[i] - u;
          sum += u * u;
        }
        break;
      case ZSpaceVaeOptimizerKind::Adam: {
        std::vector<double>& m = *first[k];
        std::vector<double>& v = *second[k];
        n = std::min({n, m.size(), v.size()});
        for (std::size_t i = 0; i < n; ++i) {
          m[i] = (1.0 - s.beta1) * g[i] + m[i] * s.beta1;
          v[i] = (1.0 - s.beta2) * g[i] * g[i] + v[i] * s.beta2;
          const double u = ((m[i] / c1) * lr) / (std::sqrt(v[i] / c2) + s.epsilon);
          p[i] = p[i] - u;
          sum += u * u;
        }
        break;
      }
      case ZSpaceVaeOptimizerKind::RmsProp: {
        std::vector<double>& v = *second[k];
        n = std::min(n, v.size());
        const double rho = s.rms_decay;
        for (std::size_t i = 0; i < n; ++i) {
          v[i] = (1.0 - rho) * g[i] * g[i] + v[i] * rho;
          const double u = (g[i] * lr) / (std::sqrt(v[i]) + s.epsilon);
          p[i] = p[i] - u;
          sum += u * u;
        }
        break;
      }
    }
  }
  return std::sqrt(sum);
}

ZSpaceVaeCheckpoint ZSpaceVae::to_checkpoint() const {
  ZSpaceVaeCheckpoint c;
  c.version = 1;
  c.input_dim = input_dim_;
  c.latent_dim = latent_dim_;
  c.encoder_mu = params_.encoder_mu;
  c.encoder_logvar = params_.encoder_logvar;
  c.decoder = params_.decoder;
  c.bias_mu = params_.bias_mu;
  c.bias_logvar = params_.bias_logvar;
  c.bias_decoder = params_.bias_decoder;
  c.seed = seed_;
  return c;
}

Result<ZSpaceVae> ZSpaceVae::from_checkpoint(ZSpaceVaeCheckpoint r) {
  if (r.version != 1) {
    return fail(TensorError::serialization_error("unsupported ZSpaceVae checkpoint version " +
                                                 std::to_string(r.version)));
  }
  if (r.input_dim == 0 || r.latent_dim == 0) return fail(TensorError::invalid_value("zspace_vae_checkpoint_dims"));
  std::uint64_t weights = 0;
  if (__builtin_mul_overflow(r.input_dim, r.latent_dim, &weights)) {
    return fail(TensorError::invalid_value("zspace_vae_checkpoint_overflow"));
  }
  const std::pair<const std::vector<double>*, std::uint64_t> counts[] = {
      {&r.encoder_mu, weights}, {&r.encoder_logvar, weights}, {&r.decoder, weights},
      {&r.bias_mu, r.latent_dim}, {&r.bias_logvar, r.latent_dim}, {&r.bias_decoder, r.input_dim},
  };
  for (const auto& [seq, expected] : counts) {
    if (seq->size() != expected) return fail(TensorError::data_length(expected, seq->size()));
  }
  // The sequences hold every weight, so the sizes are allocatable; the moments
  // still need room.
  if (auto ok = check_dims(r.input_dim, r.latent_dim); !ok) return fail(ok.error());
  try {
    ZSpaceVae v(r.input_dim, r.latent_dim, r.seed);
    v.params_.encoder_mu = std::move(r.encoder_mu);
    v.params_.encoder_logvar = std::move(r.encoder_logvar);
    v.params_.decoder = std::move(r.decoder);
    v.params_.bias_mu = std::move(r.bias_mu);
    v.params_.bias_logvar = std::move(r.bias_logvar);
    v.params_.bias_decoder = std::move(r.bias_decoder);
    return v;
  } catch (const std::bad_alloc&) {
    return fail(TensorError::invalid_value("zspace_vae_dims"));
  }
}

}  // namespace qn::nn::vae
