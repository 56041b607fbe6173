// The attribute kit of the network-op and core-op metadata events: value
// encoders, saturating count arithmetic, the two-member "fallback" object,
// the backend label tables and the common keys of the core-op events.
//
// Encoding rules: a count is an unsigned integer; a float is always a JSON
// floating-point number (a 32-bit float widened exactly, so 0.1f reads
// 0.10000000149011612, and a whole figure stays 12.0), written null when NaN
// or infinite, or 0 where an event writes 0 instead. Objects keep their keys
// in byte order and a later write of a key replaces the earlier value
// (MetaValue). Counts built from sizes saturate at 2^64 - 1.
//
// Thread safety: everything here is a pure function.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "tensor/observe.h"

namespace qn::tensor::attrs {

// ---------------------------------------------------------------------------
// Encoders.

inline MetaValue count(std::uint64_t v) { return MetaValue::uint(v); }
// Null when not finite.
inline MetaValue number(float v) { return MetaValue::f32(v); }
inline MetaValue number(double v) { return MetaValue::f64(v); }
// 0.0 when not finite.
inline MetaValue number_or_zero(float v) { return MetaValue::f32(std::isfinite(v) ? v : 0.0f); }
inline MetaValue number_or_zero(double v) { return MetaValue::f64(std::isfinite(v) ? v : 0.0); }
// Null when absent or not finite.
inline MetaValue optional_number(std::optional<double> v) { return v ? MetaValue::f64(*v) : MetaValue(); }
inline MetaValue optional_number(std::optional<float> v) { return v ? MetaValue::f32(*v) : MetaValue(); }
inline MetaValue optional_count(std::optional<std::uint64_t> v) { return v ? MetaValue::uint(*v) : MetaValue(); }
inline MetaValue optional_text(std::optional<std::string_view> v) { return v ? MetaValue::string(*v) : MetaValue(); }

// The same encoders writing one member of `d`.
inline void put_count(MetaValue& d, std::string_view key, std::uint64_t v) { d.put(key, count(v)); }
inline void put_number(MetaValue& d, std::string_view key, float v) { d.put(key, number(v)); }
inline void put_number(MetaValue& d, std::string_view key, double v) { d.put(key, number(v)); }
inline void put_number_or_zero(MetaValue& d, std::string_view key, float v) { d.put(key, number_or_zero(v)); }
inline void put_number_or_zero(MetaValue& d, std::string_view key, double v) { d.put(key, number_or_zero(v)); }
// Integer counts passed as other integer types must not pick the float overloads.
template <class T>
void put_number(MetaValue&, std::string_view, T) = delete;
template <class T>
void put_number_or_zero(MetaValue&, std::string_view, T) = delete;

// Several members of one encoding at once, as {key, value} rows. The rows take
// their values without narrowing, so a double or a signed count does not
// compile into a float or count row.
struct CountMember {
  std::string_view key;
  std::uint64_t value;
};
struct NumberMember {
  std::string_view key;
  float value;
};
struct FlagMember {
  std::string_view key;
  bool value;
};
inline void put_counts(MetaValue& d, std::initializer_list<CountMember> members) {
  for (const auto& [key, value] : members) put_count(d, key, value);
}
inline void put_numbers(MetaValue& d, std::initializer_list<NumberMember> members) {
  for (const auto& [key, value] : members) put_number(d, key, value);
}
inline void put_numbers_or_zero(MetaValue& d, std::initializer_list<NumberMember> members) {
  for (const auto& [key, value] : members) put_number_or_zero(d, key, value);
}
inline void put_flags(MetaValue& d, std::initializer_list<FlagMember> members) {
  for (const auto& [key, value] : members) d.put_bool(key, value);
}

// ---------------------------------------------------------------------------
// Saturating count arithmetic.

// a + b, saturating at 2^64 - 1.
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t s = a + b;
  return s < a ? ~std::uint64_t{0} : s;
}
// The product of the factors, left to right, saturating at 2^64 - 1; any 0
// factor gives 0, also after an earlier saturation.
std::uint64_t sat_mul(std::initializer_list<std::uint64_t> factors) noexcept;
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept { return sat_mul({a, b}); }
// a - b, floored at 0.
constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// ---------------------------------------------------------------------------
// The network-op "fallback" object: {"from": from, "message": message}, each
// member null when absent. (The tensor-op events write a four-member form, see
// op_fallback_attribute in observe.h.)
MetaValue network_fallback(std::optional<std::string_view> from, std::optional<std::string_view> message);
// The form of the emitters that take an optional fallback message: "from" is
// "wgpu". Puts "fallback" only when a message is given.
void put_network_fallback_message(MetaValue& d, const std::optional<std::string>& message);

// ---------------------------------------------------------------------------
// Label tables.

// TensorBackend codes: 0 "auto", 1 "cpu", 2 "wgpu"; "auto" for any other code.
std::string_view tensor_backend_code_label(std::uint8_t code);
// The execution context's softmax backend: 0 "auto", 1 "cpu", 2 "gpu";
// "auto" for any other code.
std::string_view softmax_backend_label(std::uint8_t code);
// BackendKind codes in the order of the type: 0 "wgpu", 1 "mps", 2 "cuda",
// 3 "hip", 4 "cpu"; "cpu" for any other code.
std::string_view backend_kind_code_label(std::uint8_t code);

// ---------------------------------------------------------------------------
// Core-op events.

// "qn_core_" followed by the operation's name.
std::string core_kind(std::string_view operation);
// The three keys every core-op event carries: "backend", "requested_backend"
// and "kind" = core_kind(operation).
void put_core_common(MetaValue& d, std::string_view operation, std::string_view backend = "cpu",
                     std::string_view requested = "auto");
// The same with "kind" given whole (for the emitters whose caller passes it).
void put_core_common_kind(MetaValue& d, std::string_view kind, std::string_view backend = "cpu",
                          std::string_view requested = "auto");
// A fresh core-op attribute object holding the three common keys.
MetaValue core_object(std::string_view operation);
// A fresh event object labelled "backend", "requested_backend", "kernel" (in
// the second form) and "kind".
MetaValue labelled_object(std::string_view backend, std::string_view requested, std::string_view kind);
MetaValue labelled_object(std::string_view backend, std::string_view requested, std::string_view kernel,
                          std::string_view kind);

}  // namespace qn::tensor::attrs
