// The recording fakes of the desktop input families.
#include "platform/fake/desktop_input.h"

namespace platform::fake {

NowFn or_steady(NowFn now) {
  if (now) return now;
  return [] { return std::chrono::steady_clock::now(); };
}

void FakeDesktopFocus::set_frontmost(FocusResult<FocusedApp> app) {
  std::lock_guard lock(mu_);
  frontmost_ = std::move(app);
}
void FakeDesktopFocus::set_frontmost_external(FocusResult<FocusedApp> app) {
  std::lock_guard lock(mu_);
  external_ = std::move(app);
}
void FakeDesktopFocus::set_focus(FocusResult<TextInputFocusSnapshot> snapshot) {
  std::lock_guard lock(mu_);
  focus_ = std::move(snapshot);
  script_ = nullptr;
}
void FakeDesktopFocus::set_focus_script(FocusScript script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}
void FakeDesktopFocus::set_activation_result(FocusResult<FocusOutcome> result) {
  std::lock_guard lock(mu_);
  activation_ = std::move(result);
}
void FakeDesktopFocus::set_frontmost_match(FocusResult<FocusOutcome> result) {
  std::lock_guard lock(mu_);
  frontmost_match_ = std::move(result);
}
void FakeDesktopFocus::set_selection(FocusResult<TextSelectionSnapshot> selection) {
  std::lock_guard lock(mu_);
  selection_ = std::move(selection);
}
std::vector<DesktopAppIdentity> FakeDesktopFocus::frontmost_checks() const {
  std::lock_guard lock(mu_);
  return frontmost_checks_;
}
FocusResult<TextSelectionSnapshot> FakeDesktopFocus::current_text_selection() {
  std::lock_guard lock(mu_);
  return selection_;
}
FocusResult<FocusOutcome> FakeDesktopFocus::frontmost_matches(const DesktopAppIdentity& identity) {
  std::lock_guard lock(mu_);
  frontmost_checks_.push_back(identity);
  return frontmost_match_;
}
void FakeDesktopFocus::add_terminal_process(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  terminal_processes_.push_back(pid);
}
FocusResult<FocusOutcome> FakeDesktopFocus::activate_terminal_window(std::optional<std::uint32_t> process_id,
                                                                     const std::optional<std::string>& tty) {
  std::lock_guard lock(mu_);
  if (process_id &&
      std::find(terminal_processes_.begin(), terminal_processes_.end(), *process_id) != terminal_processes_.end()) {
    return FocusOutcome{"terminal"};
  }
  const std::string what = process_id ? "process " + std::to_string(*process_id) : tty.value_or("");
  return std::unexpected(FocusError{false, "Failed to activate the terminal of " + what + ": no window belongs to " +
                                               what + " or a process above it"});
}
void FakeDesktopFocus::set_own_process_id(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  own_pid_ = pid;
}
std::vector<DesktopAppIdentity> FakeDesktopFocus::activations() const {
  std::lock_guard lock(mu_);
  return activations_;
}
std::size_t FakeDesktopFocus::focus_probes() const {
  std::lock_guard lock(mu_);
  return probes_;
}

FocusResult<FocusedApp> FakeDesktopFocus::current_app() {
  std::lock_guard lock(mu_);
  return frontmost_;
}
FocusResult<FocusedApp> FakeDesktopFocus::current_app_excluding_current_process() {
  std::lock_guard lock(mu_);
  return external_ ? *external_ : frontmost_;
}
FocusResult<TextInputFocusSnapshot> FakeDesktopFocus::probe() {
  FocusScript script;
  {
    std::lock_guard lock(mu_);
    ++probes_;
    if (!script_) return focus_;
    script = script_;
  }
  return script();
}
FocusResult<TextInputFocusSnapshot> FakeDesktopFocus::current_text_input_focus() {
  auto snapshot = probe();
  if (snapshot) snapshot->value.reset();
  return snapshot;
}
FocusResult<TextInputFocusSnapshot> FakeDesktopFocus::current_text_input_focus_with_value() { return probe(); }
FocusResult<FocusOutcome> FakeDesktopFocus::activate_app(const DesktopAppIdentity& identity) {
  std::lock_guard lock(mu_);
  activations_.push_back(identity);
  return activation_;
}
std::uint32_t FakeDesktopFocus::current_process_id() const {
  std::lock_guard lock(mu_);
  return own_pid_;
}

FakeClipboard::FakeClipboard(NowFn now) : now_(or_steady(std::move(now))) {}
void FakeClipboard::set_content(ClipboardContent content) {
  std::lock_guard lock(mu_);
  content_ = std::move(content);
}
ClipboardContent FakeClipboard::content() const {
  std::lock_guard lock(mu_);
  return content_;
}
std::vector<FakeClipboard::Change> FakeClipboard::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}
void FakeClipboard::fail_read(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  read_error_ = std::move(error);
}
void FakeClipboard::fail_write(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  write_error_ = std::move(error);
}
void FakeClipboard::fail_restore(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  restore_error_ = std::move(error);
}
base::Result<ClipboardContent> FakeClipboard::read() {
  std::lock_guard lock(mu_);
  if (read_error_) return std::unexpected(*read_error_);
  return content_;
}
base::Status FakeClipboard::write_text(std::string_view text) {
  std::lock_guard lock(mu_);
  if (write_error_) return std::unexpected(*write_error_);
  content_ = ClipboardContent::of_text(text);
  changes_.push_back({content_, now_()});
  return {};
}
base::Status FakeClipboard::restore(const ClipboardContent& content) {
  std::lock_guard lock(mu_);
  if (restore_error_) return std::unexpected(*restore_error_);
  content_ = content;
  changes_.push_back({content_, now_()});
  return {};
}

FakeKeyEventPoster::FakeKeyEventPoster(NowFn now) : now_(or_steady(std::move(now))) {}
void FakeKeyEventPoster::fail_next_call_at(std::optional<std::size_t> index) {
  std::lock_guard lock(mu_);
  fail_at_ = index;
}
std::vector<FakeKeyEventPoster::Posted> FakeKeyEventPoster::posted() const {
  std::lock_guard lock(mu_);
  return posted_;
}
std::optional<std::size_t> FakeKeyEventPoster::post_each(std::span<const KeyEvent> events) {
  std::lock_guard lock(mu_);
  auto fail_at = std::exchange(fail_at_, std::nullopt);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (fail_at == i) return i;
    posted_.push_back({events[i], now_(), std::this_thread::get_id()});
  }
  return std::nullopt;
}
std::optional<std::size_t> FakeKeyEventPoster::post_all_or_none(std::span<const KeyEvent> events) {
  std::lock_guard lock(mu_);
  auto fail_at = std::exchange(fail_at_, std::nullopt);
  if (fail_at && *fail_at < events.size()) return fail_at;
  for (const auto& e : events) posted_.push_back({e, now_(), std::this_thread::get_id()});
  return std::nullopt;
}

void FakeUrlOpener::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}
void FakeUrlOpener::on_open(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}
std::vector<std::string> FakeUrlOpener::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}
base::Status FakeUrlOpener::open_url(std::string_view url) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    if (error_) return std::unexpected(*error_);
    opened_.emplace_back(url);
    hook = hook_;
  }
  if (hook) hook(std::string(url));
  return {};
}

}  // namespace platform::fake
