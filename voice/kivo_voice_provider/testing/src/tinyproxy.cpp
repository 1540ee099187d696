// Runs Debian's tinyproxy as a foreground child for proxy tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "base/process/child.h"
#include "kivo_voice_provider/testing/scripted_proxy.h"

namespace kivo_voice_provider::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A port that was free a moment ago on 127.0.0.1.
base::Result<std::uint16_t> free_loopback_port() {
  try {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return base::fail("pick a free port", e.what());
  }
}

}  // namespace

struct TinyProxy::Impl {
  std::filesystem::path dir;
  std::optional<base::process::Child> child;
  std::uint16_t port = 0;
  std::string user;
  std::string password;

  ~Impl() {
    if (child) {
      (void)child->kill();
      (void)child->wait(std::chrono::seconds(5));
    }
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

TinyProxy::TinyProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TinyProxy::~TinyProxy() = default;

std::optional<std::string> TinyProxy::binary() {
  for (const char* path : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
    if (std::filesystem::exists(path)) return std::string(path);
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<TinyProxy>> TinyProxy::start(std::string user, std::string password) {
  const auto program = binary();
  if (!program) return base::fail("start tinyproxy", "binary not installed");
  auto impl = std::make_unique<Impl>();
  impl->user = std::move(user);
  impl->password = std::move(password);

  std::string pattern = (std::filesystem::temp_directory_path() / "kivo-tinyproxy-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return base::fail("start tinyproxy", "cannot create a temporary directory");
  impl->dir = pattern;

  auto port = free_loopback_port();
  if (!port) return std::unexpected(port.error());
  impl->port = *port;
  const auto config = impl->dir / "tinyproxy.conf";
  {
    std::ofstream out(config);
    out << fmt::format(
        "Port {}\nListen 127.0.0.1\nTimeout 60\nMaxClients 16\nAllow 127.0.0.1\nBasicAuth {} {}\n"
        "DisableViaHeader Yes\nLogLevel Info\n",
        impl->port, impl->user, impl->password);
    if (!out) return base::fail("start tinyproxy", "cannot write " + config.string());
  }

  base::process::Command command;
  command.program = *program;
  command.args = {"-d", "-c", config.string()};
  auto child = base::process::Child::start(command);
  if (!child) return std::unexpected(child.error());
  impl->child.emplace(std::move(*child));
  // tinyproxy prints this line once its socket listens.
  for (;;) {
    auto line = impl->child->read_line(std::chrono::seconds(10));
    if (!line) return base::fail("start tinyproxy", line.error());
    if (!*line) return base::fail("start tinyproxy", "exited before listening");
    if ((*line)->find("Accepting connections") != std::string::npos) break;
  }
  return std::unique_ptr<TinyProxy>(new TinyProxy(std::move(impl)));
}

std::uint16_t TinyProxy::port() const { return impl_->port; }

std::string TinyProxy::url() const {
  return fmt::format("http://{}:{}@127.0.0.1:{}", impl_->user, impl_->password, impl_->port);
}

}  // namespace kivo_voice_provider::testing
