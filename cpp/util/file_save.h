// Whole-file saves: the text goes to a unique temporary file beside the
// target, which then replaces the target by rename, so readers see the old
// file or the new one and never a partial write.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qn::util {

struct FileSaveError {
  int err = 0;       // errno of the failed step
  std::string what;  // "create <tmp>", "write <tmp>", "close <tmp>", "rename <tmp> to <target>"
};

// The system's description of an errno value followed by its number:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The temporary name beside `target`: "<stem>.<ext>.tmp.<pid>.<counter>.<random>"
// (the extension "tmp_ext"), unique per writer.
std::filesystem::path temp_path_beside(const std::filesystem::path& target, std::string_view tmp_ext);

// Writes `text` whole to `target` (permissions 0666 before the process mask);
// on failure the temporary file is removed and the target is untouched.
std::expected<void, FileSaveError> save_file_whole(const std::filesystem::path& target, std::string_view text,
                                                   std::string_view tmp_ext);

}  // namespace qn::util
