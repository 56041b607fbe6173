/*
 * Panics with zero bytes at the start, middle and end of the text must keep the full text in
 * message(), also after a copy.
 */
#include "util/panic.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Panic, MessageKeepsEveryCharacter) {
  using namespace std::string_literals;
  const std::string texts[] = {"\0ab"s, "a\0b"s, "ab\0"s, "plain"s};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    try {
      qn::panic(text);
      FAIL() << "panic returned";
    } catch (const qn::Panic& p) {
      const qn::Panic copy = p;
      EXPECT_EQ(p.message(), text);
      EXPECT_EQ(copy.message(), text);
      // what() is a C string and stops at the first zero byte, so "\0ab" reads as empty.
      EXPECT_EQ(std::string(p.what()), text.substr(0, text.find('\0')));
    }
  }
}

}  // namespace
