// The loops of a VAE training pass, over column-major f64 matrices, built for
// every SIMD target and dispatched at run time; every result is the same on
// each (no contraction into fused multiply-adds, fixed summation order).
#pragma once

#include <cstddef>

namespace qn::nn::vae::detail {

struct PassWeights {
  const double* encoder_mu;      // L x D
  const double* encoder_logvar;  // L x D
  const double* decoder;         // D x L
  const double* bias_mu;
  const double* bias_logvar;
  const double* bias_decoder;
  std::size_t d, l;
};

// Per-sample outputs of one deterministic pass (latent = mu).
struct PassOut {
  double* mu;        // L
  double* logvar;    // L
  double* recon;     // D
  double* g_r;       // D: (r - x) * 2 / D
  double* g_mu;      // L
  double* g_logvar;  // L, written only when kl_weight > 0
  double recon_loss;
  double kl_loss;
};

// out[i] = sum over c of m[c * rows + i] * v[c] (c ascending), then + bias[i].
void matvec_bias_into(const double* m, std::size_t rows, const double* v, std::size_t cols, const double* bias,
                      double* out);

// The passes of `count` samples (x[s] of D values each, outs[s] its outputs).
void sample_pass(const PassWeights& w, const double* const* x, std::size_t count, double kl_weight, PassOut* outs);

// col[i] = (a_s[i] * c_s) * w + col[i] for s = 0 .. samples - 1 in order,
// with a_s = a + s * n and c_s = coeff[s * coeff_stride] (nullptr: c_s = 1,
// no product taken).
void accumulate_column(const double* a, std::size_t n, const double* coeff, std::size_t coeff_stride,
                       std::size_t samples, double w, double* col);

}  // namespace qn::nn::vae::detail

namespace qn::nn::vae::detail {

// Sums of squares and optimiser updates over n elements, each sum in eight
// interleaved partial sums combined by a fixed tree. The update functions
// return the sum of the squared updates.
double sum_squares(const double* a, std::size_t n);
double sgd_update(double* p, const double* g, std::size_t n, double lr);
double adam_update(double* p, const double* g, double* m, double* v, std::size_t n, double beta1, double beta2,
                   double c1, double c2, double lr, double epsilon);
double rmsprop_update(double* p, const double* g, double* v, std::size_t n, double rho, double lr, double epsilon);

}  // namespace qn::nn::vae::detail
