// The Z-space barycenter: n probability densities (equally shaped tensors) and
// non-negative weights combine into the normalised weighted geometric mean at
// temperature entropy_weight + sum of weights, with its KL, entropy and optional
// coupling energies and five intermediates between the weighted average
// (t = 0) and the barycenter (t = 1). Pure functions in single precision; the
// input tensors are only read.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "pure/topos.h"
#include "tensor/tensor.h"

namespace qn::pure {

struct BarycenterIntermediate {
  Tensor density;
  float interpolation = 0.0f;
  float kl_energy = 0.0f;
  float entropy = 0.0f;
  float objective = 0.0f;
};

struct ZSpaceBarycenter {
  std::vector<BarycenterIntermediate> intermediates;  // t = 0, 0.25, 0.5, 0.75, 1
  Tensor density;
  float kl_energy = 0.0f;
  float entropy = 0.0f;
  float coupling_energy = 0.0f;
  float objective = 0.0f;
  float effective_weight = 0.0f;
};

Result<ZSpaceBarycenter> z_space_barycenter(std::span<const float> weights, std::span<const Tensor> densities,
                                            float entropy_weight, float beta_j, const Tensor* coupling);
// With a topos every normalisation is the site's probability-slice guard at the
// topos saturation instead of the plain normalisation.
Result<ZSpaceBarycenter> z_space_barycenter_guarded(const OpenCartesianTopos* topos, std::span<const float> weights,
                                                    std::span<const Tensor> densities, float entropy_weight,
                                                    float beta_j, const Tensor* coupling);

// The steps, exposed for their own tests.
// Floors every value at 1e-12 and divides by the sum; NaN/inf values and an
// unusable sum fail with NonFiniteValue(label, ...), no values with EmptyInput.
Status normalise_density(const char* label, std::span<float> values);
// KL(p||q) + KL(q||p) over the shorter length.
Result<float> symmetric_kl(std::span<const float> p, std::span<const float> q);

}  // namespace qn::pure
