// A temporary directory removed with its contents at the end of a test, and
// file reading helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/temp_dir.h"

namespace qn::plugin::testing {

// A temporary directory named qn-plugin-XXXXXX.
struct TempDir : testfs::TempDir {
  TempDir() : testfs::TempDir("qn-plugin-") {}
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace qn::plugin::testing
