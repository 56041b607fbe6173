// Shared fixtures of the runtime tests: a temporary HOME (so that no user
// sweet.json leaks in) and a clean hint environment.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tensor/op_capture.h"

namespace qn::runtime::test {

using tensor::optest::OpCapture;
using tensor::optest::OpRecord;
using tensor::optest::ScopedEnv;

// A fresh directory removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qn-runtime-XXXXXX").string();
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

// HOME points at an empty temporary directory and the hint variables are
// unset for the fixture's lifetime.
class PlannerEnv {
 public:
  PlannerEnv() : home_env_("HOME", home_.path().string()), heur_("VELLIX_HEUR_K", std::nullopt) {}
  const TempDir& home() const { return home_; }
  void write_sweet(const std::string& text) const { home_.write(".quenlith/sweet.json", text); }

 private:
  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv heur_;
};

// The op events of one name.
inline std::vector<OpRecord> events_named(const OpCapture& capture, const std::string& name) {
  std::vector<OpRecord> out;
  for (const auto& r : capture.ops())
    if (r.op == name) out.push_back(r);
  return out;
}

}  // namespace qn::runtime::test
