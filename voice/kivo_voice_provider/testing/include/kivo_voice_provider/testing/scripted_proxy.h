// A tiny scripted HTTP CONNECT proxy on 127.0.0.1 for the connector's failure texts
// and byte-exact request checks, and a runner for Debian's tinyproxy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kivo_voice_provider::testing {

// Writes `bytes` after reading the request, then closes (or, with `tunnel_port`,
// relays both ways to 127.0.0.1:<tunnel_port> until either side closes).
struct ProxyAnswer {
  std::string bytes;
  std::optional<std::uint16_t> tunnel_port;
};
// Closes right after reading the request, without a byte of answer.
struct ProxyCloseWithoutAnswer {};
using ProxyBehaviour = std::variant<ProxyAnswer, ProxyCloseWithoutAnswer>;

// Accepts connections one after another, each served with the behaviour given at
// start. The request is read up to its empty line and recorded. Thread-safe;
// destruction stops it and joins its thread.
class ScriptedProxy {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<ScriptedProxy>> start(ProxyBehaviour behaviour);
  ~ScriptedProxy();
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // The request bytes of every connection so far, up to and including the empty line.
  [[nodiscard]] std::vector<std::string> requests() const;

 private:
  struct Impl;
  explicit ScriptedProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Debian's tinyproxy, run in the foreground as a child with Basic authentication on a
// free loopback port; its configuration lives in a temporary directory removed with
// the object. Destruction kills and reaps it.
class TinyProxy {
 public:
  // The binary, when installed (/usr/bin/tinyproxy or /usr/sbin/tinyproxy).
  [[nodiscard]] static std::optional<std::string> binary();
  // Starts it and waits until it accepts connections.
  [[nodiscard]] static base::Result<std::unique_ptr<TinyProxy>> start(std::string user, std::string password);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://<user>:<password>@127.0.0.1:<port>".
  [[nodiscard]] std::string url() const;

 private:
  struct Impl;
  explicit TinyProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo_voice_provider::testing
