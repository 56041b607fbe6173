// Pretty JSON text with two-space indentation, written member by member:
// empty containers as "{}" / "[]", no line break after the root, texts with
// the short escapes (\b \t \n \f \r \" \\) and \u00XX for other control
// characters, everything else as its UTF-8 bytes, and doubles in the shortest
// round-trip digits (positional for decimal exponents -5 .. 15, otherwise
// scientific with an explicit exponent sign); NaN and infinities as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qn::util {

// 1.0, 0.5, 1000000000000000.0, 1e+16, 1.5e+300, 0.00001, 1e-6, -0.0;
// "null" for NaN and infinities.
std::string json_double_text(double value);

class JsonPrettyWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A member name inside an object; the value follows.
  void key(std::string_view name);
  void string(std::string_view text);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void u128(unsigned __int128 v);
  void f64(double v);
  void null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void write_string(std::string_view text);
  void open(char c);
  void close(char c);
  void newline_indent(std::size_t level);
  struct Frame {
    bool has_items = false;
  };
  std::vector<Frame> stack_;
  bool after_key_ = false;
  std::string out_;
};

}  // namespace qn::util
