// Whole-file saves: the text goes to a unique temporary file beside the
// target, which then replaces the target by rename, so readers see the old
// file or the new one and never a partial write. A replaced file keeps its
// permission bits, and a save through a symbolic link replaces the file the
// link names, as writing the file in place would. Only a regular file or a
// missing path is replaced so: an existing device, FIFO or socket is opened
// and written straight, and its own write errors are reported (or, for the
// library's own caches, refused). Each save first removes the temporaries of
// its target that savers killed during their save left behind.
//
// Whole-file reads for the matching loads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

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

// A save writes its temporary beside the target under the name
// "<stem>.<ext>.tmp.<pid>.<counter>.<random>" (the extension "tmp_ext"; pid and
// counter decimal, the random part hexadecimal), unique per writer; the stem
// is cut short where the whole name would pass the system's 255-byte limit.
//
// The writer's process id and counter of a file name that is exactly such a
// temporary name of `target`; none for any other name.
struct TempName {
  pid_t pid = 0;
  std::uint64_t counter = 0;
};
std::optional<TempName> parse_temp_name(std::string_view name, const std::filesystem::path& target,
                                        std::string_view tmp_ext);

// Removes the temporaries of `target` that no save can still finish: those of
// a process that no longer runs (kill(pid, 0) fails with ESRCH), and those
// named with this process's id that no save of this process holds (an earlier
// process had the id). Another running process's temporaries stay, whoever
// owns it. Returns how many were removed; errors only leave files in place.
// Every save calls this before it creates its own temporary.
std::size_t remove_stale_temps(const std::filesystem::path& target, std::string_view tmp_ext);

// What a save does with an existing target that is not a regular file (a
// device, FIFO or socket): write it in place, or refuse it untouched (files
// that are caches of the library's own, where a FIFO would block the save).
enum class SpecialTarget : std::uint8_t { WriteInPlace, Refuse };

// Writes `text` whole to `target` (a new file gets permissions 0666 before the
// process mask); on failure the temporary file is removed and the target is
// untouched. A refused special target is the error EINVAL at Step::Target
// ("open <target>").
std::expected<void, FileSaveError> save_file_whole(const std::filesystem::path& target, std::string_view text,
                                                   std::string_view tmp_ext,
                                                   SpecialTarget special = SpecialTarget::WriteInPlace);
// The same with the file's bytes given as consecutive pieces, written as they
// lie (no joined copy).
std::expected<void, FileSaveError> save_file_whole(const std::filesystem::path& target,
                                                   std::span<const std::string_view> pieces,
                                                   std::string_view tmp_ext,
                                                   SpecialTarget special = SpecialTarget::WriteInPlace);

// Creates the directories that hold `target`'s last named component (for
// "dir/file/" that is "dir", never a directory named "file" in the place of
// the file to be saved); nothing for a bare name. The error of the creation,
// or none.
std::error_code create_parent_directories(const std::filesystem::path& target);

// open(path, O_RDONLY | O_CLOEXEC): the descriptor, or -1 with errno set.
// Opening a FIFO waits for a writer; a signal that interrupts the wait has the
// open retried when the interrupt hook ran the signal's handlers and none
// asked to end the call (util/interrupt.h), and fail with EINTR otherwise.
int open_for_reading(const std::filesystem::path& path);

struct FileReadError {
  int err = 0;
  bool opened = false;      // false: opening failed; true: a read after the open failed
  unsigned file_type = 0;   // read_regular_file_whole: the S_IFMT bits of a file refused as not regular
};

// The whole content of the file at `path`.
std::expected<std::string, FileReadError> read_file_whole(const std::filesystem::path& path);

// The content of the file at `path` as JSON text. A regular file is read
// whole. Any other kind (a device, a FIFO) has no known end: its bytes are
// read up to and including the first one that JSON text never holds (a
// control character other than tab, line feed and carriage return), where a
// JSON reader fails with the error it would give on the whole stream.
std::expected<std::string, FileReadError> read_json_text_whole(const std::filesystem::path& path);

// The same for a regular file only (a symbolic link to one included). Any
// other kind is refused without waiting on it or reading from it: the file is
// opened without blocking (a FIFO without a writer does not hold the open)
// and refused by its type (error EINVAL, opened true, file_type set).
std::expected<std::string, FileReadError> read_regular_file_whole(const std::filesystem::path& path);

// The S_IFMT bits of what `path` names, symbolic links followed, when it
// exists and is not a regular file; 0 for a regular file, a missing path or
// one that cannot be examined.
unsigned special_file_type(const std::filesystem::path& path);

// "directory", "FIFO", "character device", "block device", "socket",
// "symbolic link" or "special file" for S_IFMT bits.
const char* file_type_name(unsigned file_type);

}  // namespace qn::util
