// Number texts shared by every error message of the system.
#pragma once

#include <string>
#include <string_view>

namespace qn::util {

// Shortest decimal that reads back as the same f32, never in exponent form and
// without a trailing ".0": 1 -> "1", -0.5 -> "-0.5", 1e-7 -> "0.0000001",
// NaN -> "NaN", infinities -> "inf" / "-inf".
std::string format_f32_shortest(float value);

// The same rule for f64.
std::string format_f64_shortest(double value);

// Diagnostic form: at least one fractional digit ("1.0"), exponent form when the
// magnitude is below 1e-4 or at least 1e16 ("1e-7", "1.5e16"); "NaN", "inf".
std::string format_f32_debug(float value);
std::string format_f64_debug(double value);

// Fixed notation with exactly three decimals, rounded from the exact value
// (printf "%.3f"): 0.1234 -> "0.123", -0.0004 -> "-0.000" (negative zero keeps
// its sign); NaN -> "NaN", infinities -> "inf" / "-inf". With `always_sign` a
// positive value or positive zero gets a "+" ("+0.000", "+inf").
std::string format_fixed3(double value, bool always_sign = false);

// The same form with `decimals` digits after the point (0 to 17).
std::string format_fixed(double value, int decimals, bool always_sign = false);

// printf "%.*f" ("%+.*f" with `always_sign`) and "%.*e" as the C locale writes
// them, whatever locale the process has set: always a "." decimal point, no
// digit grouping; "nan", "-nan", "inf", "-inf" for the non-finite values.
std::string format_fixed_c(double value, int decimals, bool always_sign = false);
std::string format_scientific_c(double value, int decimals);

// strtod of `text` in the C locale (the process locale may use a decimal
// comma): out-of-range values round to zero, a subnormal or an infinity, as
// strtod does, and errno tells ERANGE.
double read_double_c(std::string_view text);

}  // namespace qn::util
