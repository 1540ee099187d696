// Requests and sessions of the desktop portal: one match each for every Response, every
// session's Closed and the frontend's name, dispatched by object path.
#include "portal/client.h"

#include <unistd.h>

#include <future>

namespace platform::portal::detail {
namespace {

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

std::string response_error(std::uint32_t code) {
  if (code == 1) return "the user declined it";
  if (code == 2) return "the desktop ended the request";
  return "the desktop answered response " + std::to_string(code);
}

std::string reply_error(const dbus::Reply& reply) {
  return reply.error_message.empty() ? reply.error_name : reply.error_name + " (" + reply.error_message + ")";
}

}  // namespace

int append_option_string(sd_bus_message* m, const char* name, std::string_view value) {
  const std::string text(value);
  return sd_bus_message_append(m, "{sv}", name, "s", text.c_str());
}

int append_option_u32(sd_bus_message* m, const char* name, std::uint32_t value) {
  return sd_bus_message_append(m, "{sv}", name, "u", value);
}

int append_option_bool(sd_bus_message* m, const char* name, bool value) {
  return sd_bus_message_append(m, "{sv}", name, "b", static_cast<int>(value));
}

bool read_variant_u32(sd_bus_message* m, std::uint32_t& out) {
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, nullptr, &contents) < 0) return false;
  if (contents == nullptr || std::string_view(contents) != "u") {
    (void)sd_bus_message_skip(m, "v");
    return false;
  }
  if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "u") < 0) return false;
  const bool ok = sd_bus_message_read_basic(m, 'u', &out) > 0;
  return sd_bus_message_exit_container(m) >= 0 && ok;
}

base::Result<std::unique_ptr<Client>> Client::open(std::string thread_name, std::function<void()> on_portal_gone) {
  std::unique_ptr<Client> client(new Client());
  Client* c = client.get();
  c->on_portal_gone_ = std::move(on_portal_gone);
  auto bus = dbus::Connection::open_session(std::move(thread_name), [c] {
    c->on_owner_changed(nullptr);
  });
  if (!bus) return std::unexpected(bus.error());
  c->bus_ = std::move(*bus);
  auto named = c->bus_->run([c]() -> base::Status {
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(c->bus_->bus(), &unique) < 0 || unique == nullptr) {
      return base::fail("the session bus gave no unique name");
    }
    // ":1.42" becomes "1_42" in the portal's handle paths.
    std::string sender(unique + (unique[0] == ':' ? 1 : 0));
    for (auto& ch : sender) {
      if (ch == '.') ch = '_';
    }
    c->sender_ = std::move(sender);
    return {};
  });
  if (!named) return std::unexpected(named.error());
  const std::string requests = std::string(kPortalPath) + "/request/" + c->sender_;
  const std::string sessions = std::string(kPortalPath) + "/session/" + c->sender_;
  c->bus_->add_match("type='signal',sender='" + std::string(kPortalName) + "',interface='" + kRequestInterface +
                         "',member='Response',path_namespace='" + requests + "'",
                     [c](sd_bus_message* m) { c->on_response(m); });
  c->bus_->add_match("type='signal',sender='" + std::string(kPortalName) + "',interface='" + kSessionInterface +
                         "',member='Closed',path_namespace='" + sessions + "'",
                     [c](sd_bus_message* m) {
                       const char* path = sd_bus_message_get_path(m);
                       if (path != nullptr) c->on_session_closed(path);
                     });
  c->bus_->add_match("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                     "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
                         std::string(kPortalName) + "'",
                     [c](sd_bus_message* m) { c->on_owner_changed(m); });
  return client;
}

Client::~Client() { bus_.reset(); }

std::string Client::new_token() {
  std::lock_guard lock(token_mu_);
  return "murmex_" + std::to_string(::getpid()) + "_" + std::to_string(++next_token_);
}

std::string Client::session_path(std::string_view token) const {
  return std::string(kPortalPath) + "/session/" + sender_ + "/" + std::string(token);
}

base::Result<std::uint32_t> Client::interface_version(std::string_view interface, std::chrono::milliseconds bound) {
  std::promise<base::Result<std::uint32_t>> answer;
  auto future = answer.get_future();
  bus_->call({kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
              [i = std::string(interface)](sd_bus_message* m) {
                return sd_bus_message_append(m, "ss", i.c_str(), "version");
              },
              bound},
             [&answer](const dbus::Reply& reply) {
               if (!reply.ok()) {
                 const bool missing = reply.error_name == "org.freedesktop.DBus.Error.InvalidArgs" ||
                                      reply.error_name == "org.freedesktop.DBus.Error.UnknownInterface" ||
                                      reply.error_name == "org.freedesktop.DBus.Error.UnknownProperty";
                 answer.set_value(base::fail(missing ? "no such interface" : reply_error(reply)));
                 return;
               }
               std::uint32_t version = 0;
               if (!read_variant_u32(reply.message, version)) {
                 answer.set_value(base::fail("the version is not a number"));
                 return;
               }
               answer.set_value(version);
             });
  return future.get();
}

void Client::request(Request request, ResponseHandler on_response) {
  bus_->post([this, request = std::move(request), on_response = std::move(on_response)]() mutable {
    const std::string token = new_token();
    const std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
    pending_[path] = std::move(on_response);
    const auto bound = request.bound;
    auto append = [token, append = std::move(request.append), options = std::move(request.options)](sd_bus_message* m) {
      int r = append ? append(m) : 0;
      if (r < 0) return r;
      if ((r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0) return r;
      if ((r = append_option_string(m, "handle_token", token)) < 0) return r;
      if (options && (r = options(m)) < 0) return r;
      return sd_bus_message_close_container(m);
    };
    bus_->call({kPortalName, kPortalPath, std::move(request.interface), std::move(request.member), std::move(append),
                bound},
               [this, path](const dbus::Reply& reply) {
                 auto it = pending_.find(path);
                 if (it == pending_.end()) return;
                 if (!reply.ok()) {
                   auto handler = std::move(it->second);
                   pending_.erase(it);
                   handler(base::fail(reply_error(reply)));
                   return;
                 }
                 // Portals before handle tokens chose the path themselves.
                 const char* handle = nullptr;
                 if (sd_bus_message_read_basic(reply.message, 'o', &handle) > 0 && handle != nullptr && path != handle) {
                   auto handler = std::move(it->second);
                   pending_.erase(it);
                   pending_[handle] = std::move(handler);
                 }
               });
    bus_->post_after(bound, [this, path, bound] {
      auto it = pending_.find(path);
      if (it == pending_.end()) return;
      auto handler = std::move(it->second);
      pending_.erase(it);
      // The dialog, if any, goes with the request.
      bus_->call({kPortalName, path, kRequestInterface, "Close"}, [](const dbus::Reply&) {});
      handler(base::fail("the desktop portal did not answer within " + std::to_string(bound.count()) + " ms"));
    });
  });
}

base::Status Client::request_sync(Request request, std::function<base::Status(sd_bus_message*)> read) {
  auto answer = std::make_shared<std::promise<base::Status>>();
  auto future = answer->get_future();
  this->request(std::move(request), [answer, read = std::move(read)](base::Result<sd_bus_message*> results) {
    if (!results) {
      answer->set_value(std::unexpected(std::move(results.error())));
      return;
    }
    answer->set_value(read ? read(*results) : base::Status{});
  });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return base::fail("the desktop portal connection is closing");
  }
}

void Client::on_response(sd_bus_message* m) {
  const char* path = sd_bus_message_get_path(m);
  if (path == nullptr) return;
  auto it = pending_.find(path);
  if (it == pending_.end()) return;
  auto handler = std::move(it->second);
  pending_.erase(it);
  std::uint32_t code = 0;
  if (sd_bus_message_read_basic(m, 'u', &code) <= 0) {
    handler(base::fail("the desktop portal sent a malformed response"));
    return;
  }
  if (code != 0) {
    handler(base::fail(response_error(code)));
    return;
  }
  handler(m);
}

void Client::watch_session(std::string path, std::function<void()> on_closed) {
  bus_->post([this, path = std::move(path), on_closed = std::move(on_closed)]() mutable {
    sessions_[std::move(path)] = std::move(on_closed);
  });
}

void Client::on_session_closed(const std::string& path) {
  auto it = sessions_.find(path);
  if (it == sessions_.end()) return;
  auto on_closed = std::move(it->second);
  sessions_.erase(it);
  on_closed();
}

void Client::close_session(const std::string& path) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  bus_->post([this, path, done] {
    sessions_.erase(path);
    bus_->call({kPortalName, path, kSessionInterface, "Close"}, [done](const dbus::Reply&) { done->set_value(); });
  });
  if (bus_->on_bus_thread()) return;
  try {
    future.wait_for(dbus::kCallTimeout + std::chrono::milliseconds(500));
  } catch (const std::future_error&) {
  }
}

void Client::on_owner_changed(sd_bus_message* m) {
  if (m != nullptr) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return;
    // A frontend starting where none ran has no sessions to end.
    if (old_owner == nullptr || *old_owner == '\0') return;
  }
  // Every request and session of the old frontend is gone with it.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [path, handler] : pending) handler(base::fail("the desktop portal left the session bus"));
  auto sessions = std::move(sessions_);
  sessions_.clear();
  for (auto& [path, on_closed] : sessions) on_closed();
  if (on_portal_gone_) on_portal_gone_();
}

}  // namespace platform::portal::detail
