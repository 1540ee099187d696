// The neighbours' stand-ins: their asynchronous answers.
#include "app_lib/session_store/neighbours.h"

namespace app_lib::session_store {

boost::asio::awaitable<std::vector<ActiveSessionDetail>> UnavailablePetCompanion::load_known(
    std::vector<AgentProvider>) {
  co_return std::vector<ActiveSessionDetail>{};
}

boost::asio::awaitable<std::vector<CompanionActiveSession>>
UnavailablePetCompanion::active_sessions_without_provider_details() {
  co_return std::vector<CompanionActiveSession>{};
}

boost::asio::awaitable<std::vector<CompanionActiveSession>> UnavailablePetCompanion::active_sessions() {
  co_return std::vector<CompanionActiveSession>{};
}

}  // namespace app_lib::session_store
