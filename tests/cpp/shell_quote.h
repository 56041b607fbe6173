// One word for /bin/sh holding `s` exactly: a path with a space, a quote or a
// $NAME in it (a checkout or a temporary directory) reaches a child command
// unchanged.
#pragma once

#include <string>

namespace qn::test {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace qn::test
