// The ProxyResolver portal: Lookup(uri) -> as, on a portal client of its own.
#include "platform/portal/proxy_resolver.h"

#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "portal/client.h"

namespace platform::portal {
namespace {

constexpr const char* kProxyInterface = "org.freedesktop.portal.ProxyResolver";
constexpr std::chrono::seconds kRetryPause{60};

}  // namespace

struct ProxyResolver::State {
  std::chrono::milliseconds bound;
  std::mutex mu;
  std::unique_ptr<detail::Client> client;
  // After a failed connect the portal is not asked again for a while: a desktop without
  // one would otherwise cost every request the wait for an answer.
  std::optional<std::string> last_failure;
  std::chrono::steady_clock::time_point retry_at{};

  base::Status connect_locked() {
    if (client) return {};
    const auto now = std::chrono::steady_clock::now();
    if (last_failure && now < retry_at) return base::fail(*last_failure);
    auto connected = open_locked();
    if (!connected) {
      last_failure = connected.error();
      retry_at = now + kRetryPause;
    } else {
      last_failure.reset();
    }
    return connected;
  }

  base::Status open_locked() {
    auto opened = detail::Client::open("portal-proxy", nullptr);
    if (!opened) return base::fail("proxy settings", "connect to the session bus: " + opened.error());
    auto version = (*opened)->interface_version(kProxyInterface, bound);
    if (!version) {
      if (version.error() == "no such interface") {
        return base::fail("proxy settings: the desktop portal offers no ProxyResolver interface on this desktop");
      }
      return base::fail("proxy settings", "no desktop portal answers on the session bus: " + version.error());
    }
    client = std::move(*opened);
    return {};
  }
};

ProxyResolver::ProxyResolver(std::chrono::milliseconds bound) : state_(std::make_unique<State>()) {
  state_->bound = bound;
}

ProxyResolver::~ProxyResolver() = default;

base::Result<std::vector<std::string>> ProxyResolver::lookup(std::string_view url) {
  std::lock_guard lock(state_->mu);
  if (auto connected = state_->connect_locked(); !connected) return std::unexpected(connected.error());
  auto answer = std::make_shared<std::promise<base::Result<std::vector<std::string>>>>();
  auto future = answer->get_future();
  state_->client->bus().call(
      {detail::kPortalName, detail::kPortalPath, kProxyInterface, "Lookup",
       [uri = std::string(url)](sd_bus_message* m) { return sd_bus_message_append(m, "s", uri.c_str()); },
       state_->bound},
      [answer](const dbus::Reply& reply) {
        if (!reply.ok()) {
          answer->set_value(base::fail("proxy settings", reply.error_message.empty()
                                                             ? reply.error_name
                                                             : reply.error_name + " (" + reply.error_message + ")"));
          return;
        }
        std::vector<std::string> proxies;
        if (dbus::read_strings(reply.message, proxies) < 0) {
          answer->set_value(base::fail("proxy settings: the desktop portal answered no list of proxies"));
          return;
        }
        answer->set_value(std::move(proxies));
      });
  auto result = future.get();
  // A failed call may mean the portal went away: the next lookup connects anew.
  if (!result) state_->client.reset();
  return result;
}

}  // namespace platform::portal
