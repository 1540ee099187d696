// The default target validation of AgentSurfaceProvider.
#include "kivo_tovik_core/agent_surface.h"

namespace kivo_tovik_core::agent_surface {

boost::asio::awaitable<std::expected<AgentTargetDescriptor, TovikError>> AgentSurfaceProvider::validate_target(
    AgentTargetId id, AgentCapabilityKind capability) {
  auto surfaces = co_await discover_surfaces();
  if (!surfaces) co_return std::unexpected(std::move(surfaces.error()));
  for (const auto& surface : *surfaces) {
    for (const auto& target : surface.targets) {
      if (target.id == id && target.supports(capability)) co_return target;
    }
  }
  co_return std::unexpected(TovikError(TovikError::Kind::kOther, "stale agent target: " + id.value));
}

}  // namespace kivo_tovik_core::agent_surface
