#include "util/text_trim.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TrimUnicodeWhitespace, BothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  \t\n", ""},
      {" wg: 1; ", "wg: 1;"},
      {"\xc2\xa0x y\xe2\x80\x83", "x y"},       // no-break space, em space
      {"\xe3\x80\x80\xe2\x80\xa8x\xc2\x85", "x"},  // ideographic space, line separator, next line
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},         // zero-width space is not white space
      {"\xff  ", "\xff"},                          // malformed bytes stop the trim
      {"  \xe3\x80", "\xe3\x80"},                  // a truncated sequence is kept
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qn::util::trim_unicode_whitespace(in), out) << in;
}

TEST(SplitUnicodeWhitespace, Runs) {
  using Runs = std::vector<std::string_view>;
  const std::pair<std::string, Runs> cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a  b\tc\xe3\x80\x80" "d", {"a", "b", "c", "d"}},        // ideographic space splits
      {"\xc2\x85x\xe2\x80\xafy ", {"x", "y"}},                // next line, narrow no-break space
      {"a\xe2\x80\x8b" "b", {"a\xe2\x80\x8b" "b"}},                // zero-width space is not white space
      {"\xff \xe3\x80", {"\xff", "\xe3\x80"}},                  // malformed bytes stay in their runs
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qn::util::split_unicode_whitespace(in), out) << in;
}

}  // namespace
