// Reading typed records out of a strict JSON tree (util/json_reader.h): a
// record is an object whose members may come in any order (unknown ones
// skipped, repeats refused) or a positional array of its members in declared
// order. Failures carry the cause and how far reading had got, in the texts
// callers show: "missing field `x`", "duplicate field `x`", "invalid type:
// string \"a\", expected u64", "invalid value: integer `-1`, expected u32",
// "invalid length 3, expected struct R with 10 elements".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_reader.h"

namespace qn::util {

struct JsonFailure {
  std::size_t consumed = 0;  // bytes read when the failure was met
  std::string cause;
};

template <class T>
using JsonResult = std::expected<T, JsonFailure>;

// Failure after the whole of `n` was read.
std::unexpected<JsonFailure> json_fail_at(const JsonNode& n, std::string cause);
// Failure once the first byte of `n` was read.
std::unexpected<JsonFailure> json_fail_at_start(const JsonNode& n, std::string cause);

// What was found, as failures describe it: null, boolean `true`, integer `3`,
// floating point `1.5`, string "a", sequence, map.
std::string json_found(const JsonNode& n);
// "invalid type: <found>, expected <expected>", after a scalar or at the
// start of a container.
std::unexpected<JsonFailure> json_invalid_type(const JsonNode& n, std::string_view expected);

// A non-negative integer up to `max`; `type_name` names the type in failures
// ("u32", "u64", "usize").
JsonResult<std::uint64_t> json_unsigned(const JsonNode& n, std::uint64_t max, std::string_view type_name);
// Any JSON number as a double; anything else is an invalid type.
JsonResult<double> json_number(const JsonNode& n, std::string_view type_name);

// The element count of the array `n`, packed or not.
std::size_t json_array_size(const JsonNode& n);
// The elements of the array `n` as 32-bit floats into out[0 .. size): an
// integer to the nearest float, any other number through its double (beyond
// the float range an infinity); the first element that is not a number fails
// with "invalid type: <found>, expected <type_name>".
JsonResult<void> json_f32_elements(const JsonDocument& doc, const JsonNode& n, float* out,
                                   std::string_view type_name);

// The member values of the record `n` by declared position (null when absent);
// records have fewer than kJsonPackAfter members.
// The array form must hold at least `required` and at most members.size()
// values; `name` is the record's name in failures ("struct <name>").
JsonResult<std::vector<const JsonNode*>> json_record_members(const JsonDocument& doc, const JsonNode& n,
                                                             std::string_view name,
                                                             std::span<const char* const> members,
                                                             std::size_t required);

// "missing field `<member>`" for the first of the leading `count` members that
// is absent, in declared order.
JsonResult<void> json_require_members(const JsonNode& record, const std::vector<const JsonNode*>& values,
                                      std::span<const char* const> members, std::size_t count);

// The failure as "<cause> at line L column C" of `text`.
std::string json_failure_text(std::string_view text, const JsonFailure& f);

}  // namespace qn::util
