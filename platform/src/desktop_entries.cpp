// XDG desktop entries: the application folders, reading an entry, its Exec line, a
// detached start without a shell, and its icon (PNG as it is, SVG drawn with librsvg).
#include "platform/desktop_entries.h"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/process/launch.h"
#include "base/text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kEntryLimit = 1u << 20;
constexpr std::uintmax_t kIconLimit = 8u << 20;
constexpr int kIconSide = 64;

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

std::optional<std::string> read_file(const fs::path& file, std::uintmax_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size > limit) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A string value with its escapes (\s \n \t \r \\) resolved.
std::string unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    out += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
  }
  return out;
}

// The path of `program` on PATH (as given when it names a path); none when not found.
std::optional<std::string> program_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const std::string path = env_or("PATH", "/usr/local/bin:/usr/bin:/bin");
  std::size_t at = 0;
  while (at <= path.size()) {
    auto end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    const std::string dir = end > at ? path.substr(at, end - at) : ".";
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
    at = end + 1;
  }
  return std::nullopt;
}

// Writes cairo's PNG output into a string.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

base::Result<std::string> svg_png(const fs::path& file) {
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_file(file.c_str(), &error);
  if (!handle) {
    std::string message = error ? error->message : "unreadable SVG";
    if (error) g_error_free(error);
    return base::fail("draw icon " + file.string() + ": " + message);
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSide, kIconSide);
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, kIconSide, kIconSide};
  const bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &error);
  std::string png;
  if (drawn) cairo_surface_write_to_png_stream(surface, append_png, &png);
  std::string message = error ? error->message : "";
  if (error) g_error_free(error);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  if (!drawn || png.empty()) return base::fail("draw icon " + file.string() + ": " + message);
  return png;
}

}  // namespace

std::vector<fs::path> desktop_entry_folders() {
  const std::string home = env_or("HOME", "");
  std::vector<fs::path> out;
  const std::string data_home = env_or("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share");
  if (!data_home.empty()) out.emplace_back(fs::path(data_home) / "applications");
  const std::string dirs = env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  std::size_t at = 0;
  while (at <= dirs.size()) {
    auto end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    if (end > at) out.emplace_back(fs::path(dirs.substr(at, end - at)) / "applications");
    at = end + 1;
  }
  return out;
}

std::optional<DesktopEntry> read_desktop_entry(const fs::path& file) {
  if (file.extension() != ".desktop") return std::nullopt;
  auto text = read_file(file, kEntryLimit);
  if (!text) return std::nullopt;
  DesktopEntry entry;
  entry.id = file.stem().string();
  bool in_entry = false;
  std::optional<std::string> type;
  std::size_t at = 0;
  while (at < text->size()) {
    auto end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string_view line = base::text::trim(std::string_view(*text).substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!in_entry || eq == std::string_view::npos) continue;
    const std::string_view key = base::text::trim(line.substr(0, eq));
    const std::string value = unescape(base::text::trim(line.substr(eq + 1)));
    if (key == "Type") type = value;
    else if (key == "Name") entry.name = base::text::from_utf8_lossy(value);
    else if (key == "Exec") entry.exec = value;
    else if (key == "Icon") entry.icon = value;
    else if (key == "StartupWMClass") entry.startup_wm_class = value;
    else if ((key == "NoDisplay" || key == "Hidden") && value == "true") entry.hidden = true;
  }
  if (type != "Application" || entry.name.empty()) return std::nullopt;
  return entry;
}

base::Result<std::vector<std::string>> exec_arguments(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false, only_codes = true;
  const auto finish = [&] {
    if (in_word && !(only_codes && word.empty())) words.push_back(word);
    word.clear();
    in_word = false;
    only_codes = true;
  };
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() && std::strchr("\"`$\\", exec[i + 1])) {
        word += exec[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      finish();
    } else if (c == '"') {
      quoted = true;
      in_word = true;
      only_codes = false;
    } else if (c == '%' && i + 1 < exec.size()) {
      in_word = true;
      if (exec[++i] == '%') {
        word += '%';
        only_codes = false;
      }
    } else {
      word += c;
      in_word = true;
      only_codes = false;
    }
  }
  if (quoted) return base::fail("the Exec line has an unclosed quote");
  finish();
  if (words.empty()) return base::fail("the Exec line names no program");
  return words;
}

base::Result<int> launch_desktop_entry(const fs::path& file) {
  const std::string step = "open " + file.string();
  auto entry = read_desktop_entry(file);
  if (!entry || !entry->exec) return base::fail(step, "no application entry with an Exec line");
  auto words = exec_arguments(*entry->exec);
  if (!words) return base::fail(step, words.error());
  auto program = program_path(words->front());
  if (!program) return base::fail(step, "program " + words->front() + " not found");
  // The program starts as a desktop starts one: in a session of its own that outlives
  // us, with default signals, /dev/null for its standard streams, none of our other
  // descriptors and the limits we started with.
  base::process::Command command{.program = *program};
  command.args.assign(std::next(words->begin()), words->end());
  auto started = base::process::launch_detached(command);
  if (!started) return base::fail(step, started.error());
  return *started;
}

bool is_desktop_entry_id(std::string_view id) {
  // An id is a file name (sub-folders become '-' in it): never a path, nor a way out of
  // the folders searched.
  if (id.empty() || id == ".desktop") return false;
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return id.find("..") == std::string_view::npos;
}

std::optional<fs::path> find_desktop_entry(const std::vector<fs::path>& folders, std::string_view id) {
  if (!is_desktop_entry_id(id)) return std::nullopt;
  std::string name(id);
  if (!name.ends_with(".desktop")) name += ".desktop";
  for (const auto& folder : folders) {
    const fs::path candidate = folder / name;
    auto entry = read_desktop_entry(candidate);
    if (entry && !entry->hidden) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_icon_file(const std::vector<fs::path>& folders, std::string_view icon) {
  std::error_code ec;
  if (icon.empty()) return std::nullopt;
  if (icon.front() == '/') {
    if (fs::is_regular_file(fs::path(std::string(icon)), ec)) return fs::path(std::string(icon));
    return std::nullopt;
  }
  const std::string name(icon);
  constexpr std::array<std::string_view, 9> kSizes{"64x64", "72x72", "96x96", "128x128", "48x48",
                                                   "256x256", "512x512", "32x32", "24x24"};
  std::vector<fs::path> candidates;
  for (const auto& folder : folders) {
    const fs::path hicolor = folder.parent_path() / "icons" / "hicolor";
    for (auto size : kSizes) candidates.push_back(hicolor / size / "apps" / (name + ".png"));
    candidates.push_back(hicolor / "scalable" / "apps" / (name + ".svg"));
  }
  for (const auto& folder : folders) {
    candidates.push_back(folder.parent_path() / "pixmaps" / (name + ".png"));
    candidates.push_back(folder.parent_path() / "pixmaps" / (name + ".svg"));
  }
  for (const auto& c : candidates) {
    if (fs::is_regular_file(c, ec)) return c;
  }
  return std::nullopt;
}

base::Result<std::string> icon_png(const fs::path& file) {
  if (file.extension() == ".svg") return svg_png(file);
  auto bytes = read_file(file, kIconLimit);
  if (!bytes || !bytes->starts_with("\x89PNG")) return base::fail("icon " + file.string() + " is no PNG file");
  return *bytes;
}

}  // namespace platform
