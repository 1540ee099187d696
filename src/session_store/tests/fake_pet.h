// The pet and companion window of the session store's tests: a recorder of every
// state, feed item and focus the hook path hands it.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_lib/agent_neighbours/neighbours.h"

namespace app_lib::session_store {

// The pet and companion window as a recorder; its pet switch (approvals shown or
// not) is set per test.
class FakePet final : public PetCompanion {
 public:
  // `listing_delay`: how long the providers' session listing takes (a home with many
  // transcripts, an app server that is slow to start).
  explicit FakePet(bool enabled, std::chrono::milliseconds listing_delay = {})
      : enabled_(enabled), listing_delay_(listing_delay) {}
  [[nodiscard]] bool preview_enabled() const override { return enabled_; }
  [[nodiscard]] boost::asio::awaitable<std::vector<ActiveSessionDetail>> load_known(
      std::vector<AgentProvider>) override {
    if (listing_delay_.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, listing_delay_);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return std::vector<ActiveSessionDetail>{};
  }
  [[nodiscard]] boost::asio::awaitable<std::vector<CompanionActiveSession>> active_sessions_without_provider_details()
      override {
    co_return active();
  }
  [[nodiscard]] boost::asio::awaitable<std::vector<CompanionActiveSession>> active_sessions() override {
    co_return active();
  }
  // The live sessions both listings answer (none until set).
  void set_active(std::vector<CompanionActiveSession> sessions) {
    std::lock_guard lock(mu_);
    active_ = std::move(sessions);
  }
  [[nodiscard]] std::vector<CompanionActiveSession> active() const {
    std::lock_guard lock(mu_);
    return active_;
  }
  void record_pet_state_with_preview(const std::string& provider, const std::string& session, PetState state,
                                     std::optional<PetActivityPreview>) override {
    std::lock_guard lock(mu_);
    states_.push_back(provider + " " + session + " " + std::to_string(static_cast<int>(state)));
  }
  void record_companion_feed_item(CompanionMessageItem item) override {
    std::lock_guard lock(mu_);
    feed_.push_back(std::move(item));
  }
  void resolve_companion_request(const std::string& request_id, CompanionMessageStatus status) override {
    std::lock_guard lock(mu_);
    for (auto& item : feed_) {
      if (item.request && item.request->request_id == request_id) item.status = status;
    }
  }
  void record_pet_focus(const std::string& provider, const std::string& session, PetState state) override {
    std::lock_guard lock(mu_);
    focuses_.push_back(provider + " " + session + " " + std::to_string(static_cast<int>(state)));
  }
  std::vector<CompanionMessageItem> feed() const {
    std::lock_guard lock(mu_);
    return feed_;
  }
  std::vector<std::string> focuses() const {
    std::lock_guard lock(mu_);
    return focuses_;
  }
  std::vector<std::string> states() const {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  const bool enabled_;
  const std::chrono::milliseconds listing_delay_;
  mutable std::mutex mu_;
  std::vector<CompanionMessageItem> feed_;
  std::vector<std::string> states_;
  std::vector<std::string> focuses_;
  std::vector<CompanionActiveSession> active_;
};

}  // namespace app_lib::session_store
