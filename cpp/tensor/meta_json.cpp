/*
 * Turns MetaValue trees into JSON text and converts them to and from nlohmann::json. The text path
 * appends recursively to one shared string without building a library tree, yet borrows the
 * library's escaping and float format so that values read the same. The two converters walk the
 * tree in the same recursive way, one call level per nesting level.
 */
#include "tensor/meta_json.h"

#include <array>
#include <charconv>
#include <cmath>

namespace qn::tensor {

namespace {

// A string as nlohmann-json writes it: texts of printable ASCII without a
// quote or backslash go out as they are; anything else (escapes, UTF-8
// checking and its error) is left to the library.
void append_string(std::string& out, std::string_view s) {
  bool plain = true;
  for (const char c : s) {
    // Where char is signed, bytes from 0x80 up would be negative; the cast lets the range tests
    // see them as 128 to 255.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    // dump() throws on invalid UTF-8, and the exception passes out through meta_value_dump.
    out += nlohmann::json(std::string(s)).dump();
    return;
  }
  out += '"';
  out.append(s);
  out += '"';
}

template <class Int>
void append_integer(std::string& out, Int v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room and its error code needs no check.
  std::array<char, 24> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), r.ptr);
}

void append_value(std::string& out, const MetaValue& v) {
  switch (v.kind()) {
    case MetaValue::Kind::Null: out += "null"; return;
    case MetaValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case MetaValue::Kind::UInt: append_integer(out, v.as_uint()); return;
    case MetaValue::Kind::Int: append_integer(out, v.as_int()); return;
    case MetaValue::Kind::Float: {
      const double x = v.as_float();
      // JSON has no NaN or infinity, and the library's to_chars accepts finite input only, so this
      // test must come first.
      if (!std::isfinite(x)) {
        out += "null";
        return;
      }
      // The library's own shortest round-trip form ("64.0", "1e+30").
      std::array<char, 64> buf;
      char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), x);
      out.append(buf.data(), end);
      return;
    }
    case MetaValue::Kind::String: append_string(out, v.as_string()); return;
    case MetaValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const MetaValue& item : v.items()) {
        if (!first) out += ',';
        first = false;
        append_value(out, item);
      }
      out += ']';
      return;
    }
    case MetaValue::Kind::Object: {
      out += '{';
      // Members go out in index order, whereas nlohmann::json sorts its keys, so this text can
      // differ in order from dumping meta_value_to_json's result.
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != 0) out += ',';
        append_string(out, v.key_at(i));
        out += ':';
        append_value(out, v.value_at(i));
      }
      out += '}';
      return;
    }
  }
  out += "null";
}

}  // namespace

std::string meta_value_dump(const MetaValue& value) {
  std::string out;
  out.reserve(256);
  append_value(out, value);
  return out;
}

nlohmann::json meta_value_to_json(const MetaValue& v) {
  switch (v.kind()) {
    case MetaValue::Kind::Null: return nullptr;
    case MetaValue::Kind::Bool: return v.as_bool();
    case MetaValue::Kind::UInt: return v.as_uint();
    case MetaValue::Kind::Int: return v.as_int();
    case MetaValue::Kind::Float: return v.as_float();
    case MetaValue::Kind::String: return v.as_string();
    case MetaValue::Kind::Array: {
      // Starting from an explicit array keeps an empty one as [] rather than null; the object case
      // does the same for {}.
      auto out = nlohmann::json::array();
      for (const auto& item : v.items()) out.push_back(meta_value_to_json(item));
      return out;
    }
    case MetaValue::Kind::Object: {
      auto out = nlohmann::json::object();
      // Assigning through operator[] means that a repeated key would keep its last value.
      for (std::size_t i = 0; i < v.size(); ++i) out[std::string(v.key_at(i))] = meta_value_to_json(v.value_at(i));
      return out;
    }
  }
  return nullptr;
}

MetaValue meta_value_from_json(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: return MetaValue::boolean(v.get<bool>());
    case T::number_unsigned: return MetaValue::uint(v.get<std::uint64_t>());
    case T::number_integer: {
      const auto i = v.get<std::int64_t>();
      // The sign picks the kind: a signed 5 comes back as uint 5, while -3 stays an integer. An
      // Int of 5 therefore does not keep its kind through a round trip.
      return i < 0 ? MetaValue::integer(i) : MetaValue::uint(static_cast<std::uint64_t>(i));
    }
    case T::number_float: return MetaValue::f64(v.get<double>());
    case T::string: return MetaValue::string(v.get_ref<const std::string&>());
    case T::array: {
      MetaValue out = MetaValue::array();
      for (const auto& item : v) out.push(meta_value_from_json(item));
      return out;
    }
    case T::object: {
      MetaValue out = MetaValue::object();
      for (const auto& [key, item] : v.items()) out.put(key, meta_value_from_json(item));
      return out;
    }
    // Binary and discarded values have no counterpart here and end up like null, as a default
    // MetaValue.
    case T::binary:
    case T::discarded:
    case T::null: break;
  }
  return MetaValue();
}

}  // namespace qn::tensor
