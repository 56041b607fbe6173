/*
 * Builds starting weight matrices from fixed arithmetic, along two routes that share one
 * allocation step. The orbit functions pass their constants to orbit_fill, which advances a float
 * the caller owns, so consecutive calls on one variable continue a single sequence and their order
 * matters. The closed-form functions give closed_fill a lambda of row and column and keep no
 * state. Both routes end in filled, which checks the size before allocating, so a refused shape
 * leaves the caller's state untouched.
 */
#include "nn/module/initializers.h"

#include <cmath>

namespace qn::nn {

namespace {

using tensor::AlignedVec;
using tensor::Layout;
using tensor::Result;
using tensor::Tensor;

struct Orbit {
  bool additive;
  float k;
  float modulus;
  float floor;
};

// A rows x cols row-major tensor whose values `fill` writes in row-major
// order; an overflowing rows x cols is refused as Tensor::zeros refuses it.
template <class Fill>
Result<Tensor> filled(std::size_t rows, std::size_t cols, Fill fill) {
  std::size_t n = 0;
  if (!tensor::checked_volume(rows, cols, &n)) return tensor::fail(tensor::TensorError::invalid_dimensions(rows, cols));
  AlignedVec values = AlignedVec::alloc(n);
  fill(values.data(), n);
  return Tensor::from_aligned(rows, cols, std::move(values), Layout::row_major());
}

// Emits the state, then steps it: multiply or add, fmod wrap, one modulus
// back when negative, floor (a NaN takes the floor too).
Result<Tensor> orbit_fill(std::size_t rows, std::size_t cols, float& state, Orbit orbit) {
  return filled(rows, cols, [&](float* out, std::size_t n) {
    float s = state;
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = s;
      float t = orbit.additive ? s + orbit.k : s * orbit.k;
      t = std::fmod(t, orbit.modulus);
      // fmod keeps the sign of its first operand, so a negative t lies above -modulus and one
      // addition is enough.
      if (t < 0.0f) t += orbit.modulus;
      // Without the floor, a multiplied state that wrapped to 0 would stay 0 for the rest of the
      // walk.
      s = t > orbit.floor ? t : orbit.floor;
      state = s;
    }
  });
}

template <class Value>
Result<Tensor> closed_fill(std::size_t rows, std::size_t cols, Value value) {
  return filled(rows, cols, [&](float* out, std::size_t) {
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c) *out++ = value(r, c);
  });
}

}  // namespace

Result<Tensor> init_zconv6da_weight(std::size_t rows, std::size_t cols, float& state) {
  return orbit_fill(rows, cols, state, {false, 1.31f, 0.2f, 0.001f});
}
Result<Tensor> init_wave_rnn_conv_weight(std::size_t rows, std::size_t cols, float& state) {
  return orbit_fill(rows, cols, state, {false, 1.37f, 0.1f, 0.001f});
}
Result<Tensor> init_vellix_rnn_state_kernel(std::size_t rows, std::size_t cols, float& state) {
  return orbit_fill(rows, cols, state, {false, 1.619f, 0.04f, 0.0001f});
}
Result<Tensor> init_zconv_weight(std::size_t rows, std::size_t cols, float& state) {
  return orbit_fill(rows, cols, state, {false, 1.57f, 0.15f, 0.005f});
}
Result<Tensor> init_vellix_rnn_input_kernel(std::size_t rows, std::size_t cols, float& state) {
  return orbit_fill(rows, cols, state, {false, 1.873f, 0.05f, 0.0001f});
}
// Additive: from 0.01 it emits 0.01, 0.023, 0.036, 0.049, then 0.062 wraps to 0.012.
Result<Tensor> init_embedding_weight(std::size_t rows, std::size_t cols, float& state) {
  return orbit_fill(rows, cols, state, {true, 0.013f, 0.05f, 0.0001f});
}
Result<Tensor> init_wave_rnn_readout(std::size_t rows, std::size_t cols, float& state) {
  return orbit_fill(rows, cols, state, {false, 1.61f, 0.2f, 0.001f});
}

Result<Tensor> init_lora_a(std::size_t rows, std::size_t cols) {
  return closed_fill(rows, cols, [](std::size_t r, std::size_t c) { return static_cast<float>(r + c + 1) * 0.001f; });
}

Result<Tensor> init_wave_gate_weight(std::size_t rows, std::size_t cols) {
  return closed_fill(rows, cols, [](std::size_t, std::size_t c) {
    return std::sin((static_cast<float>(c) + 1.0f) * 0.01f) * 0.1f;
  });
}

Result<Tensor> init_vellix_rnn_phase_kernel(std::size_t rows, std::size_t cols) {
  return closed_fill(rows, cols, [](std::size_t r, std::size_t c) {
    if (r == c) return 0.5f;
    // Each index is converted before the subtraction, since the unsigned r - c would wrap when c >
    // r.
    return std::sin(static_cast<float>(r) - static_cast<float>(c)) * 0.01f;
  });
}

Result<Tensor> init_vellix_rnn_anchor(std::size_t rows, std::size_t cols) {
  return closed_fill(rows, cols, [](std::size_t, std::size_t c) {
    // Column 0 gives sin(ln 1) = 0; without the + 1 it would be the sine of minus infinity, a NaN.
    return std::sin(std::log(static_cast<float>(c) + 1.0f)) * 0.05f;
  });
}

}  // namespace qn::nn
