// Strict JSON reading (RFC 8259, one root value, nothing but white space after
// it) into a flat tree that keeps what a format reader needs and a general
// parser drops: every member of an object in order (duplicates included), the
// raw text of numbers beyond 64 bits, and where each value and key began and
// ended, so that errors can name a line and column. The parser walks the
// bytes once with an explicit stack of open containers (no recursion), so any
// nesting is safe; a depth limit, when given, counts every array and object,
// the root as the first ("recursion limit exceeded" at the one beyond).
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
  std::size_t begin = 0;       // byte offset of the value's first byte
  std::size_t end = 0;         // byte offset just after the value
  std::size_t key_end = 0;     // member of an object: byte offset just after its key
  // Array read with packed numbers: after its children come the elements
  // numbers[packed_first .. packed_first + packed_count) of the document, the
  // first of them at byte offset packed_begin.
  std::size_t packed_first = 0;
  std::size_t packed_count = 0;
  std::size_t packed_begin = 0;
};

// A number held in an array's packed run.
struct JsonNumber {
  JsonNode::Type type = JsonNode::Type::Unsigned;  // Unsigned, Integer or Float, as a node would have
  union {
    std::uint64_t unsigned_;
    std::int64_t integer;
    double number;
  };
};

struct JsonDocument {
  std::vector<JsonNode> nodes;  // nodes[0] is the root
  std::vector<JsonNumber> numbers;  // the packed runs of arrays
  const JsonNode& root() const { return nodes.front(); }
  const JsonNode& child(const JsonNode& n, std::size_t i) const { return nodes[n.children[i]]; }
};

inline constexpr int kJsonMaxDepth = 127;
inline constexpr std::size_t kJsonPackAfter = 16;

// "<cause> at line L column C" once `consumed` bytes of `text` were read: the
// line from 1, the column the number of bytes read on that line (0 when none,
// e.g. at the start of an empty text or just after a line feed).
std::string json_error_text(std::string_view text, std::size_t consumed, std::string_view cause);

// The document, or the parse error's text ("<cause> at line L column C"):
// "EOF while parsing a value", "trailing characters", "expected `,` or `]`",
// "expected `:`", "key must be a string", "invalid number", "invalid escape",
// "recursion limit exceeded", ... `max_depth` 0 sets no limit.
//
// With `pack_numbers`, an array whose first kJsonPackAfter elements are all
// numbers keeps the numbers after them in the document's packed store instead
// of one node each (a large numeric array then costs 16 bytes a value); an
// array that turns out to hold anything else gets ordinary child nodes for all
// its elements. Arrays of up to kJsonPackAfter elements, such as positional
// records, always have one node per element.
std::expected<JsonDocument, std::string> parse_json_strict(std::string_view text, int max_depth = kJsonMaxDepth,
                                                          bool pack_numbers = false);

}  // namespace qn::util
