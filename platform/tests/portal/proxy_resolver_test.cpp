// The desktop's proxy settings through the ProxyResolver portal (the scripted frontend
// answers Lookup), and the installed frontend's own answer.
#include "platform/portal/proxy_resolver.h"

#include <gtest/gtest.h>

#include "scripted_portal.h"

namespace platform::portal {
namespace {

using portal_testing::ScriptedPortal;

TEST(PortalProxyResolver, TheDesktopsProxiesForAUrl) {
  ScriptedPortal portal;
  if (!portal.start({.scripted_frontend = true})) {
    if (!portal.skip_reason().empty()) GTEST_SKIP() << portal.skip_reason();
    FAIL() << portal.error();
  }
  ProxyResolver resolver;
  auto direct = resolver.lookup("https://api.example.com/v1");
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(*direct, std::vector<std::string>{"direct://"});
  portal.set_proxies({"http://desk.proxy:3128", "direct://"});
  auto proxied = resolver.lookup("wss://voice.example.com/stream");
  ASSERT_TRUE(proxied) << proxied.error();
  EXPECT_EQ(*proxied, (std::vector<std::string>{"http://desk.proxy:3128", "direct://"}));
  std::vector<std::string> lookups;
  for (const auto& call : portal.calls()) {
    if (call.starts_with("ProxyResolver.")) lookups.push_back(call);
  }
  EXPECT_EQ(lookups, (std::vector<std::string>{"ProxyResolver.Lookup https://api.example.com/v1",
                                               "ProxyResolver.Lookup wss://voice.example.com/stream"}));
}

// The installed frontend serves ProxyResolver itself (through GIO's resolver).
TEST(PortalProxyResolver, TheInstalledFrontendAnswers) {
  ScriptedPortal portal;
  if (!portal.start()) {
    if (!portal.skip_reason().empty()) GTEST_SKIP() << portal.skip_reason();
    FAIL() << portal.error();
  }
  ProxyResolver resolver;
  auto answer = resolver.lookup("https://api.example.com/");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(answer->empty());
}

}  // namespace
}  // namespace platform::portal
