// The roundtable: the three bands (above, here, beneath) into which the
// trainer splits the gradient of a module's output, the schedule of three
// rank plans that decides the split, and the band energies of one gradient.
// Band-wise backward passes consume the bands.
//
// Plain values: copies share tensor storage (copy-on-write). Thread safety:
// every operation runs on the caller's thread over values the caller owns.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "runtime/rank_plan.h"
#include "tensor/backend.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::nn {

class GradientBands {
 public:
  // ShapeMismatch (here's shape, above's) or (beneath's shape, above's) when
  // the three tensors do not share one shape.
  static tensor::Result<GradientBands> create(tensor::Tensor above, tensor::Tensor here, tensor::Tensor beneath);

  const tensor::Tensor& above() const { return band(0); }
  const tensor::Tensor& here() const { return band(1); }
  const tensor::Tensor& beneath() const { return band(2); }
  // The values each band holds (rows x cols, saturating like element_count).
  std::size_t values() const;

  // above + here + beneath, value by value in storage order.
  tensor::Result<tensor::Tensor> combined() const;

  // squared_l2_norm_with_backend of band 0 (above), 1 (here) or 2 (beneath)
  // on `backend`. A sum already formed by RoundtableSchedule::split_scaled is
  // reported with the events of that operation instead of a second pass
  // (a Wgpu request still runs the operation).
  tensor::Result<float> squared_norm(std::size_t band, tensor::TensorBackend backend) const;

  // Scales each band by its weight on the tensor-utility route of its value
  // count. The bands are replaced only when all three scalings succeed; the
  // first error is returned and the bands stay as they were.
  tensor::Status scale(float above, float here, float beneath);

 private:
  friend struct RoundtableSchedule;
  // What the fused split formed: the bands' sum and the three sums of
  // squares (storage order from -0.0, as the reductions add), and what the
  // bands are written from when one is first asked for (a band-wise pass
  // that only needs the sum never writes them).
  struct Formed {
    tensor::Tensor combined;
    std::array<float, 3> squared_norms{};
    tensor::Tensor gradient;  // shares the split gradient's storage
    std::vector<std::uint8_t> labels;
    std::array<float, 3> weights{};
    mutable std::array<std::once_flag, 3> written;
    mutable std::array<tensor::Tensor, 3> bands;
  };
  GradientBands(tensor::Tensor above, tensor::Tensor here, tensor::Tensor beneath)
      : above_(std::move(above)), here_(std::move(here)), beneath_(std::move(beneath)) {}
  explicit GradientBands(std::shared_ptr<const Formed> formed) : formed_(std::move(formed)) {}
  const tensor::Tensor& band(std::size_t b) const;
  tensor::Tensor above_;  // the three unless formed_ holds them
  tensor::Tensor here_;
  tensor::Tensor beneath_;
  std::shared_ptr<const Formed> formed_;  // null unless made by split_scaled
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

// Requested band sizes. Every config that reaches the planner has k values of
// at least 1 and a finite tolerance of at least 0 (the planner clamps k anew).
struct RoundtableConfig {
  std::uint32_t top_k = 8;
  std::uint32_t mid_k = 8;
  std::uint32_t bottom_k = 8;
  float here_tolerance = 1e-5f;  // magnitudes at or below it always go to here
  friend bool operator==(const RoundtableConfig&, const RoundtableConfig&) = default;
};

// Three rank plans, one per band (kinds topk, midk, bottomk), and the
// tolerance. The above plan's k is the above band's size, the beneath plan's
// k the beneath band's size.
struct RoundtableSchedule {
  runtime::RankPlan above;
  runtime::RankPlan here;
  runtime::RankPlan beneath;
  float here_tolerance = 0.0f;

  // Puts each gradient value into the band the band assignment labels it
  // with (the other two bands hold 0 there), so above + here + beneath is the
  // gradient exactly. DataLength (1, 0) for an empty gradient.
  tensor::Result<GradientBands> split(const tensor::Tensor& gradient) const;

  // Absolute sums per band under the same labels, the gradient's segment
  // profile and drift 0. DataLength (1, 0) for an empty gradient.
  tensor::Result<BandEnergy> band_energy(const tensor::Tensor& gradient) const;
  // band_energy with the labels behind it, from one band assignment.
  struct Measured {
    BandEnergy energy;
    std::vector<std::uint8_t> labels;
  };
  tensor::Result<Measured> measure(const tensor::Tensor& gradient) const;

  // split of `gradient` under `labels` (measure's, one per value), then
  // GradientBands::scale(above, here, beneath): the same bands, errors and
  // events. Off a Wgpu request the bands are written scaled in one pass that
  // also forms their sum and sums of squares for combined and squared_norm;
  // the bands keep `labels` to write a band when it is first read.
  tensor::Result<GradientBands> split_scaled(const tensor::Tensor& gradient, std::vector<std::uint8_t> labels,
                                             float above, float here, float beneath) const;

  friend bool operator==(const RoundtableSchedule&, const RoundtableSchedule&) = default;
};

}  // namespace qn::nn
