// Installed applications on Linux as XDG desktop entries: the folders they live in, one
// entry's facts, its Exec line as the program and arguments it starts (field codes
// removed, never through a shell), and its icon from the icon theme.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// The "applications" folders of the XDG data directories, most important first:
// $XDG_DATA_HOME (else ~/.local/share), then $XDG_DATA_DIRS (else /usr/local/share and
// /usr/share).
[[nodiscard]] std::vector<std::filesystem::path> desktop_entry_folders();

// What an application entry ([Desktop Entry], Type=Application) says of itself.
struct DesktopEntry {
  std::string id;  // the file name without ".desktop"
  std::string name;
  std::optional<std::string> exec{};
  std::optional<std::string> icon{};
  std::optional<std::string> startup_wm_class{};
  bool hidden = false;  // NoDisplay or Hidden: not to be offered
  friend bool operator==(const DesktopEntry&, const DesktopEntry&) = default;
};

// The entry in the file; none when the file is no readable application entry (another
// type, no name, larger than 1 MiB).
[[nodiscard]] std::optional<DesktopEntry> read_desktop_entry(const std::filesystem::path& file);

// The Exec line as words: quoting resolved, "%%" as "%", every other field code removed
// (a word that was only a code is dropped). An error for unbalanced quotes or nothing left.
[[nodiscard]] base::Result<std::vector<std::string>> exec_arguments(std::string_view exec);

// Starts the entry's program detached from this process (no shell, /dev/null for its
// standard streams); its process id, or an error when it has no Exec or the program
// cannot be started.
[[nodiscard]] base::Result<int> launch_desktop_entry(const std::filesystem::path& file);

// True when `id` is a desktop-entry id: not empty, no "/", "\\", ".." or NUL.
[[nodiscard]] bool is_desktop_entry_id(std::string_view id);

// The first visible entry in `folders` whose id is `id` (".desktop" may be given);
// nothing for a text that is no id (a path names no entry).
[[nodiscard]] std::optional<std::filesystem::path> find_desktop_entry(const std::vector<std::filesystem::path>& folders,
                                                                      std::string_view id);

// The icon file of an entry's Icon value: an absolute path as it is, else the hicolor
// theme's PNG nearest 64 pixels, its scalable SVG, then /usr/share/pixmaps; searched in
// the "icons" folders beside `folders` (their parents). None when nothing is found.
[[nodiscard]] std::optional<std::filesystem::path> find_icon_file(const std::vector<std::filesystem::path>& folders,
                                                                  std::string_view icon);

// An icon file as PNG bytes: a PNG as it is, an SVG drawn into 64 × 64 pixels.
[[nodiscard]] base::Result<std::string> icon_png(const std::filesystem::path& file);

}  // namespace platform
