// Gathering of the polish context, its prompt variables and its one-message prompt.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/polish/polish_context/context.h"

#include <algorithm>
#include <array>

#include "app_lib/app_handle.h"
#include "app_lib/delivery/delivery_profile.h"
#include "app_lib/memory_profile/projection.h"
#include "app_lib/memory_profile/store.h"
#include "app_lib/voice_dictionary/dictionary.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "murmex_desktop/desktop_focus.h"
#include "platform/desktop_focus.h"

namespace app_lib::polish_context {
namespace {

using Json = base::json::Value;
constexpr base::log::Target kContextLog{"app_lib::polish_context"};

// The delivery profile comes from the profile catalog, the focused application and the
// selection from the desktop focus layer.
class DesktopContextServices final : public PolishContextServices {
 public:
  explicit DesktopContextServices(std::shared_ptr<platform::DesktopFocus> focus) : focus_(std::move(focus)) {}
  std::optional<DeliveryProfileContext> select_delivery_profile_for_app(
      const AppHandle& app, const std::optional<FocusedAppProfileContext>& focused_app) override {
    return voice_delivery_profiles::select_delivery_profile_for_app(&app, focused_app);
  }
  base::Result<FocusedAppProfileContext> current_app_excluding_current_process() override {
    auto app = focus_->current_app_excluding_current_process();
    if (!app) return std::unexpected(app.error().message);
    return FocusedAppProfileContext::from(*app);
  }
  base::Result<std::string> current_text_selection() override {
    auto selection = focus_->current_text_selection();
    if (!selection) return std::unexpected(selection.error().message);
    return std::move(selection->text);
  }
 private:
  const std::shared_ptr<platform::DesktopFocus> focus_;
};

// Every kind but personal_context, in their order.
constexpr std::array kMemoryKinds{memory_profile::types::MemoryProfileKind::communication_preference,
                                  memory_profile::types::MemoryProfileKind::language_input_habit,
                                  memory_profile::types::MemoryProfileKind::workflow_scenario,
                                  memory_profile::types::MemoryProfileKind::terminology,
                                  memory_profile::types::MemoryProfileKind::boundary};

// The projected memory profile, none when it or its polish switch is off or no item
// qualifies; the store's error text when it cannot be opened or read. Blocks on SQLite.
[[nodiscard]] base::Result<std::optional<std::string>> read_memory(const AppHandle& app) {
  auto store = memory_profile::store::MemoryProfileStore::from_app(app);
  if (!store) return std::unexpected(store.error());
  auto profile = store->load_profile();
  if (!profile) return std::unexpected(profile.error());
  if (!profile->settings.enabled || !profile->settings.polish_enabled) return std::nullopt;
  auto projection = memory_profile::projection::project(profile->items, kMemoryKinds, 24, 3000, false);
  if (projection.items.empty()) return std::nullopt;
  return std::move(projection.text);
}

[[nodiscard]] PolishContextServices& services(const AppHandle& app) {
  return *app.state<std::shared_ptr<PolishContextServices>>();
}

[[nodiscard]] std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::shared_ptr<PolishContextServices> desktop_context_services(std::shared_ptr<platform::DesktopFocus> focus) {
  return std::make_shared<DesktopContextServices>(focus ? std::move(focus) : murmex_desktop::system_desktop_focus());
}

std::int64_t char_count(std::string_view text) {
  std::int64_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::optional<std::vector<std::string>> current_hotword_terms(const AppHandle& app) {
  auto hotwords = voice_dictionary::current_hotwords(app);
  if (!hotwords) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& hotword : hotwords->items) {
    const std::string trimmed(polish::trim(hotword.word));
    if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.push_back(trimmed);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> normalize_target_language(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  const std::string_view trimmed = polish::trim(*code);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> target_language_label(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  const std::string c = ascii_lower(polish::trim(*code));
  if (c.empty()) return std::nullopt;
  static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> kLabels = {
      {{"zh", "zh-cn", "zh-hans"}, "中文"}, {{"en", "en-us", "en-gb"}, "English"},
      {{"ja", "jp", "ja-jp"}, "日本語"},     {{"ko", "kr", "ko-kr"}, "한국어"},
      {{"fr", "fr-fr"}, "Français"},        {{"de", "de-de"}, "Deutsch"},
      {{"es", "es-es"}, "Español"}};
  for (const auto& [codes, label] : kLabels) {
    if (std::find(codes.begin(), codes.end(), c) != codes.end()) return std::string(label);
  }
  return std::nullopt;
}

std::optional<FocusedAppProfileContext> current_focused_app_context(const AppHandle& app) {
  auto focused = services(app).current_app_excluding_current_process();
  if (!focused) {
    kContextLog.debug("[PolishContext] Focused app context unavailable: {}", focused.error());
    return std::nullopt;
  }
  return std::move(*focused);
}

std::optional<SelectedTextContext> current_selected_text_context(const AppHandle& app) {
  auto selection = services(app).current_text_selection();
  if (!selection) {
    kContextLog.debug("[PolishContext] Selected text context unavailable: {}", selection.error());
    return std::nullopt;
  }
  const std::string_view trimmed = polish::trim(*selection);
  if (trimmed.empty()) return std::nullopt;
  return SelectedTextContext{std::string(trimmed), "clipboard_copy"};
}

boost::asio::awaitable<base::Result<PreparedPolishContext>> prepare_from_config(
    AppHandle app, llm::LlmConfig llm_config, polish::PolishConfig polish_config, std::string template_id,
    std::optional<std::string> target_language, bool include_selected_text) {
  const std::string_view key = polish::trim(template_id);
  const polish::PolishTemplate* found = nullptr;
  for (const auto& t : polish_config.templates) {
    bool hit = t.id == key;
    for (const auto& alias : t.aliases) hit = hit || polish::trim(alias) == key;
    if (hit) {
      found = &t;
      break;
    }
  }
  if (found == nullptr) co_return std::unexpected(std::string("Template not found"));
  PreparedPolishContext prepared;
  prepared.template_id = found->id;
  prepared.polish_template = *found;
  prepared.focused_app = current_focused_app_context(app);
  if (include_selected_text) prepared.selected_text = current_selected_text_context(app);
  prepared.delivery_profile = services(app).select_delivery_profile_for_app(app, prepared.focused_app);
  prepared.polish_scenario =
      voice_polish_scenarios::select_voice_polish_scenario(prepared.focused_app, prepared.delivery_profile, found->id);
  auto& runtime = app.runtime();
  // A named copy: the lambda must not capture the coroutine's own parameter.
  const AppHandle handle = app;
  auto load = [handle] { return read_memory(handle); };
  auto memory = co_await runtime.spawn_blocking(std::move(load));
  if (!memory) co_return std::unexpected(memory.error());
  if (!*memory) co_return std::unexpected(memory->error());
  prepared.memory = std::move(**memory);
  prepared.hotwords = current_hotword_terms(app);
  prepared.target_language = normalize_target_language(target_language);
  prepared.polish_config = std::move(polish_config);
  prepared.llm_config = std::move(llm_config);
  co_return prepared;
}

Json PreparedPolishContext::detail() const {
  Json out = Json::object();
  out["deliveryProfileId"] = delivery_profile ? delivery_profile->id : "";
  out["focusedApp"] = focused_app ? focused_app->display_name.value_or("") : "";
  out["hasSelectedText"] = selected_text.has_value();
  out["hotwordCount"] = hotwords ? hotwords->size() : 0;
  out["memoryChars"] = memory ? char_count(*memory) : 0;
  out["polishScenarioId"] = polish_scenario ? polish_scenario->id : "";
  out["targetLanguage"] = target_language.value_or("");
  out["templateId"] = template_id;
  out["templateName"] = polish_template.name;
  return out;
}

Json render_context_for_prepared_polish(const PreparedPolishContext& prepared, std::string_view input) {
  std::string hotwords;
  if (prepared.hotwords) {
    for (std::size_t i = 0; i < prepared.hotwords->size(); ++i) {
      if (i > 0) hotwords += '\n';
      hotwords += (*prepared.hotwords)[i];
    }
  }
  Json out = Json::object();
  out["delivery_profile"] = prepared.delivery_profile ? base::json::encode_value(*prepared.delivery_profile) : Json(nullptr);
  out["focused_app"] = prepared.focused_app ? base::json::encode_value(*prepared.focused_app) : Json(nullptr);
  out["hotwords"] = hotwords;
  out["input"] = std::string(input);
  out["memory"] = prepared.memory.value_or("");
  out["polish_scenario"] = prepared.polish_scenario ? base::json::encode_value(*prepared.polish_scenario) : Json(nullptr);
  out["selected_text"] = prepared.selected_text ? prepared.selected_text->text : "";
  out["selected_text_context"] =
      prepared.selected_text
          ? Json{{"text", prepared.selected_text->text}, {"capture_method", prepared.selected_text->capture_method}}
          : Json(nullptr);
  out["target_language"] = prepared.target_language.value_or("");
  out["target_language_label"] = target_language_label(prepared.target_language).value_or("");
  return out;
}

base::Result<std::vector<prompt_templates::RenderedPromptMessage>> render_polish_prompt_messages_for_context(
    const PreparedPolishContext& prepared, std::string_view input) {
  const std::string_view prompt = polish::trim(prepared.polish_template.prompt);
  auto text = prompt_templates::render_template_fragment(prompt, render_context_for_prepared_polish(prepared, input));
  if (!text) return std::unexpected(text.error());
  return std::vector<prompt_templates::RenderedPromptMessage>{{"user", std::move(*text)}};
}

}  // namespace app_lib::polish_context
