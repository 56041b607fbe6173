// Helpers shared by the VAE tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nn/vae/checkpoint.h"
#include "nn/vae/zspace_vae.h"

namespace vae_test {

using qn::nn::vae::ZSpaceVae;
using qn::tensor::TensorError;

inline ZSpaceVae make_vae(std::uint64_t d, std::uint64_t l, std::uint64_t seed = 42) {
  auto v = ZSpaceVae::create(d, l, seed);
  EXPECT_TRUE(v.has_value());
  return std::move(*v);
}

// A model with the given parameters (through its stored record).
inline ZSpaceVae with_parameters(const ZSpaceVae& base, const qn::nn::vae::ZSpaceVaeGradients& p) {
  auto c = base.to_checkpoint();
  for (std::size_t k = 0; k < 6; ++k) *c.sequences()[k] = *p.tensors()[k];
  auto v = ZSpaceVae::from_checkpoint(std::move(c));
  EXPECT_TRUE(v.has_value());
  return std::move(*v);
}

// Parameters with every element set from a small deterministic pattern.
inline qn::nn::vae::ZSpaceVaeGradients patterned(const ZSpaceVae& v) {
  auto p = v.parameters();
  int k = 0;
  for (auto* t : p.tensors()) {
    for (double& x : *t) x = 0.05 * static_cast<double>((k++ * 7) % 11) - 0.25;
  }
  return p;
}

inline void expect_error(const TensorError& e, TensorError::Kind kind, const char* label = nullptr) {
  EXPECT_EQ(e.kind(), kind) << e.message();
  if (label) {
    EXPECT_STREQ(e.label(), label) << e.message();
  }
}

}  // namespace vae_test
