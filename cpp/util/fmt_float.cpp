/*
 * Turns floats and doubles into text and parses text back into a double, independent of the
 * process locale. The shortest forms split a value into significant digits and a decimal exponent,
 * then lay these out in plain or exponent notation. The fixed and scientific forms instead take a
 * requested number of decimals and size their buffer for the longest possible result.
 */
#include "util/fmt_float.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <string_view>

namespace qn::util {
namespace {

template <class F>
std::string non_finite(F v) {
  // NaN is tested first because every comparison with it is false, so it would otherwise come out
  // as "inf".
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

// Shortest round-trip digits and decimal exponent of v (finite, non-zero):
// v ~= 0.d1d2d3... x 10^(exp10 + 1), i.e. digits "d1d2d3" with d1 at 10^exp10.
template <class F>
void shortest_digits(F v, std::string& digits, int& exp10) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  if (s.front() == '-') s.remove_prefix(1);
  auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  // atoi accepts the "+" that to_chars writes in "e+03"; the copy supplies the terminating NUL it
  // needs.
  exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

template <class F>
std::string shortest_fixed(F v) {
  if (!std::isfinite(v)) return non_finite(v);
  std::string out = std::signbit(v) ? "-" : "";
  // Zero has no leading digit to place; the sign bit keeps negative zero as "-0".
  if (v == 0) return out + "0";
  std::string digits;
  int exp10;
  shortest_digits(v, digits, exp10);
  const int n = static_cast<int>(digits.size());
  // By exponent: 0.00125 (digits "125", exponent -3) gives "0." plus two zeros plus "125"; 1500
  // ("15", 3) gets two zeros appended; 12.5 ("125", 1) is split after two digits.
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (exp10 + 1 >= n) {
    out += digits;
    out.append(static_cast<size_t>(exp10 + 1 - n), '0');
  } else {
    out += digits.substr(0, exp10 + 1);
    out += '.';
    out += digits.substr(exp10 + 1);
  }
  return out;
}

template <class F>
std::string debug_form(F v) {
  if (!std::isfinite(v)) return non_finite(v);
  F mag = std::fabs(v);
  // Zero stays out of the exponent form and becomes "0.0"; 1e16 gives "1e16", while 1e15 is
  // written in full with ".0".
  if (mag != 0 && (mag < F(1e-4) || mag >= F(1e16))) {
    std::string digits;
    int exp10;
    shortest_digits(v, digits, exp10);
    std::string out = std::signbit(v) ? "-" : "";
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exp10);
  }
  std::string out = shortest_fixed(v);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string format_f32_shortest(float value) { return shortest_fixed(value); }
std::string format_f64_shortest(double value) { return shortest_fixed(value); }
std::string format_f32_debug(float value) { return debug_form(value); }
std::string format_f64_debug(double value) { return debug_form(value); }

std::string format_fixed(double value, int decimals, bool always_sign) {
  // Handled here because to_chars would write "nan" in lower case.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : (always_sign ? "+inf" : "inf");
  return format_fixed_c(value, decimals, always_sign);
}

// std::to_chars with a precision writes what printf writes in the C locale;
// printf itself would take the decimal point of the process locale.
std::string format_fixed_c(double value, int decimals, bool always_sign) {
  // A negative precision would otherwise mean six decimals.
  decimals = std::max(decimals, 0);
  // Sign, the largest double's 309 integer digits, the point and the decimals.
  std::string out(static_cast<std::size_t>(decimals) + 320, '\0');
  // Writing starts at index 1, keeping index 0 free for a "+"; without one, that unused byte is
  // cut off.
  auto res = std::to_chars(out.data() + 1, out.data() + out.size(), value, std::chars_format::fixed, decimals);
  out.resize(static_cast<std::size_t>(res.ptr - out.data()));
  if (always_sign && out[1] != '-') {
    out[0] = '+';
    return out;
  }
  return out.substr(1);
}

std::string format_scientific_c(double value, int decimals) {
  decimals = std::max(decimals, 0);
  // Sign, digit, point and an exponent such as "e-308" need eight characters beyond the decimals.
  std::string out(static_cast<std::size_t>(decimals) + 16, '\0');
  auto res = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::scientific, decimals);
  out.resize(static_cast<std::size_t>(res.ptr - out.data()));
  return out;
}

// Text that does not start with a number gives 0, and anything after the number is ignored. The
// locale is created once and kept.
double read_double_c(std::string_view text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

std::string format_fixed3(double value, bool always_sign) { return format_fixed(value, 3, always_sign); }

}  // namespace qn::util
