/*
 * Compiles the kernels once per SIMD target and gives callers plain functions that choose a target
 * at run time. foreach_target.h includes this file again for each target, while the HWY_ONCE part,
 * with the dispatch tables and wrappers, is compiled a single time.
 */
#include "nn/vae/vae_kernels.h"

#undef HWY_TARGET_INCLUDE
// Has to name this very file, as foreach_target.h includes it by this path; a rename or move must
// change it too.
#define HWY_TARGET_INCLUDE "nn/vae/vae_kernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "nn/vae/vae_kernels-inl.h"

#if HWY_ONCE
namespace qn::nn::vae::detail {

// Each export builds the table of per-target pointers that HWY_DYNAMIC_DISPATCH reads below, so a
// new kernel needs its own line here before its wrapper.
HWY_EXPORT(MatvecBiasInto);
HWY_EXPORT(SamplePass);
HWY_EXPORT(AccumulateColumn);
HWY_EXPORT(SumSquares);
HWY_EXPORT(SgdUpdate);
HWY_EXPORT(AdamUpdate);
HWY_EXPORT(RmspropUpdate);

void matvec_bias_into(const double* m, std::size_t rows, const double* v, std::size_t cols, const double* bias,
                      double* out) {
  HWY_DYNAMIC_DISPATCH(MatvecBiasInto)(m, rows, v, cols, bias, out);
}

void sample_pass(const PassWeights& w, const double* const* x, std::size_t count, double kl_weight, PassOut* outs) {
  HWY_DYNAMIC_DISPATCH(SamplePass)(w, x, count, kl_weight, outs);
}

void accumulate_column(const double* a, std::size_t n, const double* coeff, std::size_t coeff_stride,
                       std::size_t samples, double w, double* col) {
  HWY_DYNAMIC_DISPATCH(AccumulateColumn)(a, n, coeff, coeff_stride, samples, w, col);
}

double sum_squares(const double* a, std::size_t n) { return HWY_DYNAMIC_DISPATCH(SumSquares)(a, n); }

double sgd_update(double* p, const double* g, std::size_t n, double lr) {
  return HWY_DYNAMIC_DISPATCH(SgdUpdate)(p, g, n, lr);
}

double adam_update(double* p, const double* g, double* m, double* v, std::size_t n, double beta1, double beta2,
                   double c1, double c2, double lr, double epsilon) {
  return HWY_DYNAMIC_DISPATCH(AdamUpdate)(p, g, m, v, n, beta1, beta2, c1, c2, lr, epsilon);
}

double rmsprop_update(double* p, const double* g, double* v, std::size_t n, double rho, double lr, double epsilon) {
  return HWY_DYNAMIC_DISPATCH(RmspropUpdate)(p, g, v, n, rho, lr, epsilon);
}

}  // namespace qn::nn::vae::detail
#endif  // HWY_ONCE
