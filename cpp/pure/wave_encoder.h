// Text to numbers the tapes absorb: a complex spectrum of the text (a direct
// DFT of a per-character signal) and a point set inside the Poincaré ball.
// Immutable after construction; deterministic; shareable across threads.
#pragma once

#include <string>
#include <string_view>

#include "pure/complex_tensor.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::pure {

// The Unicode scalar values of UTF-8 text; every ill-formed sequence (a maximal
// subpart) becomes U+FFFD.
std::u32string decode_utf8_lossy(std::string_view text);

class LanguageWaveEncoder {
 public:
  // curvature < 0 and temperature > 0 (NaN rejected); -inf curvature and +inf
  // temperature pass.
  static tensor::Result<LanguageWaveEncoder> create(float curvature, float temperature);

  float curvature() const { return curvature_; }
  float temperature() const { return temperature_; }

  // 1 x n complex spectrum, n the number of characters (EmptyInput "text" for none).
  tensor::Result<ComplexTensor> encode_wave(std::string_view text) const;
  tensor::Result<ComplexTensor> encode_wave(std::u32string_view chars) const;
  // 1 x 2n tensor of the spectrum mapped into the ball and projected onto it.
  tensor::Result<tensor::Tensor> encode_z_space(std::string_view text) const;
  tensor::Result<tensor::Tensor> encode_z_space(std::u32string_view chars) const;

 private:
  LanguageWaveEncoder(float curvature, float temperature) : curvature_(curvature), temperature_(temperature) {}
  float curvature_;
  float temperature_;
};

}  // namespace qn::pure
