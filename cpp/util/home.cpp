/*
 * Prefers the environment and otherwise asks the password database through the reentrant lookup.
 */
#include "util/home.h"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "util/env.h"

namespace qn::util {

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_get("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // pw_dir points into buffer, so the path is copied before returning.
  return std::filesystem::path(found->pw_dir);
}

}  // namespace qn::util
