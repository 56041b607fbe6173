// The user's home directory: HOME when set and non-empty, else the entry of
// the current user in the system's user database.
#pragma once

#include <filesystem>
#include <optional>

namespace qn::util {

std::optional<std::filesystem::path> home_dir();

}  // namespace qn::util
