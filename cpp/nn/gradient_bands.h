// The three bands (above, here, beneath) into which the trainer splits the
// gradient of a module's output, and the band energies of one gradient.
// Band-wise backward passes consume the bands.
//
// Plain values: copies share tensor storage (copy-on-write).
#pragma once

#include <cstdint>

#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::nn {

class GradientBands {
 public:
  // ShapeMismatch (here's shape, above's) or (beneath's shape, above's) when
  // the three tensors do not share one shape.
  static tensor::Result<GradientBands> create(tensor::Tensor above, tensor::Tensor here, tensor::Tensor beneath);

  const tensor::Tensor& above() const { return above_; }
  const tensor::Tensor& here() const { return here_; }
  const tensor::Tensor& beneath() const { return beneath_; }

  // above + here + beneath, value by value in storage order.
  tensor::Result<tensor::Tensor> combined() const;

 private:
  GradientBands(tensor::Tensor above, tensor::Tensor here, tensor::Tensor beneath)
      : above_(std::move(above)), here_(std::move(here)), beneath_(std::move(beneath)) {}
  tensor::Tensor above_;
  tensor::Tensor here_;
  tensor::Tensor beneath_;
};

// Band energies of one gradient: its segment profile (dominant segment,
// its share, roughness, neighbour correlation, mean magnitude), the sums of
// absolute values per band and the drift added by the training step.
struct BandEnergy {
  std::uint64_t sheet_index = 0;
  float sheet_confidence = 0.0f;
  float curvature = 0.0f;
  float spin = 0.0f;
  float energy = 0.0f;
  float above = 0.0f;
  float here = 0.0f;
  float beneath = 0.0f;
  float drift = 0.0f;
  friend bool operator==(const BandEnergy&, const BandEnergy&) = default;
};

}  // namespace qn::nn
