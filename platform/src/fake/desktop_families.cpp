// The recording fakes of the window list, workspace, accessibility and input synthesis.
#include "platform/fake/desktop_families.h"

#include <algorithm>
#include <utility>

namespace platform::fake {

// ---- FakeWindowList ----

void FakeWindowList::set_windows(base::Result<std::vector<WindowListEntry>> windows) {
  std::lock_guard lock(mu_);
  windows_ = std::move(windows);
}
std::size_t FakeWindowList::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
base::Result<std::vector<WindowListEntry>> FakeWindowList::on_screen_windows() {
  std::lock_guard lock(mu_);
  ++calls_;
  return windows_;
}

// ---- FakeWorkspace ----

FakeWorkspace::FakeWorkspace(NowFn now) : now_(or_steady(std::move(now))) {}

void FakeWorkspace::set_current_process_id(std::int32_t pid) {
  std::lock_guard lock(mu_);
  own_pid_ = pid;
}
void FakeWorkspace::add_running(RunningApplication app) {
  std::lock_guard lock(mu_);
  std::erase_if(running_, [&](const RunningApplication& a) { return a.process_id == app.process_id; });
  running_.push_back(std::move(app));
}
void FakeWorkspace::remove_running(std::int32_t pid) {
  std::lock_guard lock(mu_);
  std::erase_if(running_, [&](const RunningApplication& a) { return a.process_id == pid; });
}
void FakeWorkspace::set_frontmost(std::optional<std::int32_t> pid) {
  std::lock_guard lock(mu_);
  frontmost_ = pid;
}
void FakeWorkspace::fail_frontmost(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  frontmost_error_ = std::move(error);
}
void FakeWorkspace::install(std::string bundle_id, RunningApplication when_running) {
  std::lock_guard lock(mu_);
  std::string url = "file:///Applications/" + bundle_id + ".app/";
  installed_[std::move(bundle_id)] = Installed{std::move(url), std::move(when_running)};
}
void FakeWorkspace::fail_installed_lookup(std::string bundle_id, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  if (error) {
    installed_errors_[std::move(bundle_id)] = std::move(*error);
  } else {
    installed_errors_.erase(bundle_id);
  }
}
void FakeWorkspace::fail_running_list(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  running_error_ = std::move(error);
}
void FakeWorkspace::set_open_mode(OpenMode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}
void FakeWorkspace::set_open_result(OpenApplicationResult result) {
  std::lock_guard lock(mu_);
  open_result_ = std::move(result);
}
bool FakeWorkspace::complete_open(OpenApplicationResult result) {
  OpenCompletion done;
  {
    std::lock_guard lock(mu_);
    if (held_.empty()) return false;
    Held held = std::move(held_.front());
    held_.erase(held_.begin());
    if (result.application && !result.error) bring_forward_locked(held.url);
    done = std::move(held.done);
  }
  if (done) done(std::move(result));
  return true;
}
std::vector<FakeWorkspace::OpenRequest> FakeWorkspace::open_requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}
std::size_t FakeWorkspace::held_opens() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void FakeWorkspace::bring_forward_locked(const std::string& url) {
  for (const auto& [id, app] : installed_) {
    if (app.url != url) continue;
    std::erase_if(running_, [&](const RunningApplication& a) { return a.process_id == app.when_running.process_id; });
    running_.push_back(app.when_running);
    frontmost_ = app.when_running.process_id;
  }
}

base::Result<std::optional<RunningApplication>> FakeWorkspace::running_application(std::int32_t pid) {
  std::lock_guard lock(mu_);
  for (const auto& app : running_) {
    if (app.process_id == pid) return app;
  }
  return std::optional<RunningApplication>{};
}
base::Result<std::optional<RunningApplication>> FakeWorkspace::frontmost_application() {
  std::lock_guard lock(mu_);
  if (frontmost_error_) return std::unexpected(*frontmost_error_);
  if (!frontmost_) return std::optional<RunningApplication>{};
  for (const auto& app : running_) {
    if (app.process_id == *frontmost_) return app;
  }
  return std::optional<RunningApplication>{};
}
base::Result<std::vector<RunningApplication>> FakeWorkspace::running_applications() {
  std::lock_guard lock(mu_);
  if (running_error_) return std::unexpected(*running_error_);
  return running_;
}
base::Result<std::optional<std::string>> FakeWorkspace::application_url(std::string_view bundle_id) {
  std::lock_guard lock(mu_);
  if (auto e = installed_errors_.find(std::string(bundle_id)); e != installed_errors_.end()) {
    return std::unexpected(e->second);
  }
  auto it = installed_.find(std::string(bundle_id));
  if (it == installed_.end()) return std::optional<std::string>{};
  return it->second.url;
}
base::Status FakeWorkspace::open_application(std::string_view url, OpenCompletion done) {
  OpenApplicationResult result;
  {
    std::lock_guard lock(mu_);
    requests_.push_back({std::string(url), now_()});
    if (mode_ == OpenMode::Held) {
      held_.push_back({std::string(url), std::move(done)});
      return {};
    }
    result = open_result_;
    if (result.application && !result.error) bring_forward_locked(std::string(url));
  }
  if (done) done(std::move(result));
  return {};
}
std::int32_t FakeWorkspace::current_process_id() const {
  std::lock_guard lock(mu_);
  return own_pid_;
}

// ---- FakeAccessibility ----

std::optional<std::string> FakeAccessibilityElement::string_attribute(std::string_view name) {
  auto it = strings.find(std::string(name));
  if (it == strings.end()) return std::nullopt;
  return it->second;
}
std::optional<bool> FakeAccessibilityElement::is_attribute_settable(std::string_view name) {
  auto it = settable.find(std::string(name));
  if (it == settable.end()) return std::nullopt;
  return it->second;
}

void FakeAccessibility::set_focused(base::Result<FocusedElementCopy> copy) {
  std::lock_guard lock(mu_);
  copy_ = std::move(copy);
}
base::Result<FocusedElementCopy> FakeAccessibility::copy_focused_element() {
  std::lock_guard lock(mu_);
  return copy_;
}

// ---- FakeInputSynthesis ----

namespace {

class FakeSession final : public InputSynthesisSession {
 public:
  explicit FakeSession(FakeInputSynthesis& owner) : owner_(owner) {}
  base::Status key(std::uint16_t code, bool down, std::uint64_t flags) override {
    return owner_.record({.kind = FakeInputSynthesis::Event::Kind::Key, .code = code, .down = down, .flags = flags});
  }
  base::Status text(std::string_view text) override {
    return owner_.record({.kind = FakeInputSynthesis::Event::Kind::Text, .text = std::string(text)});
  }
  base::Status click(MouseButton button, std::uint32_t count, std::uint64_t flags) override {
    return owner_.record(
        {.kind = FakeInputSynthesis::Event::Kind::Click, .flags = flags, .button = button, .count = count});
  }
  base::Status scroll_lines(std::int32_t vertical, std::int32_t horizontal, std::uint64_t flags) override {
    return owner_.record({.kind = FakeInputSynthesis::Event::Kind::Scroll,
                          .flags = flags,
                          .vertical = vertical,
                          .horizontal = horizontal});
  }

 private:
  FakeInputSynthesis& owner_;
};

}  // namespace

FakeInputSynthesis::FakeInputSynthesis(std::shared_ptr<Permissions> permissions, NowFn now)
    : permissions_(std::move(permissions)), now_(or_steady(std::move(now))) {}

void FakeInputSynthesis::fail_call_at(std::size_t index, std::string error) {
  std::lock_guard lock(mu_);
  fail_at_ = {index, std::move(error)};
}
std::vector<FakeInputSynthesis::Event> FakeInputSynthesis::events() const {
  std::lock_guard lock(mu_);
  return events_;
}
std::size_t FakeInputSynthesis::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

base::Result<std::unique_ptr<InputSynthesisSession>> FakeInputSynthesis::open() {
  auto trusted = permissions_->check(Permission::Accessibility);
  if (!trusted) return std::unexpected(trusted.error());
  if (*trusted != PermissionStatus::Granted) {
    // The system shows its prompt and answers at once; the instance is refused.
    auto asked = permissions_->request(Permission::Accessibility, std::chrono::milliseconds(0));
    if (!asked || *asked != PermissionStatus::Granted) {
      return base::fail("the application is not trusted for Accessibility");
    }
  }
  std::lock_guard lock(mu_);
  ++opened_;
  return std::unique_ptr<InputSynthesisSession>(std::make_unique<FakeSession>(*this));
}

base::Status FakeInputSynthesis::record(Event event) {
  std::lock_guard lock(mu_);
  if (fail_at_ && fail_at_->first == events_.size()) {
    auto error = std::move(fail_at_->second);
    fail_at_.reset();
    return std::unexpected(std::move(error));
  }
  event.at = now_();
  event.thread = std::this_thread::get_id();
  events_.push_back(std::move(event));
  return {};
}

}  // namespace platform::fake
