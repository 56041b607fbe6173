// JSON text written member by member, pretty (two-space indentation, ": "
// after a key, empty containers as "{}" / "[]", no line break after the root)
// or compact (no white space at all). Texts get the short escapes
// (\b \t \n \f \r \" \\) and \u00XX for other control characters, everything
// else as its UTF-8 bytes. Numbers are written in the shortest round-trip
// digits, positional inside a window of decimal exponents and otherwise
// scientific with an explicit exponent sign; NaN and infinities as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qn::util {

// Doubles, positional for decimal exponents -5 .. 15:
// 1.0, 0.5, 1000000000000000.0, 1e+16, 1.5e+300, 0.00001, 1e-6, -0.0; "null" for NaN and infinities.
std::string json_double_text(double value);

// 32-bit floats, from the float's own shortest digits, positional for decimal
// exponents -6 .. 12: 2.0, 12.5, 0.000001, 1000000000000.0, 1e-7, 1.5e+13,
// 3.4028235e+38, -0.0; "null" for NaN and infinities.
std::string json_f32_text(float value);

enum class JsonLayout : std::uint8_t { Pretty, Compact };

// Appends to a caller-owned string, which must outlive the writer.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out, JsonLayout layout = JsonLayout::Pretty) : out_(&out), layout_(layout) {}
  JsonTextWriter(const JsonTextWriter&) = delete;
  JsonTextWriter& operator=(const JsonTextWriter&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A member name inside an object; the value follows.
  void key(std::string_view name);
  void string(std::string_view text);
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void u128(unsigned __int128 v);
  void f64(double v);  // json_double_text
  void f32(float v);   // json_f32_text
  void null();

  // Forgets an unfinished value, so the writer can start a new root (the text
  // written so far stays in the target).
  void reset() {
    stack_.clear();
    after_key_ = false;
  }

 private:
  void before_value();
  void write_string(std::string_view text);
  void open(char c);
  void close(char c);
  void newline_indent(std::size_t level);
  struct Frame {
    bool has_items = false;
  };
  std::string* out_;
  JsonLayout layout_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

namespace detail {
struct OwnedJsonText {
  std::string text_;
};
}  // namespace detail

// A pretty writer that owns its text.
class JsonPrettyWriter : private detail::OwnedJsonText, public JsonTextWriter {
 public:
  JsonPrettyWriter() : JsonTextWriter(text_, JsonLayout::Pretty) {}

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }
};

}  // namespace qn::util
