// Comparing state dicts bit for bit, for the snapshot and state-file tests.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "nn/module/module.h"

namespace qn::nn::test {

inline std::vector<std::uint32_t> bits(std::span<const float> values) {
  std::vector<std::uint32_t> out;
  for (const float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

// Equal names, shapes and value bits.
inline void expect_same_state(const StateDict& got, const StateDict& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, x] : want) {
    SCOPED_TRACE(name);
    auto it = got.find(name);
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second.shape(), x.shape());
    EXPECT_EQ(bits(it->second.data()), bits(x.data()));
  }
}

}  // namespace qn::nn::test
