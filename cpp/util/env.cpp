/*
 * Reads, sets and removes process environment variables, with each access to the environment made
 * under one mutex. Values leave as copies, and text that isn't valid UTF-8 is reported as if the
 * variable were unset, except by env_present().
 */
#include "util/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/fork_safe_mutex.h"
#include "util/panic.h"
#include "util/utf8.h"

namespace qn::util {
namespace {

// Held across a fork: a child forked while another thread read or set a
// variable can read them.
ForkSafeMutex& env_mutex() {
  static ForkSafeMutex m;
  return m;
}
[[maybe_unused]] const bool kEnvMutexAtLoad = (env_mutex(), true);  // see ForkSafeMutex

}  // namespace

bool is_valid_utf8(const std::string& text) { return check_utf8(text).valid; }

std::optional<std::string> env_get(const char* name) {
  std::lock_guard lock(env_mutex());
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied while the lock is held, because a later setenv may invalidate the pointer from getenv.
  std::string s(v);
  if (!check_utf8(s).valid) return std::nullopt;
  return s;
}

bool env_present(const char* name) {
  std::lock_guard lock(env_mutex());
  return std::getenv(name) != nullptr;
}

void env_set(const char* name, const std::string& value) {
  std::lock_guard lock(env_mutex());
  if (::setenv(name, value.c_str(), 1) != 0) {
    // Saved first, since building the message may change errno.
    int err = errno;
    panic(std::string("failed to set environment variable ") + name + "=" + value + ": " + std::strerror(err));
  }
}

void env_unset(const char* name) {
  std::lock_guard lock(env_mutex());
  ::unsetenv(name);
}

bool env_is_one_of(const char* name, std::initializer_list<const char*> values) {
  auto v = env_get(name);
  if (!v) return false;
  for (const char* candidate : values)
    if (*v == candidate) return true;
  return false;
}

}  // namespace qn::util
