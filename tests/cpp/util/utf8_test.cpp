/*
 * Runs a table of well-formed and broken byte strings through check_utf8, then checks how
 * utf8_fault_text words a fault from the same three values.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, FaultsWithTheirPositionAndLength) {
  const struct {
    const char* what;
    std::string text;
    bool valid;
    // Both count bytes: up_to is the length of the valid prefix, len that of the fault after it.
    // An invalid row with len 0 ends mid-sequence: "ab\xf0\x9f" gives 2 and 0.
    std::size_t up_to, len;
  } cases[] = {
      {"ascii", "plain", true, 5, 0},
      {"two to four bytes and the last code point", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", true, 13, 0},
      {"a lone continuation byte", "ab\x80", false, 2, 1},
      {"an overlong two-byte lead", "\xc0\x80", false, 0, 1},
      {"an overlong three-byte form", "\xe0\x80\x80", false, 0, 1},
      {"a surrogate", "x\xed\xa0\x80", false, 1, 1},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false, 0, 1},
      {"a lead byte never used", "\xf5\x80", false, 0, 1},
      {"broken after two bytes", "\xe2\x82" "A", false, 0, 2},
      {"broken after three bytes", "\xf0\x9f\x98" "A", false, 0, 3},
      {"ends inside a sequence", "ab\xf0\x9f", false, 2, 0},
  };
  for (const auto& c : cases) {
    // The rows share the expectations below, so a failure needs this label to tell which one
    // broke.
    SCOPED_TRACE(c.what);
    const qn::util::Utf8Check got = qn::util::check_utf8(c.text);
    EXPECT_EQ(got.valid, c.valid);
    EXPECT_EQ(got.valid_up_to, c.up_to);
    EXPECT_EQ(got.error_len, c.len);
  }
  EXPECT_EQ(qn::util::utf8_fault_text({false, 4, 2}), "invalid utf-8 sequence of 2 bytes from index 4");
  // Length 0 selects the "incomplete" wording, which gives no byte count.
  EXPECT_EQ(qn::util::utf8_fault_text({false, 3, 0}), "incomplete utf-8 byte sequence from index 3");
}

}  // namespace
