// Strict JSON reading (RFC 8259, one root value, nothing but white space after
// it) into a flat tree that keeps what a format reader needs and a general
// parser drops: every member of an object in order (duplicates included), the
// raw text of numbers beyond 64 bits, and where each value ended, so that
// errors can name a line and column. Parsing is nlohmann-json's SAX parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qn::util {

struct JsonNode {
  enum class Type : std::uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Integer: a negative integer
  std::uint64_t unsigned_ = 0; // Unsigned: a non-negative integer up to 2^64 - 1
  double number = 0.0;         // Float, and integers beyond 64 bits
  std::string text;            // String: the value; Float: the number's raw text
  std::string key;             // member name, for a member of an object
  std::vector<std::uint32_t> children;
  std::size_t end = 0;         // byte offset just after the value
};

struct JsonDocument {
  std::vector<JsonNode> nodes;  // nodes[0] is the root
  const JsonNode& root() const { return nodes.front(); }
  const JsonNode& child(const JsonNode& n, std::size_t i) const { return nodes[n.children[i]]; }
};

// "<cause> at line L column C" for the byte offset `pos` of `text` (lines and
// columns from 1; the column counts bytes).
std::string json_error_text(std::string_view text, std::size_t pos, std::string_view cause);

// The document, or the parse error's text ("<cause> at line L column C").
std::expected<JsonDocument, std::string> parse_json_strict(std::string_view text);

}  // namespace qn::util
