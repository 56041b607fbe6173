/*
 * Repeats an exponentially weighted sum over each token's syntactic row, starting from amplitude 1
 * everywhere, and returns the logs of the final amplitudes relative to the largest one.
 */
#include "nn/language/schrodinger.h"

#include <algorithm>
#include <cmath>

namespace qn::nn {

std::vector<float> schrodinger_boost(const SymbolGeometry& geometry, const RepressionField& repression,
                                     const SemanticBridge& bridge, const DesireWeights& w,
                                     std::span<const float> concepts, std::uint32_t iterations) {
  const std::size_t v = geometry.vocab_size();
  if (iterations == 0) return std::vector<float>(v, 0.0f);
  std::vector<float> psi(v, 1.0f), next(v);
  std::vector<float> sem(v);
  // Does not depend on the amplitudes, so one pass serves all iterations.
  for (std::size_t t = 0; t < v; ++t) sem[t] = bridge.expected_log_coupling(t, concepts);
  const SparseKernel& syn = geometry.syntactic;
  const SparseKernel& par = geometry.paradigm;
  for (std::uint32_t k = 0; k < iterations; ++k) {
    for (std::size_t u = 0; u < v; ++u) {
      // The small seed keeps a token with an empty row at a positive amplitude.
      float acc = 1e-6f;
      for (const auto& [col, s] : syn.row(u)) {
        if (col >= v) continue;  // outside the vocabulary: no amplitude to carry
        const float p = par.value(u, col);
        // s enters twice, scaled by alpha and bare, so it still counts when alpha is 0.
        const float e = ((w.gamma * sem[col] + ((w.beta * p + w.alpha * s) - w.lambda * repression[col])) + s);
        acc += std::exp(e) * psi[col];
      }
      next[u] = acc;
    }
    std::swap(psi, next);
  }
  float m = -3.4028235e38f;
  for (float x : psi) {
    if (!std::isnan(x)) m = std::max(m, x);
  }
  // Final amplitudes 2 and 1 give 0 and ln(1/2), about -0.69.
  const float l = std::log(std::max(m, 1e-6f));
  std::vector<float> out(v);
  for (std::size_t t = 0; t < v; ++t) {
    const float x = psi[t] > 1e-6f ? psi[t] : 1e-6f;  // NaN counts as 1e-6
    out[t] = std::log(x) - l;
  }
  return out;
}

}  // namespace qn::nn
