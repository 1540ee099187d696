// Kind and source-kind names and parsers, and the subject-key and alias normalisations.
#include "app_lib/memory_profile/types.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "app_lib/voice_personalization/types.h"
#include "base/text.h"

namespace app_lib::memory_profile::types {
namespace {

struct KindNames {
  MemoryProfileKind kind;
  std::string_view stored;
  std::string_view json;
};
constexpr std::array<KindNames, 6> kKindNames{{
    {MemoryProfileKind::personal_context, "personal_context", "personalContext"},
    {MemoryProfileKind::communication_preference, "communication_preference", "communicationPreference"},
    {MemoryProfileKind::language_input_habit, "language_input_habit", "languageInputHabit"},
    {MemoryProfileKind::workflow_scenario, "workflow_scenario", "workflowScenario"},
    {MemoryProfileKind::terminology, "terminology", "terminology"},
    {MemoryProfileKind::boundary, "boundary", "boundary"},
}};

struct SourceNames {
  MemoryProfileSourceKind kind;
  std::string_view stored;
  std::string_view json;
};
constexpr std::array<SourceNames, 3> kSourceNames{{
    {MemoryProfileSourceKind::voice_feedback, "voice_feedback", "voiceFeedback"},
    {MemoryProfileSourceKind::local_agent_turn, "local_agent_turn", "localAgentTurn"},
    {MemoryProfileSourceKind::migration, "migration", "migration"},
}};

// Alphabetic, or a Numeric general category (Nd, Nl, No).
[[nodiscard]] bool is_alphanumeric(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = static_cast<UCharCategory>(u_charType(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// The full lower-case mapping of one character on its own (no context, root locale),
// appended as UTF-8.
void append_lower(std::string& out, UChar32 c) {
  if (c < 0x80) {
    out.push_back(base::text::ascii_lower(static_cast<char>(c)));
    return;
  }
  UChar source[2];
  int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, c);
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
  const bool mapped = U_SUCCESS(status) && length <= 8;
  const UChar* units = mapped ? lowered : source;
  const int32_t count = mapped ? length : source_length;
  for (int32_t i = 0; i < count;) {
    UChar32 scalar = 0;
    U16_NEXT(units, i, count, scalar);
    char bytes[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(bytes, n, scalar);
    out.append(bytes, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view as_str(MemoryProfileKind kind) noexcept { return kKindNames[static_cast<std::size_t>(kind)].stored; }
std::string_view json_name(MemoryProfileKind kind) noexcept { return kKindNames[static_cast<std::size_t>(kind)].json; }

base::Result<MemoryProfileKind> parse_memory_profile_kind(std::string_view text) {
  const std::string_view trimmed = base::text::trim(text);
  for (const auto& names : kKindNames) {
    if (trimmed == names.stored || trimmed == names.json) return names.kind;
  }
  return base::fail("unknown memory profile kind", trimmed);
}

std::string_view as_str(MemoryProfileSourceKind kind) noexcept {
  return kSourceNames[static_cast<std::size_t>(kind)].stored;
}
std::string_view json_name(MemoryProfileSourceKind kind) noexcept {
  return kSourceNames[static_cast<std::size_t>(kind)].json;
}

base::Result<MemoryProfileSourceKind> parse_memory_profile_source_kind(std::string_view text) {
  const std::string_view trimmed = base::text::trim(text);
  for (const auto& names : kSourceNames) {
    if (trimmed == names.stored || trimmed == names.json) return names.kind;
  }
  return base::fail("unknown memory profile source kind", trimmed);
}

std::string normalize_subject_key(std::string_view subject) {
  const std::string_view text = base::text::trim(subject);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::string out;
  out.reserve(text.size());
  bool separator_pending = false;
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);  // an invalid sequence gives a negative value: a separator
    if (c < 0 || !is_alphanumeric(c)) {
      separator_pending = !out.empty();
      continue;
    }
    if (separator_pending) out.push_back('-');
    separator_pending = false;
    append_lower(out, c);
  }
  return out;
}

std::vector<std::string> normalize_aliases(const std::vector<std::string>& aliases) {
  std::vector<std::string> out;
  for (const auto& alias : aliases) {
    std::string normalized = voice_personalization::normalize_text(alias);
    if (normalized.empty() || base::text::scalar_count(normalized) > kMaxAliasChars) continue;
    if (std::find(out.begin(), out.end(), normalized) != out.end()) continue;
    out.push_back(std::move(normalized));
    if (out.size() == kMaxAliases) break;
  }
  return out;
}

}  // namespace app_lib::memory_profile::types
