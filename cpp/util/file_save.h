// Whole-file saves: the text goes to a unique temporary file beside the
// target, which then replaces the target by rename, so readers see the old
// file or the new one and never a partial write. A replaced file keeps its
// permission bits, and a save through a symbolic link replaces the file the
// link names, as writing the file in place would. Only a regular file or a
// missing path is replaced so: an existing device, FIFO or socket is opened
// and written straight, and its own write errors are reported.
//
// Whole-file reads for the matching loads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qn::util {

// The error text for a file name holding a NUL byte, which no system call can
// take; holds_nul tells such a name.
inline constexpr const char* kNulInFileName = "file name contained an unexpected NUL byte";
inline bool holds_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

struct FileSaveError {
  enum class Step : std::uint8_t {
    Target,  // the target itself cannot be written (a directory, no write permission)
    Create,  // the temporary file cannot be created (e.g. a missing directory)
    Write,
    Close,
    Rename,
  };
  int err = 0;       // errno of the failed step
  std::string what;  // "open <target>", "create <tmp>", "write <tmp>", "close <tmp>", "rename <tmp> to <target>";
                     // "write <target>", "close <target>" for a target written in place
  Step step = Step::Create;
};

// The system's description of an errno value followed by its number:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The temporary name beside `target`: "<stem>.<ext>.tmp.<pid>.<counter>.<random>"
// (the extension "tmp_ext"), unique per writer.
std::filesystem::path temp_path_beside(const std::filesystem::path& target, std::string_view tmp_ext);

// Writes `text` whole to `target` (a new file gets permissions 0666 before the
// process mask); on failure the temporary file is removed and the target is
// untouched.
std::expected<void, FileSaveError> save_file_whole(const std::filesystem::path& target, std::string_view text,
                                                   std::string_view tmp_ext);
// The same with the file's bytes given as consecutive pieces, written as they
// lie (no joined copy).
std::expected<void, FileSaveError> save_file_whole(const std::filesystem::path& target,
                                                   std::span<const std::string_view> pieces,
                                                   std::string_view tmp_ext);

struct FileReadError {
  int err = 0;
  bool opened = false;  // false: opening failed; true: a read after the open failed
};

// The whole content of the file at `path`.
std::expected<std::string, FileReadError> read_file_whole(const std::filesystem::path& path);

}  // namespace qn::util
