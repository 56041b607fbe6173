// Numbers in environment variables, read exactly as written: no trimming, no
// partial parses. Unset, non-UTF-8 or unparsable values give nullopt so the
// caller keeps its previous value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qn::util {

// An optional sign, then a decimal number (digits with an optional point and
// exponent) or "inf", "infinity", "nan" in any ASCII case. Magnitudes beyond
// f32 round to infinity.
std::optional<float> parse_f32_exact(std::string_view text);

// An optional "+" followed by one or more decimal digits, within the range.
std::optional<std::uint64_t> parse_u64_exact(std::string_view text);
std::optional<std::uint32_t> parse_u32_exact(std::string_view text);

// The variable's value parsed as above (read through the locked env helper).
std::optional<float> env_f32(const char* name);
std::optional<std::uint32_t> env_u32(const char* name);

}  // namespace qn::util
