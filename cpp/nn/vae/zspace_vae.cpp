/*
 * Runs, trains, refines and restores a linear variational auto-encoder. A plain pass goes from
 * encode_into to a latent (the mean or a sampled one), then decode_into and the losses. Training
 * goes through run_batch instead, which fills scratch_ with the passes and the accumulated
 * gradients; these are then clipped and given to apply_optimizer_step, which alone advances the
 * step count. Arguments are checked before scratch_, parameters or optimiser state are touched, so
 * a refused call leaves the model as it was.
 */
#include "nn/vae/zspace_vae.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "nn/vae/checkpoint.h"
#include "nn/vae/vae_kernels.h"
#include "tensor/kernels/cpu_pool.h"
#include "util/checked_size.h"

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

// The finite test has to come first: NaN <= 0 is false, so a NaN rate would pass the sign test.
// Zero is refused along with negative rates.
Status check_rate(double learning_rate) {
  if (!std::isfinite(learning_rate)) {
    return fail(TensorError::non_finite_value("zspace_vae_learning_rate", static_cast<float>(learning_rate)));
  }
  if (learning_rate <= 0.0) return fail(TensorError::non_positive_learning_rate(static_cast<float>(learning_rate)));
  return {};
}

// Zero is accepted, unlike for the rate: it turns the KL part of the gradients off in run_batch.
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

// The reconstruction loss is a mean over the input elements, while the KL term is a sum over the
// latent components, so their balance shifts with the sizes. For x = (1, 0), r = (0, 0), mu = (1),
// logvar = (0) the results are 1 / 2 = 0.5 and -0.5 * (1 + 0 - 1 - 1) = 0.5. r must be as long as
// x and logvar as long as mu, since only x and mu set the loop bounds.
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

// The batch averages (w = 1 / batch size times each sum) and the weighted loss.
ZSpaceVaeBatchStats averaged_stats(std::size_t batch_size, double recon, double kl, double elbo, double kl_weight) {
  // Two inputs with sums recon 3, kl 1, elbo -4 and kl_weight 0.1 give 1.5, 0.5, -2 and a weighted
  // loss of 1.55. The evidence lower bound ignores kl_weight. The rate, norm and optimiser fields
  // keep their defaults until the caller fills them.
  const double w = 1.0 / static_cast<double>(batch_size);
  ZSpaceVaeBatchStats out;
  out.batch_size = batch_size;
  out.recon_loss = w * recon;
  out.kl_loss = w * kl;
  out.evidence_lower_bound = w * elbo;
  out.weighted_loss = out.recon_loss + kl_weight * out.kl_loss;
  out.kl_weight = kl_weight;
  return out;
}

}  // namespace

using BatchPass = detail::TrainScratch;

namespace {

constexpr std::size_t kParallelWork = 1 << 15;

// `g` as a zero set for the sizes, keeping its storage when it has them.
ZSpaceVaeGradients& zeroed(ZSpaceVaeGradients& g, std::uint64_t d, std::uint64_t l) {
  // These three sizes stand for all six, because the tensors of a set are created together by
  // zeros. The scratch set of a new or copied model is empty, so its first training call allocates
  // here and later ones only clear.
  if (g.bias_decoder.size() != d || g.bias_mu.size() != l || g.decoder.size() != d * l) {
    g = ZSpaceVaeGradients::zeros(d, l);
    return g;
  }
  for (std::vector<double>* t : g.tensors()) std::fill(t->begin(), t->end(), 0.0);
  return g;
}

// Borrows the tensors' storage without copying, so the result holds only while `p` is neither
// resized nor replaced. run_batch finishes with it before the optimiser changes the parameters.
detail::PassWeights pass_weights(const ZSpaceVaeGradients& p, std::uint64_t d, std::uint64_t l) {
  return {p.encoder_mu.data(), p.encoder_logvar.data(), p.decoder.data(), p.bias_mu.data(), p.bias_logvar.data(),
          p.bias_decoder.data(), static_cast<std::size_t>(d), static_cast<std::size_t>(l)};
}

// The deterministic pass of every input (latent = mu) with the unchanged
// parameters, then the gradients weighted by w and accumulated over the inputs
// in batch order: every element becomes gradient * w + accumulated. With
// kl_weight 0 the log-variance head gets no gradient (z = mu, so the
// reconstruction never reaches it). Inputs run in parallel, and so do the
// gradient columns, each summed over the inputs in order: results do not
// depend on the thread count.
void run_batch(const ZSpaceVaeGradients& p, std::uint64_t input_dim, std::uint64_t latent_dim,
               std::span<const double* const> inputs, double kl_weight, double w, ZSpaceVaeGradients& acc,
               BatchPass& bp) {
  const detail::PassWeights pw = pass_weights(p, input_dim, latent_dim);
  const std::size_t b = inputs.size(), d = pw.d, l = pw.l;
  const bool kl = kl_weight > 0.0;
  // The buffers must reach their final sizes before outs takes pointers into them, since a later
  // resize could move the storage. Sample s owns one slice of each buffer: with d = 3 and l = 2,
  // sample 1 has its mean at index 2 and its reconstruction at index 3.
  bp.mu.resize(b * l);
  bp.logvar.resize(b * l);
  bp.recon.resize(b * d);
  bp.g_r.resize(b * d);
  bp.g_mu.resize(b * l);
  // Without a KL term this buffer is empty, the samples get a null pointer for it, and both places
  // below that would read it are skipped.
  bp.g_logvar.resize(kl ? b * l : 0);
  bp.recon_loss.resize(b);
  bp.kl_loss.resize(b);
  std::vector<detail::PassOut> outs(b);
  for (std::size_t s = 0; s < b; ++s) {
    outs[s] = {bp.mu.data() + s * l,  bp.logvar.data() + s * l, bp.recon.data() + s * d,
               bp.g_r.data() + s * d, bp.g_mu.data() + s * l,   kl ? bp.g_logvar.data() + s * l : nullptr,
               0.0,                   0.0};
  }
  // Chunks of whole groups of four samples.
  const std::size_t groups = (b + 3) / 4;
  tensor::for_each_chunk(groups, 16 * d * l + 1, kParallelWork, [&](std::size_t g0, std::size_t g1) {
    // Ten samples make three groups; the last one covers samples 8 and 9, because g1 * 4 = 12 is
    // cut to b. Chunks write to disjoint samples, so they need no locking.
    const std::size_t s0 = g0 * 4, s1 = std::min(b, g1 * 4);
    detail::sample_pass(pw, inputs.data() + s0, s1 - s0, kl_weight, outs.data() + s0);
  });
  // outs is local, so the losses are copied to the scratch buffers, where train_step and
  // train_batch read them.
  for (std::size_t s = 0; s < b; ++s) {
    bp.recon_loss[s] = outs[s].recon_loss;
    bp.kl_loss[s] = outs[s].kl_loss;
  }
  // Decoder column i: g_r times latent i; encoder columns j: g_mu (and
  // g_logvar) times input j.
  tensor::for_each_chunk(l, b * d + 1, kParallelWork, [&](std::size_t i0, std::size_t i1) {
    // Component i of sample s lies at mu[s * l + i], hence the start at i and the stride l. A
    // decoder column belongs to one chunk only, so no two threads add to the same element.
    for (std::size_t i = i0; i < i1; ++i) {
      detail::accumulate_column(bp.g_r.data(), d, bp.mu.data() + i, l, b, w, acc.decoder.data() + i * d);
    }
  });
  std::vector<double>& x_cols = bp.x_cols;  // the inputs sample-major: column j reads x[s * d + j]
  x_cols.resize(b * d);
  // The inputs are separate allocations, but a column is read with one base pointer and a fixed
  // stride, which needs them in one contiguous block.
  for (std::size_t s = 0; s < b; ++s) std::copy(inputs[s], inputs[s] + d, x_cols.data() + s * d);
  tensor::for_each_chunk(d, b * l * (kl ? 2 : 1) + 1, kParallelWork, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j) {
      detail::accumulate_column(bp.g_mu.data(), l, x_cols.data() + j, d, b, w, acc.encoder_mu.data() + j * l);
      if (kl) {
        detail::accumulate_column(bp.g_logvar.data(), l, x_cols.data() + j, d, b, w,
                                  acc.encoder_logvar.data() + j * l);
      }
    }
  });
  // A bias has no input or latent factor to multiply by, so a null factor with stride 0 is passed
  // and the weight w stays the same.
  detail::accumulate_column(bp.g_r.data(), d, nullptr, 0, b, w, acc.bias_decoder.data());
  detail::accumulate_column(bp.g_mu.data(), l, nullptr, 0, b, w, acc.bias_mu.data());
  // When skipped, the log-variance gradients stay at the zeros that zeroed put there.
  if (kl) detail::accumulate_column(bp.g_logvar.data(), l, nullptr, 0, b, w, acc.bias_logvar.data());
}

}  // namespace

// Counts the doubles a model needs with overflow-checked arithmetic, then compares the count with
// what can be addressed and held. For D = 4 and L = 2 a set has 3 * 8 + 2 + 2 + 4 = 32 values and
// the three sets 96. The constructor multiplies the sizes unchecked, so this has to run before it.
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
  // Dividing the limit by the element size avoids the overflow that turning total into bytes could
  // cause.
  if (total > std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double)) return refuse();
  // Storage beyond the machine's memory cannot be held.
  const std::uint64_t physical = util::physical_memory_bytes();
  // A reported memory size of 0 skips this limit; allocation failure is then left to the callers'
  // catch blocks.
  if (physical != 0 && total > physical / sizeof(double)) return refuse();
  return {};
}

// Leaves the parameters at zero for create or from_checkpoint to fill. Moments are allocated
// whatever the optimiser kind, so configure_optimizer can switch to Adam or RMSprop later without
// allocating them.
ZSpaceVae::ZSpaceVae(std::uint64_t input_dim, std::uint64_t latent_dim, std::uint64_t seed)
    : input_dim_(input_dim),
      latent_dim_(latent_dim),
      seed_(seed),
      generator_(util::ChaCha12Rng::from_u64(seed)),
      params_(ZSpaceVaeGradients::zeros(input_dim, latent_dim)) {
  opt_.first_moments = ZSpaceVaeGradients::zeros(input_dim, latent_dim);
  opt_.second_moments = ZSpaceVaeGradients::zeros(input_dim, latent_dim);
}

// The starting weights are fixed and draw nothing from the generator, so the seed influences only
// sampled latents. The size check cannot promise that memory is free at this moment, so allocation
// failures are caught and reported with the same label.
Result<ZSpaceVae> ZSpaceVae::create(std::uint64_t input_dim, std::uint64_t latent_dim, std::uint64_t seed) {
  if (auto ok = check_dims(input_dim, latent_dim); !ok) return fail(ok.error());
  try {
    ZSpaceVae v(input_dim, latent_dim, seed);
    const std::uint64_t diag = input_dim < latent_dim ? input_dim : latent_dim;
    for (std::uint64_t i = 0; i < diag; ++i) {
      // Both matrices are stored by column, with columns of latent_dim in the encoder and
      // input_dim in the decoder. For D = 3 and L = 2 the ones land at encoder indices 0 and 3 and
      // decoder indices 0 and 4, so a mean pass turns (a, b, c) into (a, b, 0).
      v.params_.encoder_mu[i * latent_dim + i] = 1.0;
      v.params_.decoder[i * input_dim + i] = 1.0;
    }
    // With zero log-variance weights, each latent starts with a standard deviation of exp(-1.5),
    // about 0.22, whatever the input.
    for (double& b : v.params_.bias_logvar) b = -3.0;
    return v;
  } catch (const std::bad_alloc&) {
    return fail(TensorError::invalid_value("zspace_vae_dims"));
  } catch (const std::length_error&) {
    return fail(TensorError::invalid_value("zspace_vae_dims"));
  }
}

// Applies both heads to the same input. Lengths are not checked here: x.size() is used as the
// column count and has to match the stored matrices. The outputs are resized, so a caller may pass
// the same vectors again for the next input.
void ZSpaceVae::encode_into(std::span<const double> x, std::vector<double>& mu, std::vector<double>& logvar) const {
  const std::size_t l = static_cast<std::size_t>(latent_dim_);
  mu.resize(l);
  logvar.resize(l);
  detail::matvec_bias_into(params_.encoder_mu.data(), l, x.data(), x.size(), params_.bias_mu.data(), mu.data());
  detail::matvec_bias_into(params_.encoder_logvar.data(), l, x.data(), x.size(), params_.bias_logvar.data(),
                           logvar.data());
}

void ZSpaceVae::decode_into(std::span<const double> z, std::vector<double>& out) const {
  const std::size_t d = static_cast<std::size_t>(input_dim_);
  out.resize(d);
  detail::matvec_bias_into(params_.decoder.data(), d, z.data(), z.size(), params_.bias_decoder.data(), out.data());
}

// Tests the length before the values, so a wrong-sized input is reported as such even when it also
// holds a NaN.
Status ZSpaceVae::check_input(std::span<const double> input) const {
  if (auto ok = check_length(input.size(), input_dim_); !ok) return ok;
  for (const double v : input) {
    if (!std::isfinite(v)) return fail(TensorError::non_finite_value("zspace_vae_input", static_cast<float>(v)));
  }
  return {};
}

// Checks the length only; a non-finite input is not refused and flows into the result.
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

// Draws z = mu + e * exp(logvar / 2): with mu 2, logvar 0 and a draw of 0.5 the component is 2.5.
// Both lengths are checked before the first draw, so a refused call does not advance the generator
// and later samples stay reproducible.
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

// The noise-free counterpart of sample_latent: it checks the length and copies the mean, leaving
// the generator where it was.
Result<std::vector<double>> ZSpaceVae::mean_latent(std::span<const double> mu) const {
  if (auto ok = check_length(mu.size(), latent_dim_); !ok) return fail(ok.error());
  return std::vector<double>(mu.begin(), mu.end());
}

// Copies the input into the result as the target, which refine_decoder later compares with the
// reconstruction. The evidence lower bound is the negated plain sum of both losses, without any KL
// weight.
ZSpaceVaeStats ZSpaceVae::compute_stats(std::span<const double> input, std::span<const double> reconstruction,
                                        std::span<const double> mu, std::span<const double> logvar) {
  const Losses l = losses(input, reconstruction, mu, logvar);
  return {l.recon, l.kl, -(l.recon + l.kl), std::vector<double>(input.begin(), input.end())};
}

// Advances the generator by one draw per latent component, so repeating the call on the same input
// gives another latent and reconstruction.
Result<ZSpaceVaeState> ZSpaceVae::forward(std::span<const double> input) {
  if (auto ok = check_length(input.size(), input_dim_); !ok) return fail(ok.error());
  ZSpaceVaeState s;
  encode_into(input, s.mu, s.logvar);
  // The result is dereferenced without a test because encode_into has just given both vectors
  // latent_dim_ elements, and a wrong length is the only error sample_latent returns.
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

// Runs a batch of one with weight 1, so gradients are not averaged. The returned state describes
// the parameters before the update, and kl_weight affects the gradients but not the reported
// losses.
Result<ZSpaceVaeState> ZSpaceVae::train_step(std::span<const double> input, double learning_rate, double kl_weight) {
  if (auto ok = check_input(input); !ok) return fail(ok.error());
  if (auto ok = check_rate(learning_rate); !ok) return fail(ok.error());
  if (auto ok = check_kl_weight(kl_weight); !ok) return fail(ok.error());
  BatchPass& bp = scratch_;
  ZSpaceVaeGradients& grads = zeroed(bp.acc, input_dim_, latent_dim_);
  const double* inputs[] = {input.data()};
  run_batch(params_, input_dim_, latent_dim_, inputs, kl_weight, 1.0, grads, bp);
  ZSpaceVaeState state;
  // The vectors are copied, not moved, out of the scratch buffers: those keep their storage for
  // the next call, which overwrites them. Training uses the mean as latent, so mu is stored twice.
  state.latent = bp.mu;
  state.reconstruction = bp.recon;
  state.mu = bp.mu;
  state.logvar = bp.logvar;
  state.stats = {bp.recon_loss[0], bp.kl_loss[0], -(bp.recon_loss[0] + bp.kl_loss[0]),
                 std::vector<double>(input.begin(), input.end())};
  grads.clip_to_norm(opt_.settings.grad_clip);
  apply_optimizer_step(grads, learning_rate);
  return state;
}

// Checks the whole batch before the first pass, so one bad input at the end prevents the update
// altogether. The gradients are averaged through w inside run_batch, which leads to a single
// optimiser step however many inputs there are.
Result<ZSpaceVaeBatchStats> ZSpaceVae::train_batch(std::span<const std::vector<double>> batch, double learning_rate,
                                                   double kl_weight) {
  if (batch.empty()) return fail(TensorError::empty_input("zspace_vae_train_batch"));
  for (const auto& x : batch) {
    if (auto ok = check_input(x); !ok) return fail(ok.error());
  }
  if (auto ok = check_rate(learning_rate); !ok) return fail(ok.error());
  if (auto ok = check_kl_weight(kl_weight); !ok) return fail(ok.error());
  const double w = 1.0 / static_cast<double>(batch.size());
  BatchPass& bp = scratch_;
  ZSpaceVaeGradients& acc = zeroed(bp.acc, input_dim_, latent_dim_);
  std::vector<const double*> inputs;
  inputs.reserve(batch.size());
  // Holds pointers into the caller's vectors, which have to stay unchanged until run_batch
  // returns.
  for (const auto& x : batch) inputs.push_back(x.data());
  run_batch(params_, input_dim_, latent_dim_, inputs, kl_weight, w, acc, bp);
  double recon = 0.0, kl = 0.0, elbo = 0.0;
  for (std::size_t s = 0; s < batch.size(); ++s) {
    recon += bp.recon_loss[s];
    kl += bp.kl_loss[s];
    elbo += -(bp.recon_loss[s] + bp.kl_loss[s]);
  }
  ZSpaceVaeBatchStats out = averaged_stats(batch.size(), recon, kl, elbo, kl_weight);
  out.learning_rate = learning_rate;
  // Has to be measured before the next line, because clip_to_norm scales acc in place. The two
  // figures differ only when clipping took effect.
  out.gradient_l2 = acc.l2_norm();
  out.clipped_gradient_l2 = acc.clip_to_norm(opt_.settings.grad_clip);
  out.update_l2 = apply_optimizer_step(acc, learning_rate);
  // Read after the update, so it includes the step just taken.
  out.optimizer_step = opt_.step;
  out.optimizer = opt_.kind;
  return out;
}

// Uses local buffers instead of scratch_, since a const call may not write to the model; the loop
// reuses them from input to input. The learning rate and the gradient and update norms stay 0 in
// the result, while step and kind report the current optimiser.
Result<ZSpaceVaeBatchStats> ZSpaceVae::evaluate_batch(std::span<const std::vector<double>> batch,
                                                      double kl_weight) const {
  if (batch.empty()) return fail(TensorError::empty_input("zspace_vae_evaluate_batch"));
  for (const auto& x : batch) {
    if (auto ok = check_input(x); !ok) return fail(ok.error());
  }
  if (auto ok = check_kl_weight(kl_weight); !ok) return fail(ok.error());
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
  ZSpaceVaeBatchStats out = averaged_stats(batch.size(), rs, ks, es, kl_weight);
  out.optimizer_step = opt_.step;
  out.optimizer = opt_.kind;
  return out;
}

// Takes a plain gradient step on half the squared error, bypassing the optimiser: moments, step
// count and clipping play no part. With reconstruction 1.5, target 1, latent 2 and rate 0.1, the
// weight falls by 0.5 * 2 * 0.1 = 0.1 and the bias by 0.05. The held reconstruction is not
// recomputed, so a second call with the same state applies the same correction again.
Status ZSpaceVae::refine_decoder(const ZSpaceVaeState& state, double learning_rate) {
  if (auto ok = check_length(state.latent.size(), latent_dim_); !ok) return ok;
  if (auto ok = check_length(state.reconstruction.size(), input_dim_); !ok) return ok;
  if (auto ok = check_length(state.stats.target.size(), input_dim_); !ok) return ok;
  // The clamp below orders the rate against its bounds; a NaN rate has no
  // order and would turn every decoder weight into NaN.
  if (std::isnan(learning_rate)) {
    return fail(TensorError::non_finite_value("zspace_vae_learning_rate", static_cast<float>(learning_rate)));
  }
  double rate = learning_rate;
  // Zero and negative rates become 1e-6 and positive infinity becomes 0.1, so unlike in training
  // these are not errors.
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

// Projects the input onto the basis first and encodes the projection; the length check applies to
// the input as given.
Result<ZSpaceVaeEncoding> ZSpaceVae::encode_with_mellin(std::span<const double> input,
                                                        const MellinBasis& basis) const {
  if (auto ok = check_length(input.size(), input_dim_); !ok) return fail(ok.error());
  const std::vector<double> projected = basis.project(input);
  ZSpaceVaeEncoding e;
  encode_into(projected, e.mu, e.logvar);
  return e;
}

// The mirror of encode_with_mellin: the projection follows the decoder. A wrong latent length is
// reported by decode and passed on unchanged.
Result<std::vector<double>> ZSpaceVae::decode_with_mellin(std::span<const double> latent,
                                                          const MellinBasis& basis) const {
  auto out = decode(latent);
  if (!out) return out;
  return basis.project(*out);
}

// Parsing and checking finish before the first assignment, and an unknown name is reported ahead
// of bad settings. The reset is needed because moments gathered under another kind or other decay
// rates would distort the first new updates.
Status ZSpaceVae::configure_optimizer(std::string_view name, const ZSpaceVaeOptimizerSettings& settings) {
  auto kind = parse_vae_optimizer_kind(name);
  if (!kind) return fail(kind.error());
  if (auto ok = check_optimizer_settings(settings); !ok) return ok;
  opt_.kind = *kind;
  opt_.settings = settings;
  reset_optimizer();
  return {};
}

// Step and moments have to be cleared together: Adam's corrections are derived from the step, and
// a high step with zeroed moments would leave the first averages uncorrected. The fill keeps the
// tensors' sizes, on which the update loop relies.
void ZSpaceVae::reset_optimizer() {
  opt_.step = 0;
  for (auto* set : {&opt_.first_moments, &opt_.second_moments}) {
    for (std::vector<double>* t : set->tensors()) std::fill(t->begin(), t->end(), 0.0);
  }
}

// Updates the parameters in place from gradients that are taken as given; clipping and the rate
// check belong to the training methods, so a direct caller must do them itself.
double ZSpaceVae::apply_optimizer_step(const ZSpaceVaeGradients& gradients, double lr) {
  // Counted before use, so the first update has t = 1 and the default betas give c1 = 0.1 and c2 =
  // 0.001; at t = 0 both would be 0. Stopping at the maximum prevents a wrap back to that case.
  if (opt_.step != std::numeric_limits<std::uint64_t>::max()) ++opt_.step;
  const ZSpaceVaeOptimizerSettings& s = opt_.settings;
  // Parameters, gradients and moments are matched by index alone, which works because tensors()
  // lists the members of any set in the same order.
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
    // A gradient tensor shorter than its parameter tensor updates only the leading elements,
    // without an error.
    const std::size_t n = std::min(p.size(), g.size());
    switch (opt_.kind) {
      case ZSpaceVaeOptimizerKind::Sgd: sum += detail::sgd_update(p.data(), g.data(), n, lr); break;
      case ZSpaceVaeOptimizerKind::Adam: {
        std::vector<double>& m = *first[k];
        std::vector<double>& v = *second[k];
        sum += detail::adam_update(p.data(), g.data(), m.data(), v.data(), std::min({n, m.size(), v.size()}), s.beta1,
                                   s.beta2, c1, c2, lr, s.epsilon);
        break;
      }
      // Uses the second moments only and ignores c1 and c2, so the first moments stay as they
      // were.
      case ZSpaceVaeOptimizerKind::RmsProp: {
        std::vector<double>& v = *second[k];
        sum += detail::rmsprop_update(p.data(), g.data(), v.data(), std::min(n, v.size()), s.rms_decay, lr, s.epsilon);
        break;
      }
    }
  }
  // The tensors' contributions are added up before the single root, which makes this the norm of
  // the whole update and not a sum of six norms.
  return std::sqrt(sum);
}

// Saves the parameters, sizes and seed, but neither the optimiser nor the generator's position. A
// restored model therefore begins its noise sequence anew and trains with plain SGD until it is
// configured.
ZSpaceVaeCheckpoint ZSpaceVae::to_checkpoint() const {
  ZSpaceVaeCheckpoint c;
  c.version = 1;
  c.input_dim = input_dim_;
  c.latent_dim = latent_dim_;
  const auto from = params_.tensors();
  const auto to = c.sequences();
  // Relies on sequences() listing its vectors in the order of tensors().
  for (std::size_t k = 0; k < 6; ++k) *to[k] = *from[k];
  c.seed = seed_;
  return c;
}

// The version is tested first, so a record of another version is refused before its sizes are
// interpreted. The overflow test must precede expected_count, which multiplies the same sizes
// unchecked.
Status ZSpaceVaeCheckpoint::check_header() const {
  if (version != 1) {
    return fail(TensorError::serialization_error("unsupported ZSpaceVae checkpoint version " +
                                                 std::to_string(version)));
  }
  if (input_dim == 0 || latent_dim == 0) return fail(TensorError::invalid_value("zspace_vae_checkpoint_dims"));
  std::uint64_t weights = 0;
  if (__builtin_mul_overflow(input_dim, latent_dim, &weights)) {
    return fail(TensorError::invalid_value("zspace_vae_checkpoint_overflow"));
  }
  return {};
}

// Follows the order of the six tensors: three matrices, two latent-sized biases, one input-sized
// bias. For D = 4 and L = 2 the counts are 8, 8, 8, 2, 2 and 4.
std::uint64_t ZSpaceVaeCheckpoint::expected_count(std::size_t k) const {
  if (k < 3) return input_dim * latent_dim;
  return k < 5 ? latent_dim : input_dim;
}

// Takes the record by value so that its vectors can be moved into the model. Stored lengths are
// compared with the header before a model is built, so a header claiming huge sizes without
// matching data is refused without allocating for it.
Result<ZSpaceVae> ZSpaceVae::from_checkpoint(ZSpaceVaeCheckpoint r) {
  if (auto ok = r.check_header(); !ok) return fail(ok.error());
  const auto seqs = r.sequences();
  for (std::size_t k = 0; k < seqs.size(); ++k) {
    const std::uint64_t expected = r.expected_count(k);
    if (seqs[k]->size() != expected) return fail(TensorError::data_length(expected, seqs[k]->size()));
  }
  // The sequences hold every weight, so the sizes are allocatable; the moments
  // still need room.
  if (auto ok = check_dims(r.input_dim, r.latent_dim); !ok) return fail(ok.error());
  try {
    ZSpaceVae v(r.input_dim, r.latent_dim, r.seed);
    const auto from = r.sequences();
    const auto to = v.params_.tensors();
    // Replaces the zero tensors made by the constructor. The lengths were verified above, so the
    // shapes still agree with the moments.
    for (std::size_t k = 0; k < 6; ++k) *to[k] = std::move(*from[k]);
    return v;
  } catch (const std::bad_alloc&) {
    return fail(TensorError::invalid_value("zspace_vae_dims"));
  }
}

}  // namespace qn::nn::vae
