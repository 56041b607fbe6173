/*
 * Both public functions walk the text through decode_at, which yields a code point and its byte
 * length, and let is_white_space judge the result. Trimming narrows a begin/end pair from the two
 * sides; splitting makes one forward scan. The results are views, so the caller's bytes must
 * outlive them.
 */
#include "util/text_trim.h"

#include <cstdint>

namespace qn::util {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character starting at `i`; 0 length for malformed input.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  if ((b0 & 0xE0) == 0xC0) len = 2, out = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) len = 3, out = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) len = 4, out = b0 & 0x07;
  else return 0;
  // A sequence cut short by the end of the text counts as malformed, which also keeps the loop
  // below inside the text.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    out = (out << 6) | (b & 0x3F);
  }
  return len;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode_at(text, begin, c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    const std::size_t len = decode_at(text, start, c);
    // The length must cover the bytes stepped over. For a space followed by a stray 0x80, start
    // lands on the space and decode_at returns 1, but end - start is 2, so trimming stops.
    if (len != end - start || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> runs;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    bool space = false;
    if (b < 0x80) {
      space = (b >= 0x09 && b <= 0x0D) || b == 0x20;
    } else {
      char32_t c = 0;
      const std::size_t n = decode_at(text, i, c);
      if (n != 0) len = n, space = is_white_space(c);
    }
    if (space) {
      // Adjacent white space leaves start equal to i, so no empty run is pushed.
      if (i > start) runs.push_back(text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (text.size() > start) runs.push_back(text.substr(start));
  return runs;
}

}  // namespace qn::util
