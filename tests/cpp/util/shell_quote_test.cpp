#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "shell_quote.h"

namespace {

// What /bin/sh makes of `word` as one argument of printf.
std::string through_shell(const std::string& word) {
  std::FILE* pipe = popen(("printf %s " + word).c_str(), "r");
  if (!pipe) return "<no pipe>";
  std::string out;
  char chunk[256];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  pclose(pipe);
  return out;
}

// The child-process tests pass their own executable's path and temporary
// files through the shell: a checkout or TMPDIR with any of these in its
// path reaches the child unchanged and runs nothing.
TEST(ShellQuote, ThePathReachesTheChildAsOneWord) {
  const std::string cases[] = {
      "/tmp/plain",
      "/tmp/a b/c",
      "/tmp/it's/x",
      "''",
      "/tmp/$HOME/$(echo ran)/`echo ran`",
      "/tmp/x;echo ran;",
      "/tmp/\"q\" \\ back",
      "/tmp/\xc3\xbc/*",
      "-n",
  };
  for (const std::string& s : cases) EXPECT_EQ(through_shell(qn::test::shell_quote(s)), s) << s;
}

}  // namespace
