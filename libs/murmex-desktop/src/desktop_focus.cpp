// The product's focus layer: the focus and activation operations over the families.
#include "murmex_desktop/desktop_focus.h"

#include "murmex_desktop/activation.h"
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

#if defined(__linux__)
constexpr bool kFamiliesServeFocus = false;
#else
constexpr bool kFamiliesServeFocus = true;
#endif

}  // namespace

std::shared_ptr<platform::DesktopFocus> make_desktop_focus(DesktopServices services) {
  return std::make_shared<FamiliesDesktopFocus>(std::move(services));
}

std::shared_ptr<platform::DesktopFocus> system_desktop_focus() {
  // Linux has no workspace or accessibility service; its focus answer is the platform's.
  if constexpr (!kFamiliesServeFocus) return platform::system_desktop_focus();
  return make_desktop_focus(system_desktop_services());
}

}  // namespace murmex_desktop
