#include "util/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace qn::util {

std::string json_double_text(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Shortest round-trip digits in the form d[.ddd]e<sign><exp>.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, end);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // drop the point
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -5 || exp > 15) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  std::string out = sign;
  if (exp < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return out;
}

void JsonPrettyWriter::newline_indent(std::size_t level) {
  out_.push_back('\n');
  out_.append(2 * level, ' ');
}

void JsonPrettyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (stack_.back().has_items) out_.push_back(',');
  stack_.back().has_items = true;
  newline_indent(stack_.size());
}

void JsonPrettyWriter::open(char c) {
  before_value();
  out_.push_back(c);
  stack_.push_back({});
}

void JsonPrettyWriter::close(char c) {
  const bool had = stack_.back().has_items;
  stack_.pop_back();
  if (had) newline_indent(stack_.size());
  out_.push_back(c);
}

void JsonPrettyWriter::begin_object() { open('{'); }
void JsonPrettyWriter::end_object() { close('}'); }
void JsonPrettyWriter::begin_array() { open('['); }
void JsonPrettyWriter::end_array() { close(']'); }

void JsonPrettyWriter::key(std::string_view name) {
  before_value();
  write_string(name);
  out_ += ": ";
  after_key_ = true;
}

void JsonPrettyWriter::string(std::string_view text) {
  before_value();
  write_string(text);
}

void JsonPrettyWriter::write_string(std::string_view text) {
  out_.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out_ += esc;
        } else {
          out_.push_back(ch);
        }
    }
  }
  out_.push_back('"');
}

void JsonPrettyWriter::u64(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void JsonPrettyWriter::i64(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void JsonPrettyWriter::u128(unsigned __int128 v) {
  before_value();
  char buf[40];
  std::size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  while (n) out_.push_back(buf[--n]);
}
void JsonPrettyWriter::f64(double v) {
  before_value();
  out_ += json_double_text(v);
}
void JsonPrettyWriter::null() {
  before_value();
  out_ += "null";
}

}  // namespace qn::util
