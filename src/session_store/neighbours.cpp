// The neighbours' stand-ins: their asynchronous answers.
#include "app_lib/session_store/neighbours.h"

namespace app_lib::session_store {

boost::asio::awaitable<std::vector<ActiveSessionDetail>> UnavailablePetCompanion::load_known(
    std::vector<AgentProvider>) {
  co_return std::vector<ActiveSessionDetail>{};
}

boost::asio::awaitable<base::Status> NoClaudeAllowRules::persist_scoped_allow_rules(std::vector<std::string>) {
  co_return base::fail("persist Claude allow rules", "Claude settings are not available in this build");
}

}  // namespace app_lib::session_store
