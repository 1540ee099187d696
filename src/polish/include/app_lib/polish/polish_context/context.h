// The polish context: everything a polish prompt may refer to, gathered once per run
// (template, settings, memory, hotwords, target language, frontmost application, its
// delivery profile, the selection and the matching scenario), its prompt variables and
// its prompt. The neighbours it reads sit behind PolishContextServices.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/llm/config.h"
#include "app_lib/polish/prompt_templates/catalog.h"
#include "app_lib/polish/templates.h"
#include "app_lib/polish/voice_context.h"
#include "app_lib/polish/voice_polish_scenarios/scenarios.h"
#include "base/error.h"

namespace platform {
class DesktopFocus;
}  // namespace platform

namespace app_lib::polish_context {

using voice_input::DeliveryProfileContext;
using voice_input::FocusedAppProfileContext;

// The neighbours the context reads. Managed state (as a shared_ptr); implementations
// are thread-safe. Calls may block briefly.
class PolishContextServices {
 public:
  virtual ~PolishContextServices() = default;
  // The delivery profile for the application, none when no profile applies.
  [[nodiscard]] virtual std::optional<DeliveryProfileContext> select_delivery_profile_for_app(
      const AppHandle& app, const std::optional<FocusedAppProfileContext>& focused_app) = 0;
  // The frontmost application other than this program, or the focus error's text.
  [[nodiscard]] virtual base::Result<FocusedAppProfileContext> current_app_excluding_current_process() = 0;
  // The frontmost application's selected text, or the focus error's text.
  [[nodiscard]] virtual base::Result<std::string> current_text_selection() = 0;
};

// The product's services: the delivery profile catalog, and the focused application and
// selection from `focus` (none: this machine's desktop focus layer).
[[nodiscard]] std::shared_ptr<PolishContextServices> desktop_context_services(
    std::shared_ptr<platform::DesktopFocus> focus = nullptr);

struct SelectedTextContext {
  std::string text;
  std::string capture_method = "clipboard_copy";
};

struct PreparedPolishContext {
  std::string template_id;
  polish::PolishTemplate polish_template;
  polish::PolishConfig polish_config;
  llm::LlmConfig llm_config;
  std::optional<std::string> memory;
  std::optional<std::vector<std::string>> hotwords;
  std::optional<std::string> target_language;
  std::optional<SelectedTextContext> selected_text;
  std::optional<DeliveryProfileContext> delivery_profile;
  std::optional<voice_polish_scenarios::VoicePolishScenarioContext> polish_scenario;
  std::optional<FocusedAppProfileContext> focused_app;

  // {"templateId", "templateName", "memoryChars", "hotwordCount", "targetLanguage",
  // "focusedApp", "hasSelectedText", "deliveryProfileId", "polishScenarioId"}, key-sorted.
  [[nodiscard]] base::json::Value detail() const;
};

// The texts of the vocabulary's current hotwords, trimmed, in hotword order, blanks and
// repeats dropped; none when nothing is left.
[[nodiscard]] std::optional<std::vector<std::string>> current_hotword_terms(const AppHandle& app);
[[nodiscard]] std::optional<std::string> normalize_target_language(const std::optional<std::string>& code);
[[nodiscard]] std::optional<std::string> target_language_label(const std::optional<std::string>& code);
[[nodiscard]] std::optional<FocusedAppProfileContext> current_focused_app_context(const AppHandle& app);
[[nodiscard]] std::optional<SelectedTextContext> current_selected_text_context(const AppHandle& app);

// The memory is the profile in drevan.db (opened, loaded and projected on the runtime's
// blocking pool) when it and its polish switch are on and an item qualifies.
// Errors: "Template not found", or the memory profile store's error text.
[[nodiscard]] boost::asio::awaitable<base::Result<PreparedPolishContext>> prepare_from_config(
    AppHandle app, llm::LlmConfig llm_config, polish::PolishConfig polish_config, std::string template_id,
    std::optional<std::string> target_language, bool include_selected_text);

[[nodiscard]] base::json::Value render_context_for_prepared_polish(const PreparedPolishContext& prepared,
                                                                   std::string_view input);
// One "user" message: the template's prompt (trimmed) rendered against the context.
[[nodiscard]] base::Result<std::vector<prompt_templates::RenderedPromptMessage>>
render_polish_prompt_messages_for_context(const PreparedPolishContext& prepared, std::string_view input);

// Number of Unicode scalar values of UTF-8 text.
[[nodiscard]] std::int64_t char_count(std::string_view text);

}  // namespace app_lib::polish_context
