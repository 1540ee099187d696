// The vocabulary of agent surface discovery: surface, capability, unavailability and
// provenance kinds, and the descriptors of targets and surfaces.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"
#include "kivo_tovik_protocol/open_enum.h"
#include "kivo_tovik_protocol/session.h"

namespace kivo_tovik_protocol::agent_surface {

enum class SurfaceKnown : std::uint8_t { kCli, kDesktop, kCustom };
enum class CapabilityKnown : std::uint8_t {
  kHeadlessProcess, kAppServer, kConfigureHooks, kObserveSessions, kQueryQuota, kDesktopNavigation,
  kResumeSession, kCustom,
};
enum class UnavailableKnown : std::uint8_t {
  kNotInstalled, kUnsupported, kVerificationFailed, kMissingCapability, kStaleTarget, kCustom,
};
enum class ProvenanceKnown : std::uint8_t { kExplicit, kKnownLocation, kSearchPath, kDesktopBundle, kCustom };

[[nodiscard]] std::span<const std::string_view> open_enum_names(SurfaceKnown) noexcept;
[[nodiscard]] std::span<const std::string_view> open_enum_names(CapabilityKnown) noexcept;
[[nodiscard]] std::span<const std::string_view> open_enum_names(UnavailableKnown) noexcept;
[[nodiscard]] std::span<const std::string_view> open_enum_names(ProvenanceKnown) noexcept;

// "cli", "desktop" or any other text; display text = JSON text.
using AgentSurfaceKind = OpenEnum<SurfaceKnown>;
using AgentCapabilityKind = OpenEnum<CapabilityKnown>;
using AgentUnavailableReason = OpenEnum<UnavailableKnown>;
using AgentTargetProvenance = OpenEnum<ProvenanceKnown>;

// Identifies one target (an executable path, a bundle); displayed as the text itself.
struct AgentTargetId {
  std::string value;
  friend bool operator==(const AgentTargetId&, const AgentTargetId&) = default;
};
[[nodiscard]] base::Result<AgentTargetId> json_decode(base::json::Tag<AgentTargetId>, const base::json::Value& v);
[[nodiscard]] base::json::Value json_encode(const AgentTargetId& id);

enum class AliasKnown : std::uint8_t { kThreadId, kConversationId, kTranscriptPath, kProcessId, kCustom };
[[nodiscard]] std::span<const std::string_view> open_enum_names(AliasKnown) noexcept;
using SessionIdentityAliasKind = OpenEnum<AliasKnown>;

// Another identifier of the same agent session.
struct SessionIdentityAlias {
  std::string id;
  SessionIdentityAliasKind kind = AliasKnown::kThreadId;
  friend bool operator==(const SessionIdentityAlias&, const SessionIdentityAlias&) = default;
};
constexpr auto json_record(base::json::Tag<SessionIdentityAlias>) {
  using namespace base::json;
  using A = SessionIdentityAlias;
  return record<A>("SessionIdentityAlias", field("id", &A::id), field("kind", &A::kind));
}

struct AgentTargetDescriptor {
  AgentTargetId id;
  std::vector<AgentCapabilityKind> capabilities;
  std::optional<std::string> version;
  AgentTargetProvenance provenance = ProvenanceKnown::kExplicit;

  // True when `capabilities` holds an equal kind.
  [[nodiscard]] bool supports(const AgentCapabilityKind& kind) const noexcept;
  friend bool operator==(const AgentTargetDescriptor&, const AgentTargetDescriptor&) = default;
};
constexpr auto json_record(base::json::Tag<AgentTargetDescriptor>) {
  using namespace base::json;
  using D = AgentTargetDescriptor;
  return record<D>("AgentTargetDescriptor", field("id", &D::id), field("capabilities", &D::capabilities),
                   field("version", &D::version).skip_if_none(), field("provenance", &D::provenance));
}

struct AgentCapabilityAvailability {
  AgentCapabilityKind kind = CapabilityKnown::kHeadlessProcess;
  bool available = false;
  std::optional<AgentTargetId> preferred_target;
  std::optional<AgentUnavailableReason> unavailable_reason;
  std::vector<AgentSurfaceKind> affected_surfaces;
  friend bool operator==(const AgentCapabilityAvailability&, const AgentCapabilityAvailability&) = default;
};
constexpr auto json_record(base::json::Tag<AgentCapabilityAvailability>) {
  using namespace base::json;
  using C = AgentCapabilityAvailability;
  return record<C>("AgentCapabilityAvailability", field("kind", &C::kind), field("available", &C::available),
                   field("preferred_target", &C::preferred_target).skip_if_none(),
                   field("unavailable_reason", &C::unavailable_reason).skip_if_none(),
                   field("affected_surfaces", &C::affected_surfaces).defaulted());
}

struct AgentSurfaceDescriptor {
  session::AgentProvider provider;
  AgentSurfaceKind kind = SurfaceKnown::kCli;
  std::optional<std::string> display_name;
  bool installed = false;
  std::vector<AgentTargetDescriptor> targets;
  std::vector<AgentCapabilityAvailability> capabilities;

  // The first availability entry of `kind`, or nothing.
  [[nodiscard]] const AgentCapabilityAvailability* capability(const AgentCapabilityKind& wanted) const noexcept;
  // `display_name`, else "<provider display> <kind display>".
  [[nodiscard]] std::string shown_name() const;
  friend bool operator==(const AgentSurfaceDescriptor&, const AgentSurfaceDescriptor&) = default;
};
constexpr auto json_record(base::json::Tag<AgentSurfaceDescriptor>) {
  using namespace base::json;
  using S = AgentSurfaceDescriptor;
  return record<S>("AgentSurfaceDescriptor", field("provider", &S::provider), field("kind", &S::kind),
                   field("display_name", &S::display_name).skip_if_none(), field("installed", &S::installed),
                   field("targets", &S::targets).defaulted(), field("capabilities", &S::capabilities).defaulted());
}

}  // namespace kivo_tovik_protocol::agent_surface
