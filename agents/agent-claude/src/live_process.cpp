// The live-process check over /proc/<pid>/{comm,exe,cmdline}.
#include "kivo_tovik_agent_claude/live_process.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "base/text.h"

namespace kivo_tovik_agent_claude::live_process {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

bool argument_looks_like_claude(std::string_view argument) {
  if (name_looks_like_claude(argument)) return true;
  std::string normalised(argument);
  for (char& c : normalised) c = c == '\\' ? '/' : base::text::ascii_lower(c);
  return normalised.find("/claude-code/") != std::string::npos ||
         normalised.find("@anthropic-ai/claude-code") != std::string::npos || normalised.ends_with("/claude");
}

}  // namespace

bool name_looks_like_claude(std::string_view text) {
  const auto name = fs::path(text).filename();
  const auto stem = name.stem().native();
  const std::string chosen = stem.empty() || name == ".." ? std::string(text) : stem;
  const auto lower = base::text::to_ascii_lower(chosen);
  return lower == "claude" || lower == "claude-code";
}

bool is_live_claude_process_in(const fs::path& proc_root, std::uint32_t pid) {
  if (pid == 0) return false;
  const auto dir = proc_root / std::to_string(pid);
  std::error_code error;
  if (!fs::is_directory(dir, error)) return false;
  if (auto comm = read_small_file(dir / "comm")) {
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (base::text::is_valid_utf8(*comm) && name_looks_like_claude(*comm)) return true;
  }
  if (const auto exe = fs::read_symlink(dir / "exe", error); !error) {
    const auto name = exe.filename().native();
    if (base::text::is_valid_utf8(name) && name_looks_like_claude(name)) return true;
  }
  if (const auto cmdline = read_small_file(dir / "cmdline")) {
    std::size_t pos = 0;
    while (pos < cmdline->size()) {
      auto end = cmdline->find('\0', pos);
      if (end == std::string::npos) end = cmdline->size();
      const std::string_view argument(cmdline->data() + pos, end - pos);
      if (base::text::is_valid_utf8(argument) && argument_looks_like_claude(argument)) return true;
      pos = end + 1;
    }
  }
  return false;
}

bool is_live_claude_process(std::uint32_t pid) { return is_live_claude_process_in("/proc", pid); }

}  // namespace kivo_tovik_agent_claude::live_process
