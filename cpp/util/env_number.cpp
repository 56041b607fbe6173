#include "util/env_number.h"

#include <charconv>
#include <limits>
#include <string>

#include "util/env.h"

namespace qn::util {

std::optional<float> parse_f32_exact(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // from_chars takes no "+" and reads a sign itself; the sign is ours alone.
  // It also reads "nan(...)", which is no number here.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  if (body.find('(') != std::string_view::npos) return std::nullopt;
  const char* first = body.data();
  const char* last = first + body.size();
  float value = 0.0f;
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    double wide = 0.0;
    auto [wend, wec] = std::from_chars(first, last, wide, std::chars_format::general);
    if (wend != last) return std::nullopt;
    if (wec == std::errc::result_out_of_range) {
      // Beyond f64 as well: an overflow when the exponent is positive.
      const bool tiny = body.find("e-") != std::string_view::npos || body.find("E-") != std::string_view::npos;
      wide = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (wec != std::errc()) {
      return std::nullopt;
    }
    value = static_cast<float>(wide);
    end = wend;
    ec = std::errc();
  }
  if (ec != std::errc() || end != last) return std::nullopt;
  return negative ? -value : value;
}

std::optional<std::uint64_t> parse_u64_exact(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint32_t> parse_u32_exact(std::string_view text) {
  auto v = parse_u64_exact(text);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<float> env_f32(const char* name) {
  auto text = env_get(name);
  if (!text) return std::nullopt;
  return parse_f32_exact(*text);
}

std::optional<std::uint32_t> env_u32(const char* name) {
  auto text = env_get(name);
  if (!text) return std::nullopt;
  return parse_u32_exact(*text);
}

}  // namespace qn::util
