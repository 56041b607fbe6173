// The VAE's dense kernels, once per Highway target (included through
// hwy/foreach_target.h): the grouped matrix-vector products and dot products,
// the column accumulation and the optimiser updates. Every value keeps the
// single-sample order and the eight interleaved partial sums with their fixed
// tree on every target; the lane count only sets how many values advance
// side by side.
#if defined(QN_NN_VAE_KERNELS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_NN_VAE_KERNELS_INL_H_
#undef QN_NN_VAE_KERNELS_INL_H_
#else
#define QN_NN_VAE_KERNELS_INL_H_
#endif

#include <cmath>
#include <cstddef>

#include "hwy/highway.h"
#include "nn/vae/vae_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace qn::nn::vae::detail::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// Eight doubles as one or more vectors of this target, N lanes each; a
// value's arithmetic is element-wise, so every target computes the same bits.
using D8 = hn::CappedTag<double, 8>;
using V8 = hn::Vec<D8>;

namespace {

// The eight partial sums joined by the fixed tree.
HWY_INLINE double tree8(const double* lanes) {
  return ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]));
}

// The matrix-vector products of kS samples at once: each block of a weight
// column is loaded once for all of them. Every output keeps the single-sample
// order (columns ascending from 0, then the bias), so a sample's results do
// not depend on the group it falls in.
template <std::size_t kS, std::size_t kRows = 8>
HWY_INLINE void matvec_group_block(const double* m, std::size_t rows, std::size_t i0, const double* const* v,
                                    std::size_t cols, const double* bias, double* const* out) {
  const D8 d;
  const std::size_t n = hn::Lanes(d), parts = kRows / n;
  V8 acc[kS][kRows];
  for (std::size_t s = 0; s < kS; ++s)
    for (std::size_t k = 0; k < parts; ++k) acc[s][k] = hn::Zero(d);
  for (std::size_t c = 0; c < cols; ++c) {
    const double* col = m + c * rows + i0;
    V8 ck[kRows];
    for (std::size_t k = 0; k < parts; ++k) ck[k] = hn::LoadU(d, col + k * n);
    for (std::size_t s = 0; s < kS; ++s) {
      const V8 vc = hn::Set(d, v[s][c]);
      for (std::size_t k = 0; k < parts; ++k) acc[s][k] = hn::Add(acc[s][k], hn::Mul(ck[k], vc));
    }
  }
  for (std::size_t s = 0; s < kS; ++s)
    for (std::size_t k = 0; k < parts; ++k)
      hn::StoreU(hn::Add(acc[s][k], hn::LoadU(d, bias + i0 + k * n)), d, out[s] + i0 + k * n);
}

template <std::size_t kS>
HWY_INLINE void matvec_group_row(const double* m, std::size_t rows, std::size_t i,
                                                    const double* const* v, std::size_t cols, const double* bias,
                                                    double* const* out) {
  for (std::size_t s = 0; s < kS; ++s) {
    double acc = 0.0;
    for (std::size_t c = 0; c < cols; ++c) acc += m[c * rows + i] * v[s][c];
    out[s][i] = acc + bias[i];
  }
}

template <std::size_t kS>
HWY_INLINE void matvec_group(const double* m, std::size_t rows, const double* const* v,
                                                std::size_t cols, const double* bias, double* const* out) {
  std::size_t i = 0;
  // One sample alone has registers for 16 rows: more chains to hide the
  // latency of the additions.
  if constexpr (kS == 1)
    for (; i + 16 <= rows; i += 16) matvec_group_block<kS, 16>(m, rows, i, v, cols, bias, out);
  for (; i + 8 <= rows; i += 8) matvec_group_block<kS>(m, rows, i, v, cols, bias, out);
  for (; i < rows; ++i) matvec_group_row<kS>(m, rows, i, v, cols, bias, out);
}

// Dot products of one weight column with kS vectors, sharing the column's
// loads. Each in eight interleaved partial sums combined by a fixed tree.
template <std::size_t kS>
HWY_INLINE void dot_group(const double* a, const double* const* b, std::size_t n, double* out) {
  const D8 d;
  const std::size_t lanes = hn::Lanes(d), parts = 8 / lanes;
  V8 acc[kS][8];
  for (std::size_t s = 0; s < kS; ++s)
    for (std::size_t k = 0; k < parts; ++k) acc[s][k] = hn::Zero(d);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    V8 ak[8];
    for (std::size_t k = 0; k < parts; ++k) ak[k] = hn::LoadU(d, a + i + k * lanes);
    for (std::size_t s = 0; s < kS; ++s)
      for (std::size_t k = 0; k < parts; ++k)
        acc[s][k] = hn::Add(acc[s][k], hn::Mul(ak[k], hn::LoadU(d, b[s] + i + k * lanes)));
  }
  for (std::size_t s = 0; s < kS; ++s) {
    HWY_ALIGN double sums[8];
    for (std::size_t k = 0; k < parts; ++k) hn::Store(acc[s][k], d, sums + k * lanes);
    for (std::size_t k = 0, j = i; j < n; ++j, ++k) sums[k] += a[j] * b[s][j];
    out[s] = tree8(sums);
  }
}

// g[j] = (r[j] - x[j]) * scale.
HWY_INLINE void gradient_of_recon(const double* r, const double* x, std::size_t n, double scale, double* g) {
  const D8 d;
  const hn::CappedTag<double, 1> d1;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t j = 0;
  for (; j + lanes <= n; j += lanes)
    hn::StoreU(hn::Mul(hn::Sub(hn::LoadU(d, r + j), hn::LoadU(d, x + j)), hn::Set(d, scale)), d, g + j);
  for (; j < n; ++j)
    hn::StoreU(hn::Mul(hn::Sub(hn::LoadU(d1, r + j), hn::LoadU(d1, x + j)), hn::Set(d1, scale)), d1, g + j);
}

template <std::size_t kS>
HWY_INLINE void pass_group(const PassWeights& w, const double* const* x, double kl_weight,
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
    gradient_of_recon(out.recon, x[s], d, scale, out.g_r);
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

inline void MatvecBiasInto(const double* m, std::size_t rows, const double* v, std::size_t cols,
                                    const double* bias, double* out) {
  matvec_group<1>(m, rows, &v, cols, bias, &out);
}

inline void SamplePass(const PassWeights& w, const double* const* x, std::size_t count, double kl_weight,
                               PassOut* outs) {
  std::size_t s = 0;
  for (; s + 4 <= count; s += 4) pass_group<4>(w, x + s, kl_weight, outs + s);
  for (; s < count; ++s) pass_group<1>(w, x + s, kl_weight, outs + s);
}

namespace {

// col[i0 .. i0 + kVecs * Lanes(d)) over every sample, held in registers
// meanwhile.
template <std::size_t kVecs, class D>
HWY_INLINE void accumulate_block(D d, const double* a, std::size_t n, std::size_t i0, const double* coeff,
                                 std::size_t coeff_stride, std::size_t samples, double w, double* col) {
  const std::size_t lanes = hn::Lanes(d);
  const auto vw = hn::Set(d, w);
  hn::Vec<D> acc[kVecs];
  for (std::size_t k = 0; k < kVecs; ++k) acc[k] = hn::LoadU(d, col + i0 + k * lanes);
  // The branch on coeff stays outside the loop over the samples.
  if (coeff) {
    for (std::size_t s = 0; s < samples; ++s) {
      const double* as = a + s * n + i0;
      const auto cs = hn::Set(d, coeff[s * coeff_stride]);
      for (std::size_t k = 0; k < kVecs; ++k)
        acc[k] = hn::Add(hn::Mul(hn::Mul(hn::LoadU(d, as + k * lanes), cs), vw), acc[k]);
    }
  } else {
    for (std::size_t s = 0; s < samples; ++s) {
      const double* as = a + s * n + i0;
      for (std::size_t k = 0; k < kVecs; ++k) acc[k] = hn::Add(hn::Mul(hn::LoadU(d, as + k * lanes), vw), acc[k]);
    }
  }
  for (std::size_t k = 0; k < kVecs; ++k) hn::StoreU(acc[k], d, col + i0 + k * lanes);
}

// One double at a time, with the same operations as the vectors.
using D1 = hn::CappedTag<double, 1>;

}  // namespace

inline void AccumulateColumn(const double* a, std::size_t n, const double* coeff, std::size_t coeff_stride,
                             std::size_t samples, double w, double* col) {
  const D8 d;
  const D1 d1;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  // 32 columns per sweep over the samples, then a vector's worth, then one.
  constexpr std::size_t kVecs32 = 32 / hn::MaxLanes(D8());
  for (; i + 32 <= n; i += 32) accumulate_block<kVecs32>(d, a, n, i, coeff, coeff_stride, samples, w, col);
  for (; i + lanes <= n; i += lanes) accumulate_block<1>(d, a, n, i, coeff, coeff_stride, samples, w, col);
  for (; i < n; ++i) accumulate_block<1>(d1, a, n, i, coeff, coeff_stride, samples, w, col);
}

namespace {

// Runs step(d, i, x, y) over the elements, a vector of Lanes(d) at a time
// with x and y the vectors of a + i and b + i, and adds the terms it returns for element i into
// partial sum i % 8; the eight then join by the fixed tree. Each group of
// eight loads all its x and y before any step stores, so those loads never wait on
// a store to another array. The tail runs the same step one element at a time.
template <class Step>
HWY_INLINE double lane_sum(const double* a, const double* b, std::size_t n, Step step) {
  const D8 d;
  const D1 d1;
  const std::size_t lanes = hn::Lanes(d), parts = 8 / lanes;
  V8 acc[8];
  for (std::size_t k = 0; k < parts; ++k) acc[k] = hn::Zero(d);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {  // two groups of eight per iteration
    V8 x[16], y[16];
    for (std::size_t k = 0; k < 2 * parts; ++k) x[k] = hn::LoadU(d, a + i + k * lanes);
    for (std::size_t k = 0; k < 2 * parts; ++k) y[k] = hn::LoadU(d, b + i + k * lanes);
    for (std::size_t k = 0; k < 2 * parts; ++k)
      acc[k % parts] = hn::Add(acc[k % parts], step(d, i + k * lanes, x[k], y[k]));
  }
  for (; i + 8 <= n; i += 8) {
    V8 x[8], y[8];
    for (std::size_t k = 0; k < parts; ++k) x[k] = hn::LoadU(d, a + i + k * lanes);
    for (std::size_t k = 0; k < parts; ++k) y[k] = hn::LoadU(d, b + i + k * lanes);
    for (std::size_t k = 0; k < parts; ++k) acc[k] = hn::Add(acc[k], step(d, i + k * lanes, x[k], y[k]));
  }
  HWY_ALIGN double sums[8];
  for (std::size_t k = 0; k < parts; ++k) hn::Store(acc[k], d, sums + k * lanes);
  for (std::size_t k = 0; i < n; ++i, ++k) sums[k] += hn::GetLane(step(d1, i, hn::LoadU(d1, a + i), hn::LoadU(d1, b + i)));
  return tree8(sums);
}

}  // namespace

inline double SumSquares(const double* a, std::size_t n) {
  return lane_sum(a, a, n, [](auto, std::size_t, auto x, auto) HWY_ATTR { return hn::Mul(x, x); });
}

inline double SgdUpdate(double* p, const double* g, std::size_t n, double lr) {
  return lane_sum(g, p, n, [&](auto d, std::size_t i, auto gi, auto pi) HWY_ATTR {
    const auto u = hn::Mul(gi, hn::Set(d, lr));
    hn::StoreU(hn::Sub(pi, u), d, p + i);
    return hn::Mul(u, u);
  });
}

inline double AdamUpdate(double* p, const double* g, double* m, double* v, std::size_t n, double beta1, double beta2,
                         double c1, double c2, double lr, double epsilon) {
  return lane_sum(g, p, n, [&](auto d, std::size_t i, auto gi, auto pi) HWY_ATTR {
    const auto mi = hn::Add(hn::Mul(hn::Set(d, 1.0 - beta1), gi), hn::Mul(hn::LoadU(d, m + i), hn::Set(d, beta1)));
    const auto vi = hn::Add(hn::Mul(hn::Mul(hn::Set(d, 1.0 - beta2), gi), gi),
                            hn::Mul(hn::LoadU(d, v + i), hn::Set(d, beta2)));
    hn::StoreU(mi, d, m + i);
    hn::StoreU(vi, d, v + i);
    const auto u = hn::Div(hn::Mul(hn::Div(mi, hn::Set(d, c1)), hn::Set(d, lr)),
                           hn::Add(hn::Sqrt(hn::Div(vi, hn::Set(d, c2))), hn::Set(d, epsilon)));
    hn::StoreU(hn::Sub(pi, u), d, p + i);
    return hn::Mul(u, u);
  });
}

inline double RmspropUpdate(double* p, const double* g, double* v, std::size_t n, double rho, double lr,
                            double epsilon) {
  return lane_sum(g, p, n, [&](auto d, std::size_t i, auto gi, auto pi) HWY_ATTR {
    const auto vi = hn::Add(hn::Mul(hn::Mul(hn::Set(d, 1.0 - rho), gi), gi),
                            hn::Mul(hn::LoadU(d, v + i), hn::Set(d, rho)));
    hn::StoreU(vi, d, v + i);
    const auto u = hn::Div(hn::Mul(gi, hn::Set(d, lr)), hn::Add(hn::Sqrt(vi), hn::Set(d, epsilon)));
    hn::StoreU(hn::Sub(pi, u), d, p + i);
    return hn::Mul(u, u);
  });
}

}  // namespace qn::nn::vae::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
