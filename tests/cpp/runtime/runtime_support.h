// Shared fixtures of the runtime tests: a temporary HOME (so that no user
// sweet.json leaks in) and a clean hint environment.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tensor/op_capture.h"
#include "util/temp_dir.h"

namespace qn::runtime::test {

using tensor::optest::OpCapture;
using tensor::optest::OpRecord;
using tensor::optest::ScopedEnv;

// A temporary directory named qn-runtime-XXXXXX.
struct TempDir : testfs::TempDir {
  TempDir() : testfs::TempDir("qn-runtime-") {}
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
