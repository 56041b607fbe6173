/*
 * Appends JSON to the caller's string as the calls arrive, with no tree built in between. Values,
 * keys and opening brackets first go through before_value, which adds the comma and line break
 * they need, judged by the innermost open container and by whether a key was just written. The
 * caller keeps the calls well nested: a key is followed by its value and a begin by its own end,
 * as nothing here checks this. Both floating-point formats share one routine that lays out the
 * digits.
 */
#include "util/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace qn::util {

namespace {

// Lays out the shortest digits of a finite, non-zero value: positional when
// the decimal exponent lies in [lo, hi], otherwise d[.ddd]e<sign><exp>.
template <class T>
std::string shortest_text(T value, int lo, int hi) {
  // The longest shortest-form double in this notation takes 24 characters, so the buffer cannot
  // run out and `ec` needs no check.
  char buf[64];
  // Shortest round-trip digits in the form d[.ddd]e<sign><exp>.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // drop the point
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars takes no leading plus; left in place it would make the call fail and `exp` stay 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp < lo || exp > hi) {
    out += digits.front();
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // 0.00125 arrives as 1.25e-03: two zeros follow the point, then 125.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // 1500 has digits 15 and exponent 3, so int_len is 4 and two zeros are added: 1500.0. 12.5 has
    // digits 125 and int_len 2, so the point goes after 12.
    const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len);
    }
  }
  return out;
}

}  // namespace

std::string json_double_text(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  return shortest_text(value, -5, 15);
}

std::string json_f32_text(float value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0.0f) return std::signbit(value) ? "-0.0" : "0.0";
  // The float overload of to_chars finds the digits: 0.1f gives 0.1, while widening to double
  // first would give 0.10000000149011612.
  return shortest_text(value, -6, 12);
}

void JsonTextWriter::newline_indent(std::size_t level) {
  if (layout_ == JsonLayout::Compact) return;
  out_->push_back('\n');
  out_->append(2 * level, ' ');
}

void JsonTextWriter::before_value() {
  // The key already placed the comma and indentation for this member, so its value adds none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (stack_.back().has_items) out_->push_back(',');
  stack_.back().has_items = true;
  newline_indent(stack_.size());
}

void JsonTextWriter::open(char c) {
  before_value();
  out_->push_back(c);
  stack_.push_back({});
}

void JsonTextWriter::close(char c) {
  // Needs an open container. The pop comes before the indentation so that the bracket sits one
  // level further out than the items.
  const bool had = stack_.back().has_items;
  stack_.pop_back();
  if (had) newline_indent(stack_.size());
  out_->push_back(c);
}

void JsonTextWriter::begin_object() { open('{'); }
void JsonTextWriter::end_object() { close('}'); }
void JsonTextWriter::begin_array() { open('['); }
void JsonTextWriter::end_array() { close(']'); }

void JsonTextWriter::key(std::string_view name) {
  before_value();
  write_string(name);
  if (layout_ == JsonLayout::Compact) out_->push_back(':');
  else out_->append(": ");
  after_key_ = true;
}

void JsonTextWriter::string(std::string_view text) {
  before_value();
  write_string(text);
}

void JsonTextWriter::write_string(std::string_view text) {
  out_->push_back('"');
  std::size_t run = 0;  // start of the characters not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_->append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': *out_ += "\\\""; break;
      case '\\': *out_ += "\\\\"; break;
      case '\b': *out_ += "\\b"; break;
      case '\t': *out_ += "\\t"; break;
      case '\n': *out_ += "\\n"; break;
      case '\f': *out_ += "\\f"; break;
      case '\r': *out_ += "\\r"; break;
      default: {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        *out_ += esc;
      }
    }
  }
  out_->append(text, run, text.size() - run);
  out_->push_back('"');
}

void JsonTextWriter::u64(std::uint64_t v) {
  before_value();
  *out_ += std::to_string(v);
}
void JsonTextWriter::i64(std::int64_t v) {
  before_value();
  *out_ += std::to_string(v);
}
void JsonTextWriter::u128(unsigned __int128 v) {
  before_value();
  // The largest value has 39 digits. They come out lowest first and are copied backwards; do-while
  // gives zero its one digit.
  char buf[40];
  std::size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  while (n) out_->push_back(buf[--n]);
}
void JsonTextWriter::f64(double v) {
  before_value();
  *out_ += json_double_text(v);
}
void JsonTextWriter::f32(float v) {
  before_value();
  *out_ += json_f32_text(v);
}
void JsonTextWriter::boolean(bool v) {
  before_value();
  *out_ += v ? "true" : "false";
}
void JsonTextWriter::null() {
  before_value();
  *out_ += "null";
}

}  // namespace qn::util
