// Test doubles of the account module: an in-memory credential store with failure
// switches, and a started application whose account module uses it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app_lib/account/module.h"
#include "app_lib/account/state.h"
#include "base/runtime/clock.h"
#include "platform/main_thread.h"
#include "../../tests/app_fixture.h"

namespace app_lib::murmex_account::testing {

class MemoryCredentialStore final : public MurmexAccountCredentialStore {
 public:
  base::Result<std::optional<std::string>> load() override {
    std::lock_guard lock(mu_);
    ++loads;
    if (fail_load) return base::fail("load refused");
    return text_;
  }
  base::Status save(std::string_view text) override {
    std::lock_guard lock(mu_);
    ++saves;
    if (fail_save) return base::fail("save refused");
    text_ = std::string(text);
    return {};
  }
  base::Status remove() override {
    std::lock_guard lock(mu_);
    ++removes;
    if (fail_remove) return base::fail("delete refused");
    text_.reset();
    return {};
  }
  [[nodiscard]] std::optional<std::string> text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void put(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }

  std::atomic<bool> fail_load{false}, fail_save{false}, fail_remove{false};
  std::atomic<int> loads{0}, saves{0}, removes{0};

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
};

// 2030-01-01T00:00:00Z on the manual clock.
inline std::chrono::system_clock::time_point test_epoch() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1893456000));
}

inline StoredCredential credential(std::string id, std::string token,
                                   std::optional<std::string> expiry = std::nullopt) {
  return {MurmexAccountUser{std::move(id), "Ada", "ada@example.com", std::nullopt}, std::move(token),
          std::move(expiry)};
}

class AccountAppTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {}
  void start_account(AccountModuleOptions module = {}) {
    if (!module.store) module.store = store;
    if (!module.clock) module.clock = clock;
    AppOptions options;
    options.main_thread = main_thread;
    register_account_module(options, std::move(module));
    start(std::move(options));
  }
  [[nodiscard]] MurmexAccountState& state() const { return handle().state<MurmexAccountState>(); }

  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<platform::MainThread> main_thread;  // none: the application has no main loop
  std::shared_ptr<base::rt::ManualClock> clock = std::make_shared<base::rt::ManualClock>(test_epoch());
};

}  // namespace app_lib::murmex_account::testing
