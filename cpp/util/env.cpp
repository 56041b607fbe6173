#include "util/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <pthread.h>

#include "util/panic.h"
#include "util/utf8.h"

namespace qn::util {
namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  // A fork while another thread holds the lock would leave it held for ever
  // in the child: the fork waits until no thread holds it, and both sides
  // release it afterwards.
  static const bool at_fork =
      pthread_atfork([] { m.lock(); }, [] { m.unlock(); }, [] { m.unlock(); }) == 0;
  (void)at_fork;
  return m;
}

}  // namespace

bool is_valid_utf8(const std::string& text) { return check_utf8(text).valid; }

std::optional<std::string> env_get(const char* name) {
  std::lock_guard lock(env_mutex());
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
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
