// ZSpaceProjector: pulls activations into the Poincare ball of an open
// Cartesian topos. Forward saturates the input against the topos's window,
// projects every row into the ball of its curvature and blends the projection
// with the untouched input by a strength (0 identity, 1 full projection).
// Backward is the exact chain of the projection's row Jacobian and the
// saturation's derivative ("porous_mix_exact"), blended by the same strength.
// No parameters.
//
// Thread safety: both passes only read the layer.
#pragma once

#include "nn/module/module.h"
#include "pure/topos.h"
#include "pure/wave_encoder.h"

namespace qn::nn {

class ZSpaceProjector final : public Module {
 public:
  // CurvatureMismatch (topos curvature, encoder curvature) when they differ by
  // more than 1e-6; InvalidValue ("zspace_projector_strength") for a strength
  // that is NaN, infinite or below 0 (-0 is accepted). Copies both.
  static tensor::Result<ZSpaceProjector> create(const pure::OpenCartesianTopos& topos,
                                                const pure::LanguageWaveEncoder& encoder, float strength = 1.0f);

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;

  const pure::OpenCartesianTopos& topos() const { return topos_; }
  const pure::LanguageWaveEncoder& encoder() const { return encoder_; }
  float strength() const { return strength_; }

 private:
  ZSpaceProjector(const pure::OpenCartesianTopos& topos, const pure::LanguageWaveEncoder& encoder, float strength)
      : topos_(topos), encoder_(encoder), strength_(strength) {}

  pure::OpenCartesianTopos topos_;
  pure::LanguageWaveEncoder encoder_;
  float strength_;
};

}  // namespace qn::nn
