// Markdown-like line structure turned into native Apple Notes paragraph steps.
#include "app_lib/delivery/delivery_profile.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace app_lib::voice_delivery_profiles::apple_notes {
namespace {

using Format = AppleNotesParagraphFormat;
using Step = DeliveryPlanStep;

[[nodiscard]] bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

[[nodiscard]] ParsedLine structured(std::string text, Format format, bool done = false) {
  return ParsedLine{std::move(text), done, true, format};
}

// The content after the first of `markers` that starts `line`, when it is followed by
// white space and content.
[[nodiscard]] std::optional<std::string> after_marker(std::string_view line, std::span<const std::string_view> markers) {
  for (const std::string_view marker : markers) {
    if (line.starts_with(marker)) return strip_required_space(line.substr(marker.size()));
  }
  return std::nullopt;
}

[[nodiscard]] std::optional<ParsedLine> heading(std::string_view line) {
  std::size_t level = 0;
  while (level < line.size() && line[level] == '#') ++level;
  if (level == 0) return std::nullopt;
  auto content = strip_required_space(line.substr(level));
  if (!content) return std::nullopt;
  const Format format = level == 1 ? Format::Title : level == 2 ? Format::Heading : Format::Subheading;
  return structured(std::move(*content), format);
}

[[nodiscard]] std::optional<ParsedLine> numbered(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && is_ascii_digit(line[digits])) ++digits;
  if (digits == 0 || digits == line.size() || (line[digits] != '.' && line[digits] != ')')) return std::nullopt;
  auto content = strip_required_space(line.substr(digits + 1));
  if (!content) return std::nullopt;
  return structured(std::move(*content), Format::NumberedList);
}

}  // namespace

std::optional<std::string> strip_required_space(std::string_view rest) {
  if (base::text::trim_start(rest).size() == rest.size()) return std::nullopt;  // no leading white space
  const std::string_view content = base::text::trim(rest);
  if (content.empty()) return std::nullopt;
  return std::string(content);
}

std::optional<ParsedLine> parse_line(std::string_view raw) {
  const std::string_view line = base::text::trim(raw);
  if (line.empty()) return std::nullopt;
  if (auto h = heading(line)) return h;
  static constexpr std::array<std::string_view, 3> kOpen = {"- [ ]", "* [ ]", "+ [ ]"};
  if (auto content = after_marker(line, kOpen)) return structured(std::move(*content), Format::Checklist);
  static constexpr std::array<std::string_view, 6> kDone = {"- [x]", "- [X]", "* [x]", "* [X]", "+ [x]", "+ [X]"};
  if (auto content = after_marker(line, kDone)) return structured(std::move(*content), Format::Checklist, true);
  static constexpr std::array<std::string_view, 3> kBullet = {"-", "*", "+"};
  if (auto content = after_marker(line, kBullet)) return structured(std::move(*content), Format::BulletedList);
  if (auto n = numbered(line)) return n;
  return ParsedLine{std::string(line), false, false, Format::Body};
}

std::optional<std::vector<DeliveryPlanStep>> plan_steps(std::string_view text) {
  std::vector<ParsedLine> lines;
  bool any_structured = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (auto parsed = parse_line(text.substr(start, end - start))) {
      any_structured = any_structured || parsed->structured;
      lines.push_back(std::move(*parsed));
    }
    start = end + 1;
  }
  if (!any_structured) return std::nullopt;

  std::vector<Step> steps;
  std::optional<Format> previous;
  for (auto& line : lines) {
    if (previous != line.format) steps.push_back(Step{Step::Kind::ApplyAppleNotesParagraphFormat, {}, line.format});
    steps.push_back(Step{Step::Kind::InsertText, std::move(line.text), Format::Body});
    if (line.done) steps.push_back(Step{Step::Kind::MarkAppleNotesChecklistItem, {}, Format::Body});
    steps.push_back(Step{Step::Kind::PressEnter, {}, Format::Body});
    previous = line.format;
  }
  if (previous != Format::Body) steps.push_back(Step{Step::Kind::ApplyAppleNotesParagraphFormat, {}, Format::Body});
  return steps;
}

}  // namespace app_lib::voice_delivery_profiles::apple_notes
