// AgentSurfaceProvider: the interface a provider integration (Claude Code, Codex)
// implements to report its installed surfaces, targets and capabilities.
#pragma once

#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kivo_tovik_protocol/agent_surface.h"
#include "kivo_tovik_protocol/error.h"

namespace kivo_tovik_core::agent_surface {

using kivo_tovik_protocol::TovikError;
using kivo_tovik_protocol::agent_surface::AgentCapabilityKind;
using kivo_tovik_protocol::agent_surface::AgentSurfaceDescriptor;
using kivo_tovik_protocol::agent_surface::AgentTargetDescriptor;
using kivo_tovik_protocol::agent_surface::AgentTargetId;

// Implementations are shared and called from any task.
class AgentSurfaceProvider {
 public:
  virtual ~AgentSurfaceProvider() = default;
  [[nodiscard]] virtual kivo_tovik_protocol::AgentProvider provider() const = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::vector<AgentSurfaceDescriptor>, TovikError>>
  discover_surfaces() = 0;
  // Discovers again; the first target across all surfaces with this id that supports
  // `capability`, else TovikError::kOther "stale agent target: <id>".
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<AgentTargetDescriptor, TovikError>> validate_target(
      AgentTargetId id, AgentCapabilityKind capability);
};

}  // namespace kivo_tovik_core::agent_surface
