#include "nn/vae/vae_kernels.h"

#include <cmath>
#include <cstring>

#ifndef QN_NO_TARGET_CLONES
#define QN_VAE_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define QN_VAE_CLONES
#endif

#pragma GCC diagnostic ignored "-Wpsabi"  // V4 values stay inside inlined code

namespace qn::nn::vae::detail {


namespace {

// Four doubles; element-wise arithmetic only, so every clone computes the
// same values (the build never contracts into fused multiply-adds).
typedef double V4 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline V4 load4(const double* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store4(double* p, V4 v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline V4 splat4(double x) { return V4{x, x, x, x}; }

// The matrix-vector products of kS samples at once: each block of a weight
// column is loaded once for all of them. Every output keeps the single-sample
// order (columns ascending from 0, then the bias), so a sample's results do
// not depend on the group it falls in.
template <std::size_t kS>
[[gnu::always_inline]] inline void matvec_group_block8(const double* m, std::size_t rows, std::size_t i0,
                                                       const double* const* v, std::size_t cols, const double* bias,
                                                       double* const* out) {
  V4 acc[kS][2];
  for (std::size_t s = 0; s < kS; ++s) acc[s][0] = acc[s][1] = splat4(0.0);
  for (std::size_t c = 0; c < cols; ++c) {
    const double* col = m + c * rows + i0;
    const V4 c0 = load4(col), c1 = load4(col + 4);
    for (std::size_t s = 0; s < kS; ++s) {
      const V4 vc = splat4(v[s][c]);
      acc[s][0] += c0 * vc;
      acc[s][1] += c1 * vc;
    }
  }
  const V4 b0 = load4(bias + i0), b1 = load4(bias + i0 + 4);
  for (std::size_t s = 0; s < kS; ++s) {
    store4(out[s] + i0, acc[s][0] + b0);
    store4(out[s] + i0 + 4, acc[s][1] + b1);
  }
}

template <std::size_t kS>
[[gnu::always_inline]] inline void matvec_group_row(const double* m, std::size_t rows, std::size_t i,
                                                    const double* const* v, std::size_t cols, const double* bias,
                                                    double* const* out) {
  for (std::size_t s = 0; s < kS; ++s) {
    double acc = 0.0;
    for (std::size_t c = 0; c < cols; ++c) acc += m[c * rows + i] * v[s][c];
    out[s][i] = acc + bias[i];
  }
}

template <std::size_t kS>
[[gnu::always_inline]] inline void matvec_group(const double* m, std::size_t rows, const double* const* v,
                                                std::size_t cols, const double* bias, double* const* out) {
  std::size_t i = 0;
  for (; i + 8 <= rows; i += 8) matvec_group_block8<kS>(m, rows, i, v, cols, bias, out);
  for (; i < rows; ++i) matvec_group_row<kS>(m, rows, i, v, cols, bias, out);
}

// Dot products of one weight column with kS vectors, sharing the column's
// loads. Each in eight interleaved partial sums combined by a fixed tree.
template <std::size_t kS>
[[gnu::always_inline]] inline void dot_group(const double* a, const double* const* b, std::size_t n, double* out) {
  V4 acc[kS][2];
  for (std::size_t s = 0; s < kS; ++s) acc[s][0] = acc[s][1] = splat4(0.0);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const V4 a0 = load4(a + i), a1 = load4(a + i + 4);
    for (std::size_t s = 0; s < kS; ++s) {
      acc[s][0] += a0 * load4(b[s] + i);
      acc[s][1] += a1 * load4(b[s] + i + 4);
    }
  }
  for (std::size_t s = 0; s < kS; ++s) {
    double lanes[8];
    store4(lanes, acc[s][0]);
    store4(lanes + 4, acc[s][1]);
    for (std::size_t k = 0, j = i; j < n; ++j, ++k) lanes[k] += a[j] * b[s][j];
    out[s] = ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]));
  }
}

template <std::size_t kS>
[[gnu::always_inline]] inline void pass_group(const PassWeights& w, const double* const* x, double kl_weight,
                                              PassOut* outs) {
  const std::size_t d = w.d, l = w.l;
  double* mu[kS];
  double* logvar[kS];
  double* recon[kS];
  const double* mu_in[kS];
  const double* g_r[kS];
  for (std::size_t s = 0; s < kS; ++s) {
    mu[s] = outs[s].mu;
    logvar[s] = outs[s].logvar;
    recon[s] = outs[s].recon;
    mu_in[s] = outs[s].mu;
    g_r[s] = outs[s].g_r;
  }
  matvec_group<kS>(w.encoder_mu, l, x, d, w.bias_mu, mu);
  matvec_group<kS>(w.encoder_logvar, l, x, d, w.bias_logvar, logvar);
  matvec_group<kS>(w.decoder, d, mu_in, l, w.bias_decoder, recon);
  const double scale = 2.0 / static_cast<double>(d);
  for (std::size_t s = 0; s < kS; ++s) {
    PassOut& out = outs[s];
    double sq = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
      const double e = x[s][j] - out.recon[j];
      sq += e * e;
    }
    out.recon_loss = sq / static_cast<double>(d);
    double kl = 0.0;
    for (std::size_t i = 0; i < l; ++i) {
      kl += -0.5 * (1.0 + out.logvar[i] - out.mu[i] * out.mu[i] - std::exp(out.logvar[i]));
    }
    out.kl_loss = kl;
    for (std::size_t j = 0; j < d; ++j) out.g_r[j] = (out.recon[j] - x[s][j]) * scale;
  }
  // g_z = decoder^T g_r, then the KL term when it has weight.
  for (std::size_t i = 0; i < l; ++i) {
    double gz[kS];
    dot_group<kS>(w.decoder + i * d, g_r, d, gz);
    for (std::size_t s = 0; s < kS; ++s) outs[s].g_mu[i] = gz[s];
  }
  if (kl_weight > 0.0) {
    for (std::size_t s = 0; s < kS; ++s) {
      PassOut& out = outs[s];
      for (std::size_t i = 0; i < l; ++i) {
        out.g_mu[i] = out.g_mu[i] + kl_weight * out.mu[i];
        out.g_logvar[i] = 0.5 * kl_weight * (std::exp(out.logvar[i]) - 1.0);
      }
    }
  }
}

}  // namespace

QN_VAE_CLONES void matvec_bias_into(const double* m, std::size_t rows, const double* v, std::size_t cols,
                                    const double* bias, double* out) {
  matvec_group<1>(m, rows, &v, cols, bias, &out);
}

QN_VAE_CLONES void sample_pass(const PassWeights& w, const double* const* x, std::size_t count, double kl_weight,
                               PassOut* outs) {
  std::size_t s = 0;
  for (; s + 4 <= count; s += 4) pass_group<4>(w, x + s, kl_weight, outs + s);
  for (; s < count; ++s) pass_group<1>(w, x + s, kl_weight, outs + s);
}

namespace {

// col[i0 .. i0 + kBlock) over every sample, held in registers meanwhile.
template <std::size_t kBlock>
[[gnu::always_inline]] inline void accumulate_block(const double* a, std::size_t n, std::size_t i0, const double* coeff,
                                                    std::size_t coeff_stride, std::size_t samples, double w,
                                                    double* col) {
  double acc[kBlock];
  for (std::size_t k = 0; k < kBlock; ++k) acc[k] = col[i0 + k];
  for (std::size_t s = 0; s < samples; ++s) {
    const double* as = a + s * n + i0;
    if (coeff) {
      const double cs = coeff[s * coeff_stride];
      for (std::size_t k = 0; k < kBlock; ++k) acc[k] = (as[k] * cs) * w + acc[k];
    } else {
      for (std::size_t k = 0; k < kBlock; ++k) acc[k] = as[k] * w + acc[k];
    }
  }
  for (std::size_t k = 0; k < kBlock; ++k) col[i0 + k] = acc[k];
}

}  // namespace

QN_VAE_CLONES void accumulate_column(const double* a, std::size_t n, const double* coeff, std::size_t coeff_stride,
                                     std::size_t samples, double w, double* col) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) accumulate_block<32>(a, n, i, coeff, coeff_stride, samples, w, col);
  for (; i + 8 <= n; i += 8) accumulate_block<8>(a, n, i, coeff, coeff_stride, samples, w, col);
  for (; i < n; ++i) accumulate_block<1>(a, n, i, coeff, coeff_stride, samples, w, col);
}

namespace {

// Runs step(i) for every element and adds what it returns into lane i % 8.
template <class Step>
[[gnu::always_inline]] inline double lane_sum(std::size_t n, Step step) {
  double lanes[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) lanes[k] += step(i + k);
  }
  for (std::size_t k = 0; i < n; ++i, ++k) lanes[k] += step(i);
  return ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]));
}

}  // namespace

QN_VAE_CLONES double sum_squares(const double* a, std::size_t n) {
  return lane_sum(n, [&](std::size_t i) { return a[i] * a[i]; });
}

QN_VAE_CLONES double sgd_update(double* p, const double* g, std::size_t n, double lr) {
  return lane_sum(n, [&](std::size_t i) {
    const double u = g[i] * lr;
    p[i] = p[i] - u;
    return u * u;
  });
}

QN_VAE_CLONES double adam_update(double* p, const double* g, double* m, double* v, std::size_t n, double beta1,
                                 double beta2, double c1, double c2, double lr, double epsilon) {
  return lane_sum(n, [&](std::size_t i) {
    m[i] = (1.0 - beta1) * g[i] + m[i] * beta1;
    v[i] = (1.0 - beta2) * g[i] * g[i] + v[i] * beta2;
    const double u = ((m[i] / c1) * lr) / (std::sqrt(v[i] / c2) + epsilon);
    p[i] = p[i] - u;
    return u * u;
  });
}

QN_VAE_CLONES double rmsprop_update(double* p, const double* g, double* v, std::size_t n, double rho, double lr,
                                    double epsilon) {
  return lane_sum(n, [&](std::size_t i) {
    v[i] = (1.0 - rho) * g[i] * g[i] + v[i] * rho;
    const double u = (g[i] * lr) / (std::sqrt(v[i]) + epsilon);
    p[i] = p[i] - u;
    return u * u;
  });
}

}  // namespace qn::nn::vae::detail
