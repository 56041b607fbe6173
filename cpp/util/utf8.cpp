/*
 * Scans the text once and stops at the first fault, returning its position and length for
 * utf8_fault_text to put into words. ASCII bytes take a short path; a lead byte fixes the sequence
 * length and the bounds of its second byte.
 */
#include "util/utf8.h"

namespace qn::util {

Utf8Check check_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The sequence length and the range its second byte must fall in (which
    // excludes overlong forms, surrogates and code points past U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else return {false, i, 1};
    for (std::size_t k = 1; k < len; ++k) {
      // Running out of text is told apart from a wrong byte by length 0: E2 82 at the end gives 0,
      // while E2 82 41 fails at k = 2 and gives 2, the bytes accepted so far.
      if (i + k >= n) return {false, i, 0};
      const unsigned char t = p[i + k];
      const bool ok = k == 1 ? (t >= lo && t <= hi) : (t & 0xC0) == 0x80;
      if (!ok) return {false, i, k};
    }
    i += len;
  }
  return {true, n, 0};
}

std::string utf8_fault_text(const Utf8Check& check) {
  if (check.error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(check.valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(check.error_len) + " bytes from index " +
         std::to_string(check.valid_up_to);
}

}  // namespace qn::util
