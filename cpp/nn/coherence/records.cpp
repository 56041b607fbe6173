#include "nn/coherence/records.h"

#include <algorithm>
#include <cmath>

namespace qn::nn {

std::string CoherenceBackend::label() const {
  switch (kind) {
    case Kind::PureNative: return "pure_native";
    case Kind::Fftw: return "fftw";
    case Kind::Cufft: return "cufft";
    case Kind::Polars: return "polars";
    case Kind::Arrow: return "arrow";
    case Kind::WebGpu: return "webgpu";
    case Kind::Custom: break;
  }
  return custom;
}

std::string CanonicalConcept::label() const {
  switch (kind) {
    case Kind::Membrane: return "membrane";
    case Kind::GrainBoundary: return "grain_boundary";
    case Kind::NeuronalPattern: return "neuronal_pattern";
    case Kind::DropletCoalescence: return "droplet_coalescence";
    case Kind::Custom: break;
  }
  return custom;
}

bool is_swap_invariant(std::span<const float> values) {
  if (values.size() < 2) return true;
  std::vector<float> finite;
  finite.reserve(values.size());
  for (float v : values)
    if (std::isfinite(v)) finite.push_back(v);
  if (finite.empty()) return true;
  const auto [lo, hi] = std::minmax_element(finite.begin(), finite.end());
  const float tol = std::max(std::fabs(*lo) * 1e-4f, 1e-6f);
  return *hi - *lo <= tol;
}

}  // namespace qn::nn
