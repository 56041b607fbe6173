#include "util/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/panic.h"

namespace qn::util {
namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    size_t extra;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
    else return false;
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(const std::string& text) { return valid_utf8(text); }

std::optional<std::string> env_get(const char* name) {
  std::lock_guard lock(env_mutex());
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!valid_utf8(s)) return std::nullopt;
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
