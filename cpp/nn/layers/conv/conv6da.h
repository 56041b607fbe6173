// ZConv6DA: a convolution over a 3-D voxel grid through an explicit list of
// neighbour offsets. Every voxel gathers the in-channel values of its listed
// neighbours (zeros outside the grid) into one patch; each output channel is
// the patch's dot product with its weight row, plus the bias, plus a Leech
// lattice enrichment growing with the patch's norm, plus the fixed Ramanujan
// series correction (ramanujan_pi(6) - pi). Samples are flat rows in
// channel-major order, voxels depth-major: v = (z * height + y) * width + x.
//
// Thread safety: one thread at a time; forward() only reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nn/module/module.h"
#include "nn/module/parameter.h"
#include "theory/lattice_math.h"

namespace qn::nn {

using NeighborOffset = std::array<std::int64_t, 3>;  // (dz, dy, dx)

// The centre, then the six face neighbours.
std::vector<NeighborOffset> standard_neighbor_offsets();

class ZConv6DA final : public Module {
 public:
  struct Grid {
    std::size_t depth, height, width;
  };

  // InvalidDimensions (1, 0) for a zero channel count or grid size,
  // EmptyInput ("conv6da_neighbors") for no offsets. Weight
  // init_zconv6da_weight seeded at 0.01, bias zeros.
  static tensor::Result<ZConv6DA> create(std::string name, std::size_t in_channels, std::size_t out_channels, Grid grid,
                                         double leech_weight, std::size_t leech_rank,
                                         std::vector<NeighborOffset> neighbor_offsets);

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
  // weight, then bias.
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override;

  const Parameter& weight() const { return weight_; }
  const Parameter& bias() const { return bias_; }
  const std::vector<NeighborOffset>& neighbor_offsets() const { return offsets_; }
  // V x K: the flat index of neighbour k of voxel v, or -1 outside the grid.
  const std::vector<std::int64_t>& neighbor_table() const { return table_; }
  std::size_t in_channels() const { return in_channels_; }
  std::size_t out_channels() const { return out_channels_; }
  Grid grid() const { return grid_; }
  std::size_t voxels() const { return voxels_; }
  const theory::LeechProjector& leech() const { return leech_; }

 private:
  ZConv6DA() = default;

  // patch (K * C values) and its sum of squares in f64.
  double gather(const float* sample, std::size_t v, float* patch) const;

  Parameter weight_{"", tensor::Tensor()};
  Parameter bias_{"", tensor::Tensor()};
  std::vector<NeighborOffset> offsets_;
  std::vector<std::int64_t> table_;
  std::size_t in_channels_ = 0;
  std::size_t out_channels_ = 0;
  Grid grid_{};
  std::size_t voxels_ = 0;
  theory::LeechProjector leech_;
};

}  // namespace qn::nn
