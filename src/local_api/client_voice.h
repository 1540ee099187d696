// The voice session a local-API client owns (a JSON-RPC connection or a page window), and
// its end when the client leaves: a stop the client sent runs to its end and delivers,
// then a session of the client still there is cancelled, so the microphone is not left
// recording with nobody to stop it (private to the local API).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle.h"

namespace app_lib::local_api::detail {

class ClientVoice : public std::enable_shared_from_this<ClientVoice> {
 public:
  // `who` names the client in the log ("JSON-RPC client <id>", "page for main");
  // `still_gone`, asked right before a cancel, says the client has not come back (a page
  // reconnects under its window's client id); none: it never comes back.
  ClientVoice(AppHandle app, std::string who, std::function<bool()> still_gone = {});
  ClientVoice(const ClientVoice&) = delete;
  ClientVoice& operator=(const ClientVoice&) = delete;

  // Counts a stop (or cancel) of the client's session as running until the returned
  // guard goes, however the call ends. Taken when the request is read, before it runs.
  [[nodiscard]] std::shared_ptr<void> stop_running();
  // The client has gone; `client_id` is the id its sessions carry. Its session is
  // cancelled now when none of its stops runs, else once the last of them has ended.
  [[nodiscard]] boost::asio::awaitable<void> left(std::string client_id);

 private:
  void stop_ended();
  // Takes its object by value: a spawned cancel may outlive the connection.
  [[nodiscard]] static boost::asio::awaitable<void> cancel_unless_back(std::shared_ptr<ClientVoice> self,
                                                                       std::string client_id);

  AppHandle app_;
  std::string who_;
  std::function<bool()> still_gone_;
  std::mutex mu_;
  std::size_t stops_ = 0;
  std::optional<std::string> gone_;  // the client's id, once it left while stops ran
};

// Cancels the voice session `client_id` owns, if any; `who` names the client in the log.
[[nodiscard]] boost::asio::awaitable<void> cancel_client_session(AppHandle app, std::string client_id,
                                                                 std::string who);

}  // namespace app_lib::local_api::detail
