// A fresh temporary directory for a test, removed with everything in it at
// the end.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace qn::testfs {

class TempDir {
 public:
  // `prefix` names the directory: <temp>/<prefix>XXXXXX.
  explicit TempDir(const std::string& prefix = "qn-test-") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Names of the entries in the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A character device node of the directory's own, so that tests never
  // write to the system's devices; an empty path where mknod is not allowed.
  // The memory devices: minor 3 takes every write, minor 7 fails each with ENOSPC.
  std::filesystem::path char_device(const std::string& name, unsigned major, unsigned minor) const {
    const auto p = path_ / name;
    if (::mknod(p.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0) return {};
    return p;
  }
  // Writes `text` to a file below the directory, creating its parents.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& text) const {
    const auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace qn::testfs
