// Unrecoverable failures: broken invariants and buffer limits. Bad input is
// never a panic; it is an error value. The Python layer turns a Panic into its
// panic exception and C entry points into a "panic in <name>" last error.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace qn {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message)
      : std::runtime_error(message), message_(std::make_shared<const std::string>(message)) {}
  // The whole text, NUL characters included (what() stops at the first one).
  const std::string& message() const noexcept { return *message_; }

 private:
  std::shared_ptr<const std::string> message_;  // shared: copying a Panic never throws
};

[[noreturn]] inline void panic(const std::string& message) { throw Panic(message); }

}  // namespace qn
