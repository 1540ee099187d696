// Agent surface vocabulary: open kinds, descriptor lookups and JSON forms.
#include "kivo_tovik_protocol/agent_surface.h"

#include <gtest/gtest.h>

namespace kivo_tovik_protocol::agent_surface {
namespace {

TEST(AgentSurface, SupportsComparesKnownAndCustomKinds) {
  AgentTargetDescriptor target{{"/usr/bin/codex"}, {}, std::nullopt, ProvenanceKnown::kSearchPath};
  EXPECT_FALSE(target.supports(CapabilityKnown::kQueryQuota));
  target.capabilities = {AgentCapabilityKind::custom("x")};
  EXPECT_TRUE(target.supports(AgentCapabilityKind::custom("x")));
  EXPECT_FALSE(target.supports(AgentCapabilityKind::custom("y")));
  EXPECT_FALSE(target.supports(CapabilityKnown::kQueryQuota));
}

TEST(AgentSurface, CapabilityGivesFirstEntryOfKind) {
  AgentSurfaceDescriptor surface;
  EXPECT_EQ(surface.capability(CapabilityKnown::kAppServer), nullptr);
  surface.capabilities = {{CapabilityKnown::kAppServer, true, AgentTargetId{"a"}, std::nullopt, {}},
                          {CapabilityKnown::kAppServer, false, AgentTargetId{"b"}, std::nullopt, {}}};
  const auto* found = surface.capability(CapabilityKnown::kAppServer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->preferred_target->value, "a");
}

TEST(AgentSurface, CustomKindsRoundTripTheirText) {
  EXPECT_EQ(base::json::encode(AgentSurfaceKind::custom("web")), "\"web\"");
  EXPECT_EQ(AgentSurfaceKind::custom("web").text(), "web");
  EXPECT_EQ(*base::json::decode<AgentSurfaceKind>("\"desktop\""), AgentSurfaceKind(SurfaceKnown::kDesktop));
  EXPECT_EQ(*base::json::decode<AgentCapabilityKind>("\"resume_session\""),
            AgentCapabilityKind(CapabilityKnown::kResumeSession));
  EXPECT_EQ(base::json::decode<AgentUnavailableReason>("\"gone\"")->text(), "gone");
  EXPECT_FALSE(base::json::decode<AgentTargetProvenance>("3").has_value());
}

TEST(AgentSurface, DescriptorJsonLeavesOutAbsentOptionals) {
  AgentSurfaceDescriptor surface{AgentProvider(AgentProvider::Kind::kCodex), SurfaceKnown::kCli, std::nullopt, true,
                                 {{{"/bin/codex"}, {CapabilityKnown::kHeadlessProcess}, "1.2", ProvenanceKnown::kSearchPath}},
                                 {{CapabilityKnown::kQueryQuota, false, std::nullopt, UnavailableKnown::kNotInstalled,
                                   {SurfaceKnown::kDesktop}}}};
  const auto text = base::json::encode(surface);
  EXPECT_EQ(text,
            R"({"provider":"codex","kind":"cli","installed":true,"targets":[{"id":"/bin/codex","capabilities":)"
            R"(["headless_process"],"version":"1.2","provenance":"search_path"}],"capabilities":[{"kind":)"
            R"("query_quota","available":false,"unavailable_reason":"not_installed","affected_surfaces":["desktop"]}]})");
  EXPECT_EQ(*base::json::decode<AgentSurfaceDescriptor>(text), surface);
  EXPECT_EQ(surface.shown_name(), "codex cli");
}

}  // namespace
}  // namespace kivo_tovik_protocol::agent_surface
