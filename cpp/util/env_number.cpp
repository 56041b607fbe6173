#include "util/env_number.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "util/env.h"

namespace qn::util {

namespace {

// Whether a decimal (digits with an optional point and exponent, no sign)
// that lies outside the f64 range is too large rather than too small: the
// power of ten of its first non-zero digit, exponent included, is positive.
// Such a number is at least 1e308 or below 1e-307, so the sign decides.
bool decimal_beyond_f64_is_large(std::string_view body) {
  const std::size_t e = body.find_first_of("eE");
  const std::string_view mantissa = body.substr(0, e);
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  std::int64_t lead = 0;
  if (const std::size_t first = whole.find_first_not_of('0'); first != std::string_view::npos) {
    lead = static_cast<std::int64_t>(whole.size() - first) - 1;
  } else {
    const std::size_t first_fraction = fraction.find_first_not_of('0');
    if (first_fraction == std::string_view::npos) return false;  // all zeros: never out of range
    lead = -static_cast<std::int64_t>(first_fraction) - 1;
  }
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = body.substr(e + 1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // Saturates far beyond any digit count a text can hold.
    constexpr std::int64_t kCap = std::int64_t{1} << 52;
    for (char ch : digits) exponent = std::min<std::int64_t>(exponent * 10 + (ch - '0'), kCap);
    if (negative) exponent = -exponent;
  }
  return lead + exponent > 0;
}

}  // namespace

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
      // Beyond f64 as well: infinity when the number is large, 0 when it is
      // small, judged by its digits and exponent together (0.000...01 is
      // small without an exponent, 1000...0e-5 large with a negative one).
      wide = decimal_beyond_f64_is_large(body) ? std::numeric_limits<double>::infinity() : 0.0;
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
