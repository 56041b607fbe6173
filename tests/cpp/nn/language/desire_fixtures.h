// A small desire Lagrangian for the language tests: identity kernels over V
// tokens, a zero repression field and a bridge that couples token t to
// concept t mod C with log coupling 0.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "nn/language/desire.h"

namespace qn::nn::desiretest {

inline SparseKernel identity_kernel(std::size_t v) {
  std::vector<std::vector<SparseKernel::Entry>> rows(v);
  for (std::size_t t = 0; t < v; ++t) rows[t] = {{t, 1.0f}};
  return *SparseKernel::from_rows(rows, 1e-6f);
}

inline SemanticBridge modulo_bridge(std::size_t v, std::size_t c) {
  std::vector<std::vector<SemanticBridge::Coupling>> couplings(v);
  for (std::size_t t = 0; t < v; ++t) couplings[t] = {{t % c, 0.0f}};
  std::vector<std::vector<SparseKernel::Entry>> concept_rows(c);
  auto bridge = SemanticBridge::create(std::move(couplings), std::vector<float>(v, 1.0f / static_cast<float>(v)),
                                       std::vector<float>(c, 1.0f / static_cast<float>(c)),
                                       *SparseKernel::from_rows(concept_rows, 1e-6f), 1e-6f);
  EXPECT_TRUE(bridge.has_value());
  return std::move(*bridge);
}

// The fields of a V-token Lagrangian (temperature controller: target 3.5,
// eta 0, bounds [0.1, 2]).
inline DesireLagrangian fields(std::size_t v, std::size_t c = 2) {
  auto geometry = SymbolGeometry::create(identity_kernel(v), identity_kernel(v));
  auto l = DesireLagrangian::bind_fields(std::move(*geometry), *RepressionField::create(std::vector<float>(v, 0.0f)),
                                         modulo_bridge(v, c), TemperatureController::create(3.5f, 0.0f, 0.1f, 2.0f));
  EXPECT_TRUE(l.has_value());
  return std::move(*l);
}

inline DesireLagrangian lagrangian(std::size_t v, std::uint64_t min_samples = 2, std::uint64_t cooldown = 0,
                                   float score_thresh = 0.0f) {
  return DesireLagrangian::create(fields(v), min_samples, cooldown, score_thresh);
}

// Three tokens, one concept; token t has the log coupling g[t], so with an
// infinite gamma the offsets are +inf (g > 0), NaN (g = 0) or -inf (g < 0).
inline DesireLagrangian coupled(std::vector<float> g, float gamma) {
  std::vector<std::vector<SemanticBridge::Coupling>> couplings;
  for (float x : g) couplings.push_back({{0, x}});
  auto bridge = SemanticBridge::create(couplings, std::vector<float>(g.size(), 0.5f), {1.0f},
                                       *SparseKernel::from_rows({{}}, 1e-6f), 1e-6f);
  auto geometry = SymbolGeometry::create(identity_kernel(g.size()), identity_kernel(g.size()));
  auto l = DesireLagrangian::bind_fields(std::move(*geometry),
                                         *RepressionField::create(std::vector<float>(g.size(), 0.0f)),
                                         std::move(*bridge), TemperatureController::create(3.5f, 0.0f, 0.1f, 2.0f));
  l->gamma = WeightSchedule::constant(gamma);
  return DesireLagrangian::create(std::move(*l), 1, 0, 0.0f);
}

inline ConceptHint no_hint() { return ConceptHint{ConceptHint::Distribution{}}; }

}  // namespace qn::nn::desiretest
