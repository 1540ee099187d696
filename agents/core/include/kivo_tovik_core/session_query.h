// SessionRepository: one source of agent sessions (Claude JSONL, Codex JSONL, Codex
// app-server), listed with filters and read as history.
#pragma once

#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kivo_tovik_protocol/error.h"
#include "kivo_tovik_protocol/session_query.h"

namespace kivo_tovik_core::session_query {

using kivo_tovik_protocol::TovikError;
namespace q = kivo_tovik_protocol::session_query;

// Implementations take their own cache lock for one listing; called from any task.
class SessionRepository {
 public:
  virtual ~SessionRepository() = default;
  [[nodiscard]] virtual q::SessionSourceInfo source() const = 0;
  // Rows passing filter.matches (and live_only), newest first.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::vector<q::SessionSummary>, TovikError>>
  list_sessions(q::SessionFilter filter) = 0;
  // kSessionNotFound when the key's provider or source id is not this repository's, or
  // the session is unknown.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<q::HistorySnapshot, TovikError>> get_history(
      q::SessionKey key) = 0;
};

}  // namespace kivo_tovik_core::session_query
