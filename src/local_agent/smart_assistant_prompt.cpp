// The Smart Assistant's prompt from the "text_assistant" template, and the save intent.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "app_lib/local_agent/smart_assistant.h"
#include "app_lib/local_agent/turn.h"
#include "app_lib/polish/prompt_templates/catalog.h"
#include "base/text.h"

namespace app_lib::local_agent::smart_assistant {

namespace prompt {
namespace {

using Json = base::json::Value;
namespace ac = agent_completion;

}  // namespace

std::string escape_json_prompt_delimiters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "\\u0026";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Result<Json> smart_assistant_prompt_context(std::string_view request, const std::optional<std::string>& selected_text,
                                                  const std::optional<SmartAssistantAppContext>& app_context,
                                                  bool result_revision, bool learning_enabled,
                                                  std::string_view current_time) {
  Json app_json = nullptr;
  if (app_context) {
    for (const auto* text : {&app_context->display_name, &app_context->platform_identity}) {
      if (*text && !base::text::is_valid_utf8(**text)) {
        return base::fail("serialize Smart Assistant App context", "text is not valid UTF-8");
      }
    }
    app_json = escape_json_prompt_delimiters(base::json::encode(*app_context));
  }
  Json selected_json = nullptr;
  if (selected_text) {
    if (!base::text::is_valid_utf8(*selected_text)) {
      return base::fail("serialize Smart Assistant selected text", "text is not valid UTF-8");
    }
    selected_json = escape_json_prompt_delimiters(base::json::write(Json(*selected_text)));
  }
  Json context = Json::object();
  context["voice_request"] = std::string(request);
  context["question"] = std::string(request);
  context["selected_text_json"] = std::move(selected_json);
  context["app_context_json"] = std::move(app_json);
  context["current_time"] = std::string(current_time);
  context["result_revision"] = result_revision;
  context["personalization_learning_enabled"] = learning_enabled;
  return context;
}

base::Result<std::vector<ChatMessage>> build_smart_assistant_kivo_messages_with_policy(
    std::string_view request, const std::optional<std::string>& selected_text,
    const std::optional<SmartAssistantAppContext>& app_context, bool result_revision,
    std::optional<std::string> profile_hint, bool learning_enabled, std::string_view current_time) {
  const std::optional<std::string> hint = std::move(profile_hint);
  auto context = smart_assistant_prompt_context(request, selected_text, app_context, result_revision, learning_enabled,
                                                current_time);
  if (!context) return std::unexpected(std::move(context.error()));
  auto rendered = prompt_templates::render_messages(kTemplateKey, *context);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  std::vector<ChatMessage> messages;
  messages.reserve(rendered->size());
  for (auto& m : *rendered) messages.push_back(ChatMessage{std::move(m.role), std::move(m.content)});
  for (auto& m : messages) {
    if (m.role != "system") continue;
    std::string content(base::text::trim(m.content));
    content += "\n\n";
    content += engine::kPersonalizationUpdateInstruction;
    if (auto block = engine::memory_context_block(hint)) {
      content += "\n\n";
      content += kProfileHeading;
      content += '\n';
      content += *block;
    }
    m.content = std::move(content);
    break;
  }
  return messages;
}

base::Result<SmartAssistantAgentPrompt> build_smart_assistant_agent_prompt(
    std::string_view request, const std::optional<std::string>& selected_text,
    const std::optional<SmartAssistantAppContext>& app_context, bool result_revision,
    std::optional<std::string> profile_hint, bool learning_enabled, std::string_view current_time) {
  auto messages = build_smart_assistant_kivo_messages_with_policy(request, selected_text, app_context, result_revision,
                                                                  std::move(profile_hint), learning_enabled, current_time);
  if (!messages) return std::unexpected(std::move(messages.error()));
  return agent_prompt_from_messages(*messages);
}

base::Result<SmartAssistantAgentPrompt> agent_prompt_from_messages(const std::vector<ChatMessage>& messages) {
  std::optional<std::size_t> last_user;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role == "user") last_user = i;
  }
  if (!last_user) return base::fail("Smart Assistant prompt has no user message");
  SmartAssistantAgentPrompt out;
  std::vector<std::string_view> system;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    if (m.role == "system") {
      system.push_back(m.content);
    } else if (m.role == "user") {
      if (i == *last_user) {
        out.prompt = m.content;
      } else {
        out.history.push_back(ac::UserMessage{{ac::TextPart{m.content}}});
      }
    } else if (m.role == "assistant") {
      out.history.push_back(ac::AssistantMessage{{ac::TextPart{m.content}}});
    } else {
      return base::fail("Smart Assistant prompt uses unsupported role: " + m.role);
    }
  }
  if (system.empty()) return base::fail("Smart Assistant prompt has no system message");
  for (std::size_t i = 0; i < system.size(); ++i) {
    if (i) out.preamble += "\n\n";
    out.preamble += system[i];
  }
  return out;
}

}  // namespace prompt

namespace save_intent {
namespace {

constexpr std::string_view kRefusals[] = {
    "不要保存", "不用保存", "无需保存", "别保存", "不保存", "不要存", "不用存", "无需存", "别存", "不要记录", "不用记录",
    "无需记录", "别记录", "不要记", "不用记", "无需记", "别记", "don'tsave", "donotsave", "nottosave", "withoutsave",
    "withoutsaving"};
constexpr std::string_view kHowOrWhere[] = {"怎么保存", "如何保存", "怎样保存", "保存在哪", "保存到哪",
                                            "保存位置", "怎么记录", "如何记录", "怎样记录", "怎么记",
                                            "如何记", "怎样记", "howtosave", "wheretosave"};
constexpr std::string_view kWhether[] = {"能保存吗", "可以保存吗", "是否保存", "要不要保存", "能记录吗", "可以记录吗"};
constexpr std::string_view kRequestMarkers[] = {"帮我", "替我", "给我", "please"};
constexpr std::string_view kSavePhrases[] = {
    "保存",     "存起来",   "存一下",   "存下来",   "记录一下", "记录下来",        "帮我记录",   "替我记录",
    "记一下",   "记下来",   "帮我记",   "替我记",   "记下这",   "留存",            "收藏一下",   "收藏起来",
    "saveit",   "savethis", "savethat", "savetheselected", "recordthis", "recordit", "notethisdown", "writethisdown"};

// Words that refuse what follows them, and the words that may stand between such a word
// and the verb ("不需要" + "保存", "don't" + "want to" + "save").
constexpr std::string_view kNegations[] = {"不要", "不需要", "不用", "不必", "没必要", "无需", "不想", "不能", "不希望",
                                           "取消", "别", "勿", "没", "不", "don't", "dont", "donot", "didn't", "didnt",
                                           "didnot", "noneedto", "without", "not", "never"};
constexpr std::string_view kFillers[] = {"需要", "必要", "帮我", "给我", "替我", "希望", "急着", "再", "去", "想", "要",
                                         "用", "能", "你", "让", "wantto", "want", "needto", "haveto", "please", "just", "ever",
                                         "you", "dare", "ask", "to"};
// The "A not A" questions ask for the verb ("能不能保存一下"): no refusal.
constexpr std::string_view kAskingPairs[] = {"能不能", "可不可以", "可以不可以", "会不会", "肯不肯"};
// Marks that end a clause: a refusal covers the verbs of its own clause only.
constexpr std::string_view kClauseEnds[] = {"，", ",", "。", ".", "；", ";", "！", "!", "？", "?", "、", "：", ":", "\n"};

// What takes a save back when it is said after the verb ("保存？不用了", "save it? no, forget
// it"): any of these anywhere in the rest of the request. Chinese has no word breaks, so
// the compounds in which 不, 没 or 别 negate nothing are passed over first; English words
// count only as whole words (a "not" inside "note" is none).
constexpr std::string_view kLaterRefusalsZh[] = {"不", "没", "别", "勿", "甭", "无需", "算了", "取消", "罢了", "免了"};
constexpr std::string_view kLaterNotRefusalsZh[] = {
    "不错", "不过", "不少", "不仅", "不但", "不断", "不久", "不同", "对不对", "好不好", "行不行", "是不是", "能不能",
    "可不可以", "会不会", "要不要", "差不多", "没问题", "别的", "别人", "别处", "特别", "区别", "分别", "类别", "级别",
    "识别", "告别", "个别"};
constexpr std::string_view kLaterRefusalWordsEn[] = {"no",     "not",    "nope", "nah",    "never",
                                                     "nevermind", "cancel", "forget", "without", "dont"};

// Whether `before` (the clause up to a save verb) ends with a refusal, fillers aside.
[[nodiscard]] bool ends_with_refusal(std::string_view before) {
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (const std::string_view pair : kAskingPairs) {
      if (before.ends_with(pair)) return false;
    }
    for (const std::string_view negation : kNegations) {
      if (before.ends_with(negation)) return true;
    }
    for (const std::string_view filler : kFillers) {
      if (!before.empty() && before.ends_with(filler)) {
        before.remove_suffix(filler.size());
        stripped = true;
        break;
      }
    }
  }
  return false;
}

// The clauses of a normalised request.
[[nodiscard]] std::vector<std::string_view> clauses_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t mark = 0;
    for (const std::string_view end : kClauseEnds) {
      if (text.substr(i).starts_with(end)) {
        mark = end.size();
        break;
      }
    }
    if (mark == 0) {
      ++i;
      continue;
    }
    out.push_back(text.substr(start, i - start));
    i += mark;
    start = i;
  }
  out.push_back(text.substr(start));
  return out;
}

template <std::size_t N>
[[nodiscard]] bool contains_any(std::string_view text, const std::string_view (&phrases)[N]) {
  for (const std::string_view phrase : phrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

// A request lower-cased with its white space removed, and where white space stood: the
// phrase lists match the joined text ("save it" is "saveit"), English words of a refusal
// said later match only between breaks.
struct Normalized {
  std::string text;
  std::vector<bool> break_before;  // per byte: white space was removed just before it
};

[[nodiscard]] bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'';
}

[[nodiscard]] bool word_starts_at(const Normalized& n, std::size_t at) {
  return at == 0 || n.break_before[at] || !is_word_byte(n.text[at - 1]);
}

[[nodiscard]] bool word_ends_at(const Normalized& n, std::size_t at) {
  return at >= n.text.size() || n.break_before[at] || !is_word_byte(n.text[at]);
}

// Whether the request from `from` on takes a save back: a Chinese negation outside the
// compounds that negate nothing, an English refusal word, or any word ending in "n't".
[[nodiscard]] bool refused_later(const Normalized& n, std::size_t from) {
  const std::string_view text = n.text;
  for (std::size_t i = from; i < text.size();) {
    const std::string_view rest = text.substr(i);
    std::size_t skip = 0;
    for (const std::string_view compound : kLaterNotRefusalsZh) {
      if (rest.starts_with(compound)) skip = std::max(skip, compound.size());
    }
    if (skip) {
      i += skip;
      continue;
    }
    for (const std::string_view negation : kLaterRefusalsZh) {
      if (rest.starts_with(negation)) return true;
    }
    if (rest.starts_with("n't") && word_ends_at(n, i + 3)) return true;
    if (word_starts_at(n, i)) {
      for (const std::string_view word : kLaterRefusalWordsEn) {
        if (rest.starts_with(word) && word_ends_at(n, i + word.size())) return true;
      }
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return false;
}

// A save verb of some clause that holds no listed refusal, has no refusal word before the
// verb in its clause and nothing after it in the request that takes it back.
[[nodiscard]] bool asks_to_save(const Normalized& n) {
  const std::string_view text = n.text;
  std::size_t clause_at = 0;
  for (const std::string_view clause : clauses_of(text)) {
    clause_at = static_cast<std::size_t>(clause.data() - text.data());
    if (contains_any(clause, kRefusals)) continue;
    for (const std::string_view phrase : kSavePhrases) {
      for (auto at = clause.find(phrase); at != std::string_view::npos; at = clause.find(phrase, at + 1)) {
        if (ends_with_refusal(clause.substr(0, at))) continue;
        if (!refused_later(n, clause_at + at + phrase.size())) return true;
      }
    }
  }
  return false;
}

// Lower-cased by Unicode's full rules, with every White_Space character removed and
// typographic apostrophes made ASCII.
[[nodiscard]] Normalized normalize(std::string_view request) {
  const std::string_view trimmed = base::text::trim(request);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  text.toLower(icu::Locale::getRoot());
  std::string lowered;
  text.toUTF8String(lowered);
  Normalized out;
  out.text.reserve(lowered.size());
  bool spaced = false;
  auto append = [&](std::string_view ch) {
    out.text += ch;
    out.break_before.push_back(spaced);
    out.break_before.resize(out.text.size(), false);
    spaced = false;
  };
  std::size_t i = 0;
  while (i < lowered.size()) {
    const auto lead = static_cast<unsigned char>(lowered[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view ch(lowered.data() + i, std::min(len, lowered.size() - i));
    if (ch == "\u2019" || ch == "\u2018" || ch == "\u02BC" || ch == "\uFF07" || ch == "`") {
      append("'");
    } else if (!base::text::trim(ch).empty()) {
      append(ch);
    } else {
      spaced = true;
    }
    i += ch.size();
  }
  return out;
}

}  // namespace

bool requires_selected_text_flash_note(std::string_view request, const std::optional<std::string>& selected_text,
                                       bool result_revision) {
  if (!selected_text || base::text::is_blank(*selected_text) || result_revision) return false;
  const Normalized normalized = normalize(request);
  const std::string_view text = normalized.text;
  if (text.empty()) return false;
  if (contains_any(text, kHowOrWhere)) return false;
  if (contains_any(text, kWhether) && !contains_any(text, kRequestMarkers)) return false;
  return asks_to_save(normalized);
}

}  // namespace save_intent
}  // namespace app_lib::local_agent::smart_assistant
