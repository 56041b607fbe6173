/*
 * Turns nodes of a parsed document into typed values and records, with errors that say what was
 * found and what was expected. Each check returns either its value or a failure holding a byte
 * count and a cause; the last function turns that into line and column once the original text is
 * at hand. Records are first matched to a list of member names, and a separate check then reports
 * the required ones that are absent.
 */
#include "util/json_record.h"

#include "util/fmt_float.h"

namespace qn::util {

using Type = JsonNode::Type;

std::unexpected<JsonFailure> json_fail_at(const JsonNode& n, std::string cause) {
  return std::unexpected(JsonFailure{n.end, std::move(cause)});
}

// Counts the value's first byte as read, so the column is that of an opening bracket or brace.
std::unexpected<JsonFailure> json_fail_at_start(const JsonNode& n, std::string cause) {
  return std::unexpected(JsonFailure{n.begin + 1, std::move(cause)});
}

std::string json_found(const JsonNode& n) {
  switch (n.type) {
    case Type::Null: return "null";
    case Type::Bool: return std::string("boolean `") + (n.boolean ? "true" : "false") + "`";
    case Type::Integer: return "integer `" + std::to_string(n.integer) + "`";
    case Type::Unsigned: return "integer `" + std::to_string(n.unsigned_) + "`";
    case Type::Float: {
      std::string t = format_f64_shortest(n.number);
      // The shortest form drops the fraction of a whole number, so 1.0 arrives as "1" and gets
      // ".0" back; otherwise it would read like an integer.
      if (t.find_first_of(".ni") == std::string::npos) t += ".0";
      return "floating point `" + t + "`";
    }
    case Type::String: return "string \"" + n.text + "\"";
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

std::unexpected<JsonFailure> json_invalid_type(const JsonNode& n, std::string_view expected) {
  std::string cause = "invalid type: " + json_found(n) + ", expected " + std::string(expected);
  // A container's end may lie many lines below, so its error points to where it opens.
  if (n.type == Type::Array || n.type == Type::Object) return json_fail_at_start(n, std::move(cause));
  return json_fail_at(n, std::move(cause));
}

// With a maximum of 255, both 300 and -1 are an "invalid value", while 1.0 is an "invalid type": a
// float is refused even when it is whole.
JsonResult<std::uint64_t> json_unsigned(const JsonNode& n, std::uint64_t max, std::string_view type_name) {
  if (n.type == Type::Unsigned && n.unsigned_ <= max) return n.unsigned_;
  if (n.type == Type::Unsigned || n.type == Type::Integer) {
    return json_fail_at(n, "invalid value: " + json_found(n) + ", expected " + std::string(type_name));
  }
  return json_invalid_type(n, type_name);
}

// Integers beyond 2^53 may be rounded, as a double cannot hold each of them.
JsonResult<double> json_number(const JsonNode& n, std::string_view type_name) {
  switch (n.type) {
    case Type::Unsigned: return static_cast<double>(n.unsigned_);
    case Type::Integer: return static_cast<double>(n.integer);
    case Type::Float: return n.number;
    default: return json_invalid_type(n, type_name);
  }
}

std::size_t json_array_size(const JsonNode& n) { return n.children.size() + n.packed_count; }

namespace {

// Integers are converted directly and not by way of double, so they are rounded only once.
float to_f32(Type type, std::uint64_t u, std::int64_t i, double d) {
  switch (type) {
    case Type::Unsigned: return static_cast<float>(u);
    case Type::Integer: return static_cast<float>(i);
    default: return static_cast<float>(d);
  }
}

}  // namespace

// `out` must have room for json_array_size(n) values. On failure the elements before the bad one
// have already been written.
JsonResult<void> json_f32_elements(const JsonDocument& doc, const JsonNode& n, float* out,
                                   std::string_view type_name) {
  for (std::size_t k = 0; k < n.children.size(); ++k) {
    const JsonNode& e = doc.child(n, k);
    if (e.type != Type::Unsigned && e.type != Type::Integer && e.type != Type::Float) {
      return json_invalid_type(e, type_name);
    }
    out[k] = to_f32(e.type, e.unsigned_, e.integer, e.number);
  }
  // Packed numbers follow the children in array order, so writing continues after them. They need
  // no type check, since the parser packs nothing but numbers.
  out += n.children.size();
  const JsonNumber* packed = doc.numbers.data() + n.packed_first;
  for (std::size_t k = 0; k < n.packed_count; ++k) {
    const JsonNumber& v = packed[k];
    out[k] = v.type == Type::Float      ? static_cast<float>(v.number)
             : v.type == Type::Unsigned ? static_cast<float>(v.unsigned_)
                                        : static_cast<float>(v.integer);
  }
  return {};
}

JsonResult<std::vector<const JsonNode*>> json_record_members(const JsonDocument& doc, const JsonNode& n,
                                                             std::string_view name,
                                                             std::span<const char* const> members,
                                                             std::size_t required) {
  // One slot per name, in the order of `members`; a slot left null means the member was absent.
  std::vector<const JsonNode*> out(members.size(), nullptr);
  const std::string expected = "struct " + std::string(name);
  if (n.type == Type::Array) {
    // Records have fewer than kJsonPackAfter members, so the elements checked
    // here all have their nodes even in a document read with packed numbers.
    if (n.children.size() > members.size()) {
      // Points to the first surplus element, not to the array.
      return json_fail_at_start(doc.child(n, members.size()), "trailing characters");
    }
    if (n.children.size() < required) {
      return json_fail_at(n, "invalid length " + std::to_string(n.children.size()) + ", expected " + expected +
                                 " with " + std::to_string(members.size()) +
                                 (members.size() == 1 ? " element" : " elements"));
    }
    // A shorter array that still has the required elements leaves the remaining slots null.
    for (std::size_t i = 0; i < n.children.size(); ++i) out[i] = &doc.child(n, i);
    return out;
  }
  if (n.type != Type::Object) return json_invalid_type(n, expected);
  // Members with unknown names are passed over, and absent ones are not reported here even when
  // required: json_require_members does that.
  for (std::size_t c = 0; c < n.children.size(); ++c) {
    const JsonNode& m = doc.child(n, c);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (m.key != members[i]) continue;
      if (out[i]) return std::unexpected(JsonFailure{m.key_end, "duplicate field `" + m.key + "`"});
      out[i] = &m;
    }
  }
  return out;
}

// Checks the first `count` slots, so required members must come first in the list and `values`
// must hold at least that many. The first gap in list order is reported, at the end of the record.
JsonResult<void> json_require_members(const JsonNode& record, const std::vector<const JsonNode*>& values,
                                      std::span<const char* const> members, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!values[i]) return json_fail_at(record, std::string("missing field `") + members[i] + "`");
  }
  return {};
}

// `text` must be the same text that was parsed, because the failure holds only an offset into it.
std::string json_failure_text(std::string_view text, const JsonFailure& f) {
  return json_error_text(text, f.consumed, f.cause);
}

}  // namespace qn::util
