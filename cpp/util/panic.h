// Unrecoverable failures: broken invariants and buffer limits. Bad input is
// never a panic; it is an error value. The Python layer turns a Panic into its
// panic exception and C entry points into a "panic in <name>" last error.
#pragma once

#include <stdexcept>
#include <string>

namespace qn {

class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void panic(const std::string& message) { throw Panic(message); }

}  // namespace qn
