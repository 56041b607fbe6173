#include "util/json_reader.h"

#include <iterator>
#include <nlohmann/json.hpp>

namespace qn::util {

namespace {

// A character iterator that counts how far the parser has read, so that each
// event knows where its value ended.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, std::size_t* count) : p_(p), count_(count) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (count_) ++*count_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator t = *this;
    ++*this;
    return t;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* count_ = nullptr;
};

class TreeBuilder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  TreeBuilder(JsonDocument& doc, const std::size_t& read, std::string_view text)
      : doc_(doc), read_(read), text_(text) {}

  bool null() { return leaf(JsonNode::Type::Null); }
  bool boolean(bool v) {
    JsonNode& n = add(JsonNode::Type::Bool);
    n.boolean = v;
    return done_leaf();
  }
  bool number_integer(number_integer_t v) {
    JsonNode& n = add(v < 0 ? JsonNode::Type::Integer : JsonNode::Type::Unsigned);
    if (v < 0) n.integer = v;
    else n.unsigned_ = static_cast<std::uint64_t>(v);
    return done_leaf();
  }
  bool number_unsigned(number_unsigned_t v) {
    JsonNode& n = add(JsonNode::Type::Unsigned);
    n.unsigned_ = v;
    return done_leaf();
  }
  bool number_float(number_float_t v, const string_t& raw) {
    JsonNode& n = add(JsonNode::Type::Float);
    n.number = v;
    n.text = raw;
    return done_leaf();
  }
  bool string(string_t& v) {
    JsonNode& n = add(JsonNode::Type::String);
    n.text = std::move(v);
    return done_leaf();
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    add(JsonNode::Type::Object);
    open_.push_back(static_cast<std::uint32_t>(doc_.nodes.size() - 1));
    return true;
  }
  bool key(string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    add(JsonNode::Type::Array);
    open_.push_back(static_cast<std::uint32_t>(doc_.nodes.size() - 1));
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // nlohmann's text is "[json.exception.parse_error.N] parse error at line L, column C: <cause>".
    const std::size_t colon = what.find(": ");
    std::string cause = colon == std::string::npos ? what : what.substr(colon + 2);
    const std::size_t at = position > 0 ? position - 1 : 0;
    error_ = json_error_text(text_, at, cause);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  JsonNode& add(JsonNode::Type t) {
    const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    doc_.nodes.emplace_back();
    JsonNode& n = doc_.nodes.back();
    n.type = t;
    if (!open_.empty()) {
      JsonNode& parent = doc_.nodes[open_.back()];
      if (parent.type == JsonNode::Type::Object) n.key = std::move(pending_key_);
      parent.children.push_back(index);
    }
    return doc_.nodes.back();
  }
  bool leaf(JsonNode::Type t) {
    add(t);
    return done_leaf();
  }
  bool done_leaf() {
    doc_.nodes.back().end = read_;
    return true;
  }
  bool close() {
    doc_.nodes[open_.back()].end = read_;
    open_.pop_back();
    return true;
  }

  JsonDocument& doc_;
  const std::size_t& read_;
  std::string_view text_;
  std::vector<std::uint32_t> open_;
  std::string pending_key_;
  std::string error_;
};

}  // namespace

std::string json_error_text(std::string_view text, std::size_t pos, std::string_view cause) {
  std::size_t line = 1, column = 0;
  const std::size_t stop = pos < text.size() ? pos : text.size();
  for (std::size_t i = 0; i < stop; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return std::string(cause) + " at line " + std::to_string(line) + " column " + std::to_string(column + 1);
}

std::expected<JsonDocument, std::string> parse_json_strict(std::string_view text) {
  JsonDocument doc;
  std::size_t read = 0;
  TreeBuilder builder(doc, read, text);
  CountingIterator first(text.data(), &read);
  CountingIterator last(text.data() + text.size(), nullptr);
  const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) return std::unexpected(builder.error());
  return doc;
}

}  // namespace qn::util
