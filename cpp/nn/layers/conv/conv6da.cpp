/*
 * Applies a learned stencil to a flattened 3-D grid: each output is a bias, a constant, a term
 * proportional to the norm of the gathered neighbour values, and their dot product with a weight
 * row. create() resolves the neighbour offsets once into a table of voxel indices, and forward()
 * and backward() both read the input through gather(), which follows that table. Samples are rows
 * in channel-major order, voxel v of channel c at v + c * voxels. forward() caches nothing, so
 * backward() needs the same input again; it accumulates batch-mean parameter gradients and returns
 * the input gradient unaveraged.
 */
#include "nn/layers/conv/conv6da.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "nn/module/execution.h"
#include "nn/module/initializers.h"
#include "nn/module/parameter_pair.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/elementwise.h"
#include "tensor/layout_ops.h"

namespace qn::nn {

namespace {

using tensor::Result;
using tensor::Status;
using tensor::Tensor;
using tensor::TensorError;

// The f64 machine epsilon, 2^-52, used as an absolute cutoff: a weight, coefficient or norm at or
// below it counts as zero.
constexpr double kEpsilon = 2.220446049250313e-16;

// z + dz inside [0, extent), computed without signed overflow.
bool shifted(std::size_t at, std::int64_t delta, std::size_t extent, std::size_t* out) {
  if (delta < 0) {
    // Negating the minimum int64 would overflow, so its magnitude 2^63 is written out. This branch
    // checks only the lower bound and relies on the caller passing at < extent.
    const std::uint64_t back = delta == std::numeric_limits<std::int64_t>::min()
                                   ? std::uint64_t{1} << 63
                                   : static_cast<std::uint64_t>(-delta);
    if (back > at) return false;
    *out = at - back;
    return true;
  }
  const auto forward = static_cast<std::uint64_t>(delta);
  // The first test keeps extent - forward from wrapping. With extent 4 and delta 1, at 2 gives 3,
  // while at 3 is rejected because 3 >= 4 - 1.
  if (forward >= extent || at >= extent - forward) return false;
  *out = at + forward;
  return true;
}

// The series correction added to every voxel (a constant per pass).
float ramanujan_correction() {
  // The difference is taken in f64 before narrowing, since subtracting two nearly equal f32 values
  // would lose most digits. It does not depend on the input, so backward() has no term for it.
  return static_cast<float>(theory::ramanujan_pi(6) - std::numbers::pi);
}

}  // namespace

std::vector<NeighborOffset> standard_neighbor_offsets() {
  // Each triple is (depth, height, width), the voxel itself first. An offset's position in the
  // list selects its weight columns, so reordering the list changes what stored weights mean.
  return {{0, 0, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
}

Result<ZConv6DA> ZConv6DA::create(std::string name, std::size_t in_channels, std::size_t out_channels, Grid grid,
                                  double leech_weight, std::size_t leech_rank,
                                  std::vector<NeighborOffset> neighbor_offsets) {
  if (in_channels == 0 || out_channels == 0 || grid.depth == 0 || grid.height == 0 || grid.width == 0) {
    return tensor::fail(TensorError::invalid_dimensions(1, 0));
  }
  if (neighbor_offsets.empty()) return tensor::fail(TensorError::empty_input("conv6da_neighbors"));
  const std::size_t k = neighbor_offsets.size();
  std::size_t plane = 0, voxels = 0, table_size = 0, cols = 0, features = 0;
  // Every product is checked before anything is allocated or indexed. features is not used further
  // here, but both passes recompute voxels * in_channels unchecked. The int64 limit lets the
  // signed table hold any voxel index beside its -1 marker.
  if (!tensor::checked_volume(grid.height, grid.width, &plane) || !tensor::checked_volume(grid.depth, plane, &voxels) ||
      !tensor::checked_volume(voxels, k, &table_size) || !tensor::checked_volume(k, in_channels, &cols) ||
      !tensor::checked_volume(voxels, in_channels, &features) ||
      voxels > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
    return tensor::fail(TensorError::invalid_dimensions(voxels, k));
  }
  ZConv6DA layer;
  // -1 marks a neighbour outside the grid; the loops below overwrite only the entries whose three
  // coordinates all stay inside.
  layer.table_.assign(table_size, -1);
  for (std::size_t z = 0; z < grid.depth; ++z) {
    for (std::size_t y = 0; y < grid.height; ++y) {
      for (std::size_t x = 0; x < grid.width; ++x) {
        // Width varies fastest. In a grid of height 3 and width 4, voxel (1, 2, 3) is (1 * 3 + 2)
        // * 4 + 3 = 23, and its (-1, 0, 0) neighbour is 11.
        const std::size_t v = (z * grid.height + y) * grid.width + x;
        for (std::size_t i = 0; i < k; ++i) {
          const NeighborOffset& o = neighbor_offsets[i];
          std::size_t nz = 0, ny = 0, nx = 0;
          if (shifted(z, o[0], grid.depth, &nz) && shifted(y, o[1], grid.height, &ny) &&
              shifted(x, o[2], grid.width, &nx)) {
            layer.table_[v * k + i] = static_cast<std::int64_t>((nz * grid.height + ny) * grid.width + nx);
          }
        }
      }
    }
  }
  float state = 0.01f;
  auto weight = init_zconv6da_weight(out_channels, cols, state);
  if (!weight) return tensor::fail(weight.error());
  auto bias = Tensor::zeros(1, out_channels);
  if (!bias) return tensor::fail(bias.error());
  layer.weight_ = Parameter(name + "::weight", std::move(*weight));
  layer.bias_ = Parameter(name + "::bias", std::move(*bias));
  // Moved only after the table loop has read it. The table's row stride is this list's length, so
  // the two must change together.
  layer.offsets_ = std::move(neighbor_offsets);
  layer.in_channels_ = in_channels;
  layer.out_channels_ = out_channels;
  layer.grid_ = grid;
  layer.voxels_ = voxels;
  // The argument order is rank, then weight, the reverse of create()'s own parameters.
  layer.leech_ = theory::LeechProjector::create(leech_rank, leech_weight);
  return layer;
}

// Fills patch with k * in_channels + c indexing, the same layout as a weight row, and returns the
// sum of squares rather than the norm. patch must hold offsets * in_channels values.
double ZConv6DA::gather(const float* sample, std::size_t v, float* patch) const {
  const std::size_t k_len = offsets_.size(), c_len = in_channels_;
  double s = 0.0;
  const std::int64_t* row = table_.data() + v * k_len;
  for (std::size_t k = 0; k < k_len; ++k) {
    float* slot = patch + k * c_len;
    if (row[k] < 0) {
      // The buffer is reused from voxel to voxel, so an absent neighbour must be zeroed or the
      // previous voxel's values would remain.
      for (std::size_t c = 0; c < c_len; ++c) slot[c] = 0.0f;
      continue;
    }
    const auto t = static_cast<std::size_t>(row[k]);
    for (std::size_t c = 0; c < c_len; ++c) {
      const float value = sample[t + c * voxels_];
      slot[c] = value;
      // Squaring in f64 avoids f32 overflow: 1e20 squared is 1e40, beyond the f32 range.
      const double wide = value;
      s += wide * wide;
    }
  }
  return s;
}

Result<Tensor> ZConv6DA::forward(const Tensor& input) const {
  const std::size_t features = voxels_ * in_channels_;
  if (input.cols() != features) return tensor::fail(TensorError::shape_mismatch({1, input.cols()}, {1, features}));
  const std::size_t samples = input.rows(), out_cols = voxels_ * out_channels_;
  auto y = Tensor::zeros(samples, out_cols);
  if (!y) return y;
  // The raw pointer indexing below assumes row-major storage. The views are named locals because
  // the pointers taken from them must stay valid through the loops.
  const Tensor x = tensor::detail::row_major_view(input);
  const Tensor w = tensor::detail::row_major_view(weight_.value());
  const Tensor b = tensor::detail::row_major_view(bias_.value());
  const float correction = ramanujan_correction();
  const std::size_t width = offsets_.size() * in_channels_;
  const double leech_coef = leech_.weight * theory::kLeechPackingDensity;
  const bool leech_on = leech_.weight > kEpsilon;
  const float* xv = x.data().data();
  const float* wv = w.data().data();
  const float* bv = b.data().data();
  float* yv = y->data_mut().data();
  // Samples are independent: they run apart, each in its fixed voxel order.
  tensor::for_each_chunk(samples, voxels_ * width * out_channels_, 1 << 15, [&](std::size_t b0, std::size_t b1) {
    // gather() writes this buffer, so each chunk owns one rather than sharing it.
    std::vector<float> patch(width);
    for (std::size_t s = b0; s < b1; ++s) {
      const float* sample = xv + s * features;
      float* out = yv + s * out_cols;
      for (std::size_t v = 0; v < voxels_; ++v) {
        const double norm = std::sqrt(gather(sample, v, patch.data()));
        float e = 0.0f;
        if (norm > kEpsilon && leech_on) e = static_cast<float>(norm * leech_coef * leech_.sqrt_rank * leech_.scale);
        // The constant is added even when the norm term is off or the patch is all zeros.
        e += correction;
        for (std::size_t o = 0; o < out_channels_; ++o) {
          const float* wrow = wv + o * width;
          // Bias and e come first, then the products in column order; changing the order can
          // change the f32 rounding.
          float sum = bv[o] + e;
          for (std::size_t j = 0; j < width; ++j) sum += patch[j] * wrow[j];
          out[v + o * voxels_] = sum;
        }
      }
    }
  });
  return y;
}

Result<Tensor> ZConv6DA::backward(const Tensor& input, const Tensor& grad_output) {
  const std::size_t features = voxels_ * in_channels_;
  if (input.cols() != features) return tensor::fail(TensorError::shape_mismatch({1, input.cols()}, {1, features}));
  const std::size_t samples = input.rows(), out_cols = voxels_ * out_channels_;
  if (grad_output.rows() != samples || grad_output.cols() != out_cols) {
    return tensor::fail(TensorError::shape_mismatch(grad_output.shape(), {samples, out_cols}));
  }
  // An empty batch leaves here, before 1 / samples is formed and with the parameter gradients
  // untouched.
  if (samples == 0) return Tensor::zeros(0, input.cols());
  const std::size_t k_len = offsets_.size(), c_len = in_channels_, width = k_len * c_len;
  // Sums are collected locally across all samples and voxels, so an error on the way out leaves
  // the parameters' gradients as they were.
  std::vector<float> dw(out_channels_ * width, 0.0f), db(out_channels_, 0.0f);
  auto dx = Tensor::zeros(samples, features);
  if (!dx) return dx;
  // The full multiplier of the norm in forward(), folded into one number and zero when the term is
  // off.
  const double coef = leech_.weight > kEpsilon
                          ? leech_.weight * theory::kLeechPackingDensity * leech_.sqrt_rank * leech_.scale
                          : 0.0;
  const Tensor x = tensor::detail::row_major_view(input);
  const Tensor g = tensor::detail::row_major_view(grad_output);
  const Tensor w = tensor::detail::row_major_view(weight_.value());
  const float* xv = x.data().data();
  const float* gv = g.data().data();
  const float* wv = w.data().data();
  float* dxv = dx->data_mut().data();
  std::vector<float> patch(width);
  for (std::size_t s = 0; s < samples; ++s) {
    const float* sample = xv + s * features;
    const float* grad = gv + s * out_cols;
    float* dsample = dxv + s * features;
    for (std::size_t v = 0; v < voxels_; ++v) {
      const double sq = gather(sample, v, patch.data());
      const std::int64_t* row = table_.data() + v * k_len;
      // The norm term is added to every output channel of a voxel, so its gradient depends on the
      // sum of their incoming gradients.
      double sigma = 0.0;
      for (std::size_t o = 0; o < out_channels_; ++o) {
        const float gval = grad[o * voxels_ + v];
        db[o] += gval;
        float* dwrow = dw.data() + o * width;
        for (std::size_t j = 0; j < width; ++j) dwrow[j] += patch[j] * gval;
        sigma += gval;
        const float* wrow = wv + o * width;
        for (std::size_t c = 0; c < c_len; ++c) {
          for (std::size_t k = 0; k < k_len; ++k) {
            // The test must precede the cast, as -1 would become a huge index. Addition is needed
            // because neighbouring voxels, or repeated offsets, reach the same input value.
            if (row[k] >= 0) dsample[static_cast<std::size_t>(row[k]) + c * voxels_] += wrow[k * c_len + c] * gval;
          }
        }
      }
      // The derivative of coef * norm with respect to a patch value p is coef * p / norm, so a
      // zero norm must be skipped. For patch (3, 4), coef 0.5 and sigma 2, the factor is 2 * 0.5 /
      // 5 = 0.2 and the terms are 0.6 and 0.8.
      if (coef > kEpsilon && sq > 0.0 && std::fabs(sigma) > kEpsilon) {
        const double wide_f = sigma * coef / std::sqrt(sq);
        const auto f = static_cast<float>(wide_f);
        // A tiny patch norm can push the factor past the f32 range although
        // every term patch * factor stays within |sigma| * coef (|patch| is
        // at most the norm): then each term is formed in f64 and narrowed,
        // instead of an infinity (or 0 * infinity) reaching the gradient.
        const bool narrow = std::isfinite(f);
        for (std::size_t c = 0; c < c_len; ++c) {
          for (std::size_t k = 0; k < k_len; ++k) {
            if (row[k] < 0) continue;
            const float p = patch[k * c_len + c];
            dsample[static_cast<std::size_t>(row[k]) + c * voxels_] +=
                narrow ? p * f : static_cast<float>(static_cast<double>(p) * wide_f);
          }
        }
      }
    }
  }
  // Only the weight and bias gradients are averaged; with 4 samples they are scaled by 0.25, while
  // dx keeps each sample's own gradient.
  const float inv_n = 1.0f / static_cast<float>(samples);
  auto dw_raw = Tensor::from_vec(out_channels_, width, std::move(dw));
  if (!dw_raw) return dw_raw;
  auto dw_scaled = tensor::scale_with_backend(*dw_raw, tensor_util_backend(out_channels_ * width), inv_n);
  if (!dw_scaled) return dw_scaled;
  auto db_raw = Tensor::from_vec(1, out_channels_, std::move(db));
  if (!db_raw) return db_raw;
  auto db_scaled = tensor::scale_with_backend(*db_raw, tensor_util_backend(out_channels_), inv_n);
  if (!db_scaled) return db_scaled;
  // Accumulation waits until both scaled tensors exist, so a failure in building either one cannot
  // update just half of the pair.
  if (auto ok = accumulate_pair(weight_, *dw_scaled, bias_, *db_scaled); !ok) return tensor::fail(ok.error());
  return dx;
}

Status ZConv6DA::visit_parameters(const ParameterVisitor& visit) const { return visit_pair(weight_, bias_, visit); }

Status ZConv6DA::visit_parameters_mut(const ParameterVisitorMut& visit) { return visit_pair(weight_, bias_, visit); }

}  // namespace qn::nn
