// Whole-file replacement that a crash cannot tear: a temporary file beside the target,
// synced and renamed over it, with the target's mode kept and symbolic links followed
// (the link stays, its target is replaced); and an in-process lock per file for
// read-modify-write cycles.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::files {

// The file `path` names once its symbolic links are followed, a relative link read
// against the folder holding it; `path` itself when it is no link. A missing final
// target is an answer (the file a write would create). Errors: "<path>: too many
// levels of symbolic links", or the system's text of a failed lstat or readlink.
[[nodiscard]] Result<std::filesystem::path> follow_links(const std::filesystem::path& path);

// The whole text of the file, nothing when it does not exist. Error: the system's text.
[[nodiscard]] Result<std::optional<std::string>> read_text(const std::filesystem::path& path);

struct ReplaceOptions {
  // The mode of a file that did not exist yet; an existing file keeps its own.
  mode_t new_file_mode = 0600;
};

// Replaces the content of the file `path` names (links followed) with `text`: written
// to a temporary file in the target's folder, synced, given the target's mode (and its
// group where allowed), renamed over the target, the folder synced. A crash at any
// point leaves the old or the new content whole and no link replaced by a file.
// Blocking; does not take the file's lock. Errors: the system's text ("<target> is not
// a regular file" for a folder or a device).
[[nodiscard]] Status replace_file(const std::filesystem::path& path, std::string_view text,
                                  ReplaceOptions options = {});

// Holds the in-process lock of one file (by its followed, absolute path) until
// destroyed: every read-modify-write of that file in this process runs one at a time.
// Locks are never freed; a process touches a handful of files. Blocking.
class [[nodiscard]] FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace base::files
