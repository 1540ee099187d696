// The product's focus layer: the focus and activation operations over the families.
#include "murmex_desktop/desktop_focus.h"

#include "murmex_desktop/activation.h"
#include "base/text.h"
#include "murmex_desktop/focus.h"
#include "platform/workspace.h"

namespace murmex_desktop {
namespace {

class FamiliesDesktopFocus final : public platform::DesktopFocus {
 public:
  explicit FamiliesDesktopFocus(DesktopServices services) : s_(std::move(services)) {}

  platform::FocusResult<platform::FocusedApp> current_app() override { return focus::current_app(s_); }
  platform::FocusResult<platform::FocusedApp> current_app_excluding_current_process() override {
    return focus::current_app_excluding_current_process(s_);
  }
  platform::FocusResult<platform::TextInputFocusSnapshot> current_text_input_focus() override {
    return focus::current_text_input_focus(s_);
  }
  platform::FocusResult<platform::TextInputFocusSnapshot> current_text_input_focus_with_value() override {
    return focus::current_text_input_focus_with_value(s_);
  }
  platform::FocusResult<platform::TextSelectionSnapshot> current_text_selection() override {
    return focus::current_text_selection(s_);
  }
  platform::FocusResult<platform::FocusOutcome> activate_app(const platform::DesktopAppIdentity& identity) override {
    return activation::activate_app(s_, identity);
  }
  platform::FocusResult<platform::FocusOutcome> frontmost_matches(
      const platform::DesktopAppIdentity& identity) override {
    return activation::frontmost_matches(s_, identity);
  }
  std::uint32_t current_process_id() const override {
    return static_cast<std::uint32_t>(s_.workspace->current_process_id());
  }

 private:
  const DesktopServices s_;
};

// The platform's own focus (Linux: the X11 session's) with the selected text read here:
// the frontmost application's own selection where the platform keeps one (PRIMARY), else
// a copy through the clipboard with the chord the platform names for the window in front.
class PlatformDesktopFocus final : public platform::DesktopFocus {
 public:
  PlatformDesktopFocus(std::shared_ptr<platform::DesktopFocus> platform, DesktopServices services)
      : p_(std::move(platform)), s_(std::move(services)) {}

  platform::FocusResult<platform::FocusedApp> current_app() override { return p_->current_app(); }
  platform::FocusResult<platform::FocusedApp> current_app_excluding_current_process() override {
    return p_->current_app_excluding_current_process();
  }
  platform::FocusResult<platform::TextInputFocusSnapshot> current_text_input_focus() override {
    return p_->current_text_input_focus();
  }
  platform::FocusResult<platform::TextInputFocusSnapshot> current_text_input_focus_with_value() override {
    return p_->current_text_input_focus_with_value();
  }
  platform::FocusResult<platform::TextSelectionSnapshot> current_text_selection() override {
    auto app = p_->current_app();
    if (!app) return std::unexpected(app.error());
    auto own = p_->frontmost_selection_text();
    if (!own) return std::unexpected(own.error());
    if (*own && !base::text::is_blank(**own)) return platform::TextSelectionSnapshot{std::move(**own), std::move(*app)};
    auto chord = p_->copy_chord();
    if (!chord) return focus::current_text_selection(s_);
    return focus::copy_selection(s_, std::move(*app), *chord);
  }
  platform::FocusResult<platform::FocusOutcome> activate_app(const platform::DesktopAppIdentity& identity) override {
    return p_->activate_app(identity);
  }
  platform::FocusResult<platform::FocusOutcome> frontmost_matches(
      const platform::DesktopAppIdentity& identity) override {
    return p_->frontmost_matches(identity);
  }
  std::uint32_t current_process_id() const override { return p_->current_process_id(); }
  platform::FocusResult<platform::FocusOutcome> activate_terminal_window(std::optional<std::uint32_t> process_id,
                                                                         const std::optional<std::string>& tty) override {
    return p_->activate_terminal_window(process_id, tty);
  }

 private:
  const std::shared_ptr<platform::DesktopFocus> p_;
  const DesktopServices s_;
};

#if defined(__linux__)
constexpr bool kFamiliesServeFocus = false;
#else
constexpr bool kFamiliesServeFocus = true;
#endif

}  // namespace

std::shared_ptr<platform::DesktopFocus> make_platform_desktop_focus(std::shared_ptr<platform::DesktopFocus> platform,
                                                                    DesktopServices services) {
  return std::make_shared<PlatformDesktopFocus>(std::move(platform), std::move(services));
}

std::shared_ptr<platform::DesktopFocus> make_desktop_focus(DesktopServices services) {
  return std::make_shared<FamiliesDesktopFocus>(std::move(services));
}

std::shared_ptr<platform::DesktopFocus> system_desktop_focus() {
  // Linux has no accessibility service; its focus answer is the platform's, with the
  // selection read over the clipboard and key posting here.
  if constexpr (!kFamiliesServeFocus) {
    return make_platform_desktop_focus(platform::system_desktop_focus(), system_desktop_services());
  }
  return make_desktop_focus(system_desktop_services());
}

}  // namespace murmex_desktop
