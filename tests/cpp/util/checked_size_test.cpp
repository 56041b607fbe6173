/*
 * Checks that checked_count multiplies its factors into an element count, and throws
 * std::bad_alloc when the product overflows or an array of that many elements would be too large
 * to address. The tests probe both sides of the limit.
 */
#include "util/checked_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>

namespace {

using qn::util::checked_count;

// The largest number of four-byte floats whose total size still fits ptrdiff_t; with a 64-bit
// ptrdiff_t that is 2^61 - 1.
constexpr std::uint64_t kMaxFloats = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / 4;

TEST(CheckedCount, ProductsThatFit) {
  EXPECT_EQ(checked_count<float>(std::uint64_t{3}, std::uint64_t{4}), 12u);
  EXPECT_EQ(checked_count<float>(std::uint64_t{0}, std::uint64_t{1} << 63), 0u);
  EXPECT_EQ(checked_count<double>(std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{5}), 30u);
  EXPECT_EQ(checked_count<float>(kMaxFloats), kMaxFloats);
  EXPECT_EQ(checked_count<float>(kMaxFloats, std::uint64_t{1}), kMaxFloats);
}

TEST(CheckedCount, OverflowOrBeyondTheAddressableSizeIsBadAlloc) {
  const struct {
    std::uint64_t a, b;
  } cases[] = {
      {std::uint64_t{1} << 32, std::uint64_t{1} << 32},  // product overflows 64 bits
      {std::uint64_t{1} << 40, std::uint64_t{1} << 40},
      {std::numeric_limits<std::uint64_t>::max(), 2},
      {kMaxFloats + 1, 1},  // fits 64 bits, but not an array of floats
      {std::uint64_t{1} << 31, std::uint64_t{1} << 31},
  };
  // 2^32 * 2^32 would wrap to 0 and pass for an empty array, while 2^31 * 2^31 = 2^62 fits as a
  // count but needs 2^64 bytes.
  for (const auto& c : cases) EXPECT_THROW((void)checked_count<float>(c.a, c.b), std::bad_alloc) << c.a << " " << c.b;
  // The limit depends on the element size.
  EXPECT_THROW((void)checked_count<double>(kMaxFloats), std::bad_alloc);
  EXPECT_EQ(checked_count<char>(kMaxFloats + 1), kMaxFloats + 1);
}

}  // namespace
