// The Codex integration's stand-in while it is not part of the build.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/codex_runtime/integration.h"

namespace app_lib::codex_runtime {
namespace {

using kivo_tovik_protocol::agent_surface::AgentSurfaceDescriptor;

// Finds no Codex surface: nothing here can run or probe Codex.
class NoCodexSurfaces final : public kivo_tovik_core::agent_surface::AgentSurfaceProvider {
 public:
  [[nodiscard]] kivo_tovik_protocol::AgentProvider provider() const override {
    return kivo_tovik_protocol::AgentProvider(kivo_tovik_protocol::AgentProvider::Kind::kCodex);
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<AgentSurfaceDescriptor>, TovikError>>
  discover_surfaces() override {
    co_return std::vector<AgentSurfaceDescriptor>{};
  }
};

TovikError unavailable() { return TovikError(TovikError::Kind::kOther, std::string(kCodexUnavailable)); }

}  // namespace

UnavailableCodexIntegration::UnavailableCodexIntegration() : discovery_(std::make_shared<NoCodexSurfaces>()) {}

std::shared_ptr<kivo_tovik_core::agent_surface::AgentSurfaceProvider> UnavailableCodexIntegration::surface_discovery() {
  return discovery_;
}

boost::asio::awaitable<std::expected<std::shared_ptr<CodexAppServerRuntime>, TovikError>>
UnavailableCodexIntegration::start_runtime() {
  co_return std::unexpected(unavailable());
}

boost::asio::awaitable<std::expected<QuotaSnapshot, TovikError>> UnavailableCodexIntegration::fetch_quota() {
  co_return std::unexpected(unavailable());
}

boost::asio::awaitable<base::Result<std::string>> UnavailableCodexIntegration::install_hooks() {
  co_return base::fail(std::string(kCodexUnavailable));
}

boost::asio::awaitable<base::Result<std::string>> UnavailableCodexIntegration::uninstall_hooks() {
  co_return base::fail(std::string(kCodexUnavailable));
}

}  // namespace app_lib::codex_runtime
