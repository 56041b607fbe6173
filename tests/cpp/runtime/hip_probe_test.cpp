// Detection and device listing only: the runtime slot keeps its first
// success for the whole process, so the slot is tested from Python in
// subprocesses.
#include "runtime/hip_probe.h"

#include <gtest/gtest.h>

#include <memory>

#include "runtime_support.h"

namespace {

using namespace qn::runtime;
using qn::runtime::test::ScopedEnv;
using qn::runtime::test::TempDir;

// Hides the host's own ROCm setup, so a result depends only on what a test plants in the temporary
// tree or sets itself. dir_ is declared first and therefore destroyed last, after the environment
// overrides whose values point into it.
class HipProbe : public ::testing::Test {
 protected:
  HipProbe() {
    for (const char* var : {"QUENLITH_FORCE_HIP", "ROCM_PATH", "ROCM_HOME", "ROCM_ROOT", "HIP_PATH", "HIP_HOME",
                            "HIP_ROOT", "LD_LIBRARY_PATH", "LIBRARY_PATH", "HIP_LIBRARY_PATH", "HIPLD_LIBRARY_PATH",
                            "ROCM_LIBRARY_PATH", "ROCM_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES"}) {
      cleared_.push_back(std::make_unique<ScopedEnv>(var, std::nullopt));
    }
    // PATH gets a directory that the fixture never creates, so a hipcc or rocminfo installed on
    // the host cannot turn up.
    cleared_.push_back(std::make_unique<ScopedEnv>("PATH", (dir_.path() / "empty-bin").string()));
  }
  bool detect() const { return detail::hip_detect_with_opt(dir_.path() / "opt"); }
  void set(const char* var, std::string value) { set_.push_back(std::make_unique<ScopedEnv>(var, std::move(value))); }

  TempDir dir_;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
  std::vector<std::unique_ptr<ScopedEnv>> set_;
};

TEST_F(HipProbe, NothingFoundInACleanEnvironment) { EXPECT_FALSE(detect()); }

TEST_F(HipProbe, ForcedOnlyByExactTexts) {
  // The match is case-sensitive and untrimmed: "True" and " 1" do not force detection. Nothing
  // else can be found here, so the result comes from the variable alone.
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"true", true}, {"TRUE", true}, {"True", false},
                                                {"yes", false}, {" 1", false}, {"", false}};
  for (const auto& [value, forced] : cases) {
    ScopedEnv force("QUENLITH_FORCE_HIP", value);
    EXPECT_EQ(detect(), forced) << value;
  }
}

TEST_F(HipProbe, FindsRuntimeFilesUnderEachKindOfRoot) {
  struct Case {
    const char* what;
    const char* var;        // variable pointing at the tree (null: found through the opt directory)
    const char* var_suffix;  // appended to the tree path for the variable
    const char* file;        // relative to the tree
  };
  const Case cases[] = {
      {"ROCM_PATH lib", "ROCM_PATH", "", "lib/libamdhip64.so"},
      {"HIP_ROOT hip/lib64", "HIP_ROOT", "", "hip/lib64/libhiprtc.so"},
      {"ROCM_HOME rocminfo", "ROCM_HOME", "", "bin/rocminfo"},
      {"HIP_HOME hipcc", "HIP_HOME", "", "bin/hipcc"},
      {"HIPLD_LIBRARY_PATH", "HIPLD_LIBRARY_PATH", "/lib", "lib/libhiprtc.so"},
      {"LD_LIBRARY_PATH list", "LD_LIBRARY_PATH", "/nowhere:", "libamdhip64.so"},
      {"PATH hipcc", "PATH", "/bin", "bin/hipcc"},
  };
  for (const auto& c : cases) {
    TempDir tree;
    // An empty file is enough, since detection goes by the file's presence and not its content.
    // The tree is new for each case, so an earlier case's file cannot satisfy a later one.
    tree.write(c.file, "");
    // "/nowhere:" is a marker, not a suffix: the value becomes "<tree>/nowhere:<tree>", which
    // shows that the search goes on past a missing first entry.
    std::string value = std::string(c.var_suffix).starts_with("/nowhere:")
                            ? (tree.path() / "nowhere").string() + ":" + tree.path().string()
                            : tree.path().string() + c.var_suffix;
    ScopedEnv var(c.var, value);
    EXPECT_TRUE(detect()) << c.what;
  }
  // A file under a library directory that only the roots name is not found
  // through the library-path variables.
  TempDir tree;
  tree.write("lib64/libamdhip64.so", "");
  ScopedEnv lib("LIBRARY_PATH", tree.path().string());
  EXPECT_FALSE(detect());
}

TEST_F(HipProbe, FindsRocmDirectoriesUnderOpt) {
  dir_.write("opt/rocm-6.1.0/lib/libamdhip64.so", "");
  EXPECT_TRUE(detect());
}

TEST_F(HipProbe, IgnoresOtherOptEntries) {
  // Both directories hold a library that would count under an accepted root, so only their names
  // rule them out: "roc" is too short and "xrocm" does not start with "rocm".
  dir_.write("opt/roc/lib/libamdhip64.so", "");
  dir_.write("opt/xrocm/lib/libamdhip64.so", "");
  dir_.write("opt/rocmfile", "");
  EXPECT_FALSE(detect());
}

TEST_F(HipProbe, DanglingLinksDoNotCount) {
  // Writing .keep brings the lib directory into being, which create_symlink would not do by
  // itself.
  dir_.write("opt/rocm-1/lib/.keep", "");
  std::filesystem::create_symlink(dir_.path() / "missing", dir_.path() / "opt/rocm-1/lib/libamdhip64.so");
  EXPECT_FALSE(detect());
}

TEST_F(HipProbe, VisibleDevices) {
  struct Case {
    std::optional<std::string> rocm, hip;
    std::vector<HipDevice> expected;
  };
  // The ROCm variable wins whenever it is set, even to an empty string; the HIP one counts only
  // when it is unset. Entries are trimmed and blank ones dropped, but they still take up a
  // position. An entry that is no 32-bit unsigned number gets its zero-based position as id: in "
  // 2, ,x" the "x" is at position 2, so id 2 appears twice.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}},
      {" 2, ,x", std::nullopt, {{2, "ROCm-device-2", false}, {2, "ROCm-device-x", false}}},
      {"", "0", {}},
      {std::nullopt, "+3,4294967296,-1", {{3, "ROCm-device-+3", false}, {1, "ROCm-device-4294967296", false},
                                          {2, "ROCm-device--1", false}}},
      {"0,1", "5", {{0, "ROCm-device-0", false}, {1, "ROCm-device-1", false}}},
  };
  for (const auto& c : cases) {
    ScopedEnv rocm("ROCM_VISIBLE_DEVICES", c.rocm);
    ScopedEnv hip("HIP_VISIBLE_DEVICES", c.hip);
    EXPECT_EQ(hip_visible_devices(), c.expected) << c.rocm.value_or("<unset>") << " / " << c.hip.value_or("<unset>");
  }
}

}  // namespace
