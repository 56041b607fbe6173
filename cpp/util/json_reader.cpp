/*
 * Reads JSON text in one forward pass into a flat vector of nodes linked by index. The run loop
 * alternates between reading a value, which may open containers, and closing containers or
 * stepping over commas. Scalars and containers enter the tree through one function that attaches
 * them to the innermost open container, while long runs of numbers may go to a compact store and
 * be read again as nodes if the array turns out to be mixed. The first failure stops the parse,
 * and its byte count becomes a line and column.
 */
#include "util/json_reader.h"

#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdlib>

#include "util/fmt_float.h"

namespace qn::util {

namespace {

struct ParseError {
  std::size_t consumed;
  const char* cause;
};

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the code point as one to four bytes, six bits in each continuation byte: 0x20AC becomes
// E2 82 AC. It does not check for surrogates or values above 0x10FFFF; escape() has ruled both out
// before calling.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// i_ is the next unread byte throughout. Open containers are remembered by node index and not by
// pointer, because appending a node may move the whole vector.
class Parser {
 public:
  Parser(std::string_view text, JsonDocument& doc, int max_depth, bool pack_numbers)
      : s_(text), doc_(doc), max_depth_(max_depth), pack_(pack_numbers) {}

  // Parses the root value and the white space after it. Containers are kept
  // on an explicit stack, so nesting never deepens the call stack.
  bool run() {
    for (;;) {
      if (!value()) return false;
      // After a value: close every container that ends here, then move on to
      // the next element or member.
      for (;;) {
        if (open_.empty()) {
          skip_space();
          if (i_ < s_.size()) return fail(i_ + 1, "trailing characters");
          return true;
        }
        const std::uint32_t top = open_.back();
        const bool object = doc_.nodes[top].type == JsonNode::Type::Object;
        skip_space();
        if (i_ >= s_.size()) return fail(i_, object ? "EOF while parsing an object" : "EOF while parsing a list");
        const unsigned char c = at(i_);
        if (c == (object ? '}' : ']')) {
          ++i_;
          close();
          // The container just closed is itself a finished value of its parent, so the same checks
          // run again: in "[[1]]" both closing brackets are handled here after a single call of
          // value().
          continue;
        }
        if (c != ',') return fail(i_ + 1, object ? "expected `,` or `}`" : "expected `,` or `]`");
        ++i_;
        skip_space();
        if (object) {
          if (!member_key(false)) return false;
        } else if (i_ < s_.size() && at(i_) == ']') {
          // Caught here because value() would report the bracket as "expected value". For objects,
          // member_key(false) makes the matching check.
          return fail(i_ + 1, "trailing comma");
        }
        break;
      }
    }
  }

  const ParseError& error() const { return err_; }

 private:
  bool fail(std::size_t consumed, const char* cause) {
    err_ = {consumed, cause};
    return false;
  }
  void skip_space() {
    while (i_ < s_.size() && is_space(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  unsigned char at(std::size_t k) const { return static_cast<unsigned char>(s_[k]); }

  // Appends a node at the current position as a child of the innermost open
  // container (taking the pending key inside an object).
  std::uint32_t add(JsonNode::Type type) {
    // A packed run cannot be followed by a node, so the earlier numbers get their nodes first.
    // This has to happen before the index is taken, since unpacking appends nodes itself.
    if (!open_.empty() && doc_.nodes[open_.back()].packed_count > 0) unpack(open_.back());
    const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    doc_.nodes.emplace_back();
    JsonNode& n = doc_.nodes.back();
    n.type = type;
    // Callers that have already read past the value must set i_ back to its start before calling,
    // or begin would be wrong.
    n.begin = i_;
    if (!open_.empty()) {
      // Taken only after emplace_back, which may reallocate the vector and would leave an earlier
      // reference dangling.
      JsonNode& parent = doc_.nodes[open_.back()];
      if (parent.type == JsonNode::Type::Object) {
        n.key = std::move(key_);
        n.key_end = key_end_;
      }
      parent.children.push_back(index);
    }
    return index;
  }

  // The innermost open array when its next number goes to the packed store:
  // it is packing already, or its kJsonPackAfter children are all numbers.
  JsonNode* packing_array() {
    // While unpacking, numbers must become nodes; without this check the array would start packing
    // again as soon as it is back at kJsonPackAfter children.
    if (!pack_ || unpacking_ || open_.empty()) return nullptr;
    JsonNode& a = doc_.nodes[open_.back()];
    if (a.type != JsonNode::Type::Array) return nullptr;
    if (a.packed_count > 0) return &a;
    // The exact comparison means the children are scanned at most once per array. An array that
    // fails the scan, or has been unpacked, grows past this size and stays with ordinary nodes.
    if (a.children.size() != kJsonPackAfter) return nullptr;
    for (const std::uint32_t c : a.children) {
      const JsonNode::Type t = doc_.nodes[c].type;
      if (t != JsonNode::Type::Unsigned && t != JsonNode::Type::Integer && t != JsonNode::Type::Float) return nullptr;
    }
    return &a;
  }

  // Gives the packed numbers of `array` (the innermost open container, so its
  // run is the last one in the store) ordinary nodes, reading them again from
  // the text, which is known to hold them.
  void unpack(std::uint32_t array) {
    const std::size_t first = doc_.nodes[array].packed_first;
    const std::size_t count = doc_.nodes[array].packed_count;
    // Cleared before any number is read again: add() unpacks whenever this count is above zero and
    // would otherwise call back into this function.
    doc_.nodes[array].packed_count = 0;
    // Cutting the store at the start of the run removes just this array's numbers, because runs of
    // arrays closed earlier lie before it.
    doc_.numbers.resize(first);
    const std::size_t resume = i_;
    i_ = doc_.nodes[array].packed_begin;
    unpacking_ = true;
    // With 18 numbers followed by a string, the last two are packed; they are reread here as
    // children 16 and 17, and the string then becomes child 18. The result of number() can be
    // ignored because the same text has already parsed.
    for (std::size_t k = 0; k < count; ++k) {
      if (k > 0) {
        skip_space();
        ++i_;  // the comma
        skip_space();
      }
      number();
    }
    unpacking_ = false;
    i_ = resume;
  }

  void close() {
    doc_.nodes[open_.back()].end = i_;
    open_.pop_back();
  }

  // A member's key and colon (white space before the key already skipped);
  // `first` allows the object to close right away.
  bool member_key(bool first) {
    if (i_ >= s_.size()) return fail(i_, "EOF while parsing an object");
    if (at(i_) != '"') return fail(i_ + 1, !first && at(i_) == '}' ? "trailing comma" : "key must be a string");
    // add() moved the previous key out, so the string is cleared before it is filled again.
    key_.clear();
    if (!string(key_)) return false;
    // Kept beside the key until add() stores both in the member's node, where it gives the
    // position for errors about the key.
    key_end_ = i_;
    skip_space();
    if (i_ >= s_.size()) return fail(i_, "EOF while parsing an object");
    if (at(i_) != ':') return fail(i_ + 1, "expected `:`");
    ++i_;
    return true;
  }

  // One value, or the opening of containers down to the first scalar or
  // unopened position: "[[1" opens two arrays and reads 1; "[]" opens and
  // closes one.
  bool value() {
    for (;;) {
      skip_space();
      if (i_ >= s_.size()) return fail(i_, "EOF while parsing a value");
      const unsigned char c = at(i_);
      switch (c) {
        case 'n': return literal("null", JsonNode::Type::Null, false);
        case 't': return literal("true", JsonNode::Type::Bool, true);
        case 'f': return literal("false", JsonNode::Type::Bool, false);
        case '"': {
          // Added before the text is read so that begin is the opening quote. The node is then
          // reached by index to fill in the text.
          const std::uint32_t n = add(JsonNode::Type::String);
          std::string text;
          if (!string(text)) return false;
          doc_.nodes[n].text = std::move(text);
          doc_.nodes[n].end = i_;
          return true;
        }
        case '[':
        case '{': {
          // Counts the container about to open: with a limit of 127, 127 nested arrays pass and
          // the bracket of the next one fails.
          if (max_depth_ > 0 && open_.size() + 1 > static_cast<std::size_t>(max_depth_)) {
            return fail(i_ + 1, "recursion limit exceeded");
          }
          const bool object = c == '{';
          open_.push_back(add(object ? JsonNode::Type::Object : JsonNode::Type::Array));
          ++i_;
          skip_space();
          if (i_ < s_.size() && at(i_) == (object ? '}' : ']')) {
            ++i_;
            close();
            return true;
          }
          // The first key must be pending before the loop reads the member's value, because add()
          // attaches it to the next node.
          if (object && !member_key(true)) return false;
          continue;
        }
        default:
          if (c == '-' || is_digit(c)) return number();
          return fail(i_ + 1, "expected value");
      }
    }
  }

  // Compares byte by byte so that the error falls on the first wrong one: "nulx" fails with 4
  // bytes consumed, while "nul" ends early with 3. i_ stays at the start until the node is added.
  // What follows the word is left to the caller's checks.
  bool literal(std::string_view word, JsonNode::Type type, bool boolean) {
    const std::size_t start = i_;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (start + k >= s_.size()) return fail(s_.size(), "EOF while parsing a value");
      if (s_[start + k] != word[k]) return fail(start + k + 1, "expected ident");
    }
    const std::uint32_t n = add(type);
    i_ = start + word.size();
    doc_.nodes[n].boolean = boolean;
    doc_.nodes[n].end = i_;
    return true;
  }

  // A string at the opening quote; leaves the position after the closing one.
  bool string(std::string& out) {
    ++i_;
    for (;;) {
      // Plain ASCII is copied in whole runs; the loop stops at a quote, a backslash, a control
      // character or a byte of 0x80 and above, each handled below.
      const std::size_t run = i_;
      while (i_ < s_.size() && at(i_) >= 0x20 && at(i_) < 0x80 && at(i_) != '"' && at(i_) != '\\') ++i_;
      out.append(s_.data() + run, i_ - run);
      if (i_ >= s_.size()) return fail(i_, "EOF while parsing a string");
      const unsigned char c = at(i_);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail(i_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (!utf8(out)) return false;
    }
  }

  bool hex4(std::uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail(i_, "EOF while parsing a string");
      const int h = hex_value(at(i_));
      // Advances before the digit is judged, so the reported count includes a bad digit.
      ++i_;
      if (h < 0) return fail(i_, "invalid escape");
      cp = cp * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  bool escape(std::string& out) {
    ++i_;
    if (i_ >= s_.size()) return fail(i_, "EOF while parsing a string");
    const unsigned char e = at(i_++);
    switch (e) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail(i_, "invalid escape");
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(i_, "lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i_ + 1 >= s_.size() || at(i_) != '\\' || at(i_ + 1) != 'u') {
        return fail(i_, "unexpected end of hex escape");
      }
      i_ += 2;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail(i_, "lone leading surrogate in hex escape");
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes, copied as it is.
  bool utf8(std::string& out) {
    const unsigned char c = at(i_);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // C0 and C1 could only start overlong two-byte forms and bytes above F4 would exceed 0x10FFFF,
    // so they are refused as lead bytes, as are stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return fail(i_ + 1, "invalid unicode code point");
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i_ + k >= s_.size()) return fail(s_.size(), "EOF while parsing a string");
      const unsigned char t = at(i_ + k);
      if ((t & 0xC0) != 0x80) return fail(i_ + k + 1, "invalid unicode code point");
      cp = (cp << 6) | (t & 0x3F);
    }
    // Needs the decoded value: E0 80 AF decodes to 0x2F, which fits in one byte, and ED A0 80
    // decodes to the surrogate 0xD800. Both are refused.
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return fail(i_ + len, "invalid unicode code point");
    }
    out.append(s_.data() + i_, len);
    i_ += len;
    return true;
  }

  // Checks the grammar by hand first, then picks the narrowest form: Unsigned, Integer for
  // negatives, or Float for fractions, exponents and integers that do not fit.
  bool number() {
    const std::size_t start = i_;
    const bool negative = at(i_) == '-';
    if (negative) ++i_;
    if (i_ >= s_.size()) return fail(i_, "EOF while parsing a value");
    if (!is_digit(at(i_))) return fail(i_ + 1, "invalid number");
    // Integer digits, accumulated while they fit in 64 bits.
    std::uint64_t mag = 0;
    bool wide = false;
    if (at(i_) == '0') {
      ++i_;
      if (i_ < s_.size() && is_digit(at(i_))) return fail(i_ + 1, "invalid number");
    } else {
      while (i_ < s_.size() && is_digit(at(i_))) {
        const auto d = static_cast<std::uint64_t>(at(i_) - '0');
        // Tests before multiplying, so mag never wraps. 18446744073709551615 still fits; ending in
        // 6 it sets wide, after which mag is no longer used.
        if (mag > (UINT64_MAX - d) / 10) wide = true;
        else mag = mag * 10 + d;
        ++i_;
      }
    }
    bool fraction = false;
    if (i_ < s_.size() && at(i_) == '.') {
      fraction = true;
      ++i_;
      if (i_ >= s_.size()) return fail(i_, "EOF while parsing a value");
      if (!is_digit(at(i_))) return fail(i_ + 1, "invalid number");
      while (i_ < s_.size() && is_digit(at(i_))) ++i_;
    }
    if (i_ < s_.size() && (at(i_) == 'e' || at(i_) == 'E')) {
      fraction = true;
      ++i_;
      if (i_ < s_.size() && (at(i_) == '+' || at(i_) == '-')) ++i_;
      if (i_ >= s_.size()) return fail(i_, "EOF while parsing a value");
      if (!is_digit(at(i_))) return fail(i_ + 1, "invalid number");
      while (i_ < s_.size() && is_digit(at(i_))) ++i_;
    }
    const std::string_view raw = s_.substr(start, i_ - start);
    const std::size_t end = i_;
    // The pointer stays valid through pack(), which appends to the numbers and not to the nodes.
    JsonNode* packed = packing_array();
    if (!fraction && !wide) {
      // One more than INT64_MAX is allowed because -9223372036854775808 is representable; anything
      // lower falls through to the double.
      const bool fits_negative = mag <= static_cast<std::uint64_t>(INT64_MAX) + 1;
      // "-0" becomes Unsigned 0 and loses its sign, whereas "-0.0" is read as a Float and keeps
      // it.
      if (!negative || mag == 0) {
        if (packed) {
          pack(*packed, JsonNode::Type::Unsigned, start).unsigned_ = mag;
          return true;
        }
        i_ = start;
        const std::uint32_t n = add(JsonNode::Type::Unsigned);
        doc_.nodes[n].unsigned_ = mag;
        doc_.nodes[n].end = i_ = end;
        return true;
      }
      if (fits_negative) {
        if (packed) {
          // The unsigned subtraction wraps and the cast restores the sign: a magnitude of 5
          // becomes 2^64 - 5, then -5.
          pack(*packed, JsonNode::Type::Integer, start).integer = static_cast<std::int64_t>(0 - mag);
          return true;
        }
        i_ = start;
        const std::uint32_t n = add(JsonNode::Type::Integer);
        doc_.nodes[n].integer = static_cast<std::int64_t>(0 - mag);
        doc_.nodes[n].end = i_ = end;
        return true;
      }
    }
    double v = 0.0;
    const auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as (signed) zero or a subnormal, overflow is refused.
      // strtod in the C locale: the process locale may use a decimal comma,
      // which would stop the read at the point ("1.5e-400" read as 1).
      errno = 0;
      v = read_double_c(raw);
      // ERANGE also covers underflow, so the value decides: "1e400" is refused and "1e-400" is
      // accepted.
      if (errno == ERANGE && (v == HUGE_VAL || v == -HUGE_VAL)) return fail(end, "number out of range");
    } else if (ec != std::errc{} || p != raw.data() + raw.size()) {
      return fail(end, "invalid number");
    }
    if (packed) {
      pack(*packed, JsonNode::Type::Float, start).number = v;
      return true;
    }
    i_ = start;
    const std::uint32_t n = add(JsonNode::Type::Float);
    doc_.nodes[n].number = v;
    doc_.nodes[n].text = std::string(raw);
    doc_.nodes[n].end = i_ = end;
    return true;
  }

  // The first number of a run fixes where it starts in the store and in the text. The caller must
  // fill the union member that matches `type` before another number is appended, since that may
  // invalidate the reference.
  JsonNumber& pack(JsonNode& array, JsonNode::Type type, std::size_t begin) {
    if (array.packed_count == 0) {
      array.packed_first = doc_.numbers.size();
      array.packed_begin = begin;
    }
    ++array.packed_count;
    JsonNumber& n = doc_.numbers.emplace_back();
    n.type = type;
    return n;
  }

  std::string_view s_;
  JsonDocument& doc_;
  std::size_t i_ = 0;
  int max_depth_;
  bool pack_;
  bool unpacking_ = false;
  std::vector<std::uint32_t> open_;  // open containers, innermost last
  std::string key_;                  // key of the member being read
  std::size_t key_end_ = 0;
  ParseError err_{0, ""};
};

}  // namespace

std::string json_error_text(std::string_view text, std::size_t consumed, std::string_view cause) {
  std::size_t line = 1, column = 0;
  // Clamped so that a count beyond the text cannot read past its end.
  const std::size_t stop = consumed < text.size() ? consumed : text.size();
  for (std::size_t i = 0; i < stop; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  std::string out(cause);
  out += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return out;
}

std::expected<JsonDocument, std::string> parse_json_strict(std::string_view text, int max_depth, bool pack_numbers) {
  // The parser fills this document by reference; after a failure the partly built tree is dropped
  // and only the error text is returned.
  JsonDocument doc;
  Parser parser(text, doc, max_depth, pack_numbers);
  if (!parser.run()) return std::unexpected(json_error_text(text, parser.error().consumed, parser.error().cause));
  return doc;
}

}  // namespace qn::util
