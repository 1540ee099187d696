// The shipped `murmex` in a temporary home with scripted pages (the Python page client)
// connecting to its loopback window host.
#pragma once

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/json/codec.h"
#include "base/process/child.h"
#include "base/testing/free_port.h"
#include "base/testing/shipped_program.h"

namespace app_lib::window_host::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;

using base::testing::free_port;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One run of `murmex` in its own temporary home, its account and voice services pointed
// at a closed loopback port.
struct Murmex {
  fs::path home;
  std::uint16_t port = 0;
  std::optional<base::process::Child> child;
  std::string token;
  bool stopped = false;

  // `prepare` fills the home before the start; `fixed_port` is the port asked for (a free
  // one when 0), which the run must then serve on.
  explicit Murmex(std::map<std::string, std::string> extra_env = {},
                  const std::function<void(const fs::path&)>& prepare = {}, std::uint16_t fixed_port = 0) {
    home = fs::path(::testing::TempDir()) / ("murmex-pages-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(home);
    fs::create_directories(home);
    if (prepare) prepare(home);
    port = fixed_port != 0 ? fixed_port : free_port();
    const std::string closed = "http://127.0.0.1:" + std::to_string(free_port());
    base::process::Command command{.program = MURMEX_BINARY, .working_dir = home};
    command.env = base::process::Environment::clean();
    command.env.set("HOME", home.string()).set("PATH", "/usr/bin:/bin").set("MURMEX_LOG_LEVEL", "debug");
    command.env.set("MURMEX_LOCAL_API_PORT", std::to_string(port));
    command.env.set("MURMEX_AUTH_BASE_URL", closed).set("MURMEX_VOICE_BASE_URL", closed);
    command.env.set("MURMEX_VOICE_HTTP_BASE_URL", closed).set("MURMEX_VOICE_WS_BASE_URL", "ws" + closed.substr(4));
    for (const auto& [k, v] : extra_env) command.env.set(k, v);
    base::testing::pass_sanitizer_options(command.env);
    auto started = base::process::Child::start(command, base::testing::capturing_stderr());
    EXPECT_TRUE(started) << started.error();
    if (!started) return;
    child.emplace(std::move(*started));
    EXPECT_TRUE(wait_log("loopback API listening base_url=http://127.0.0.1:" + std::to_string(port)))
        << child->stderr_data();
    token = slurp(home / ".config" / "com.murmex.app" / "local-api.token");
  }
  ~Murmex() {
    if (child && !stopped) {
      (void)::kill(child->pid(), SIGTERM);
      (void)child->wait(10s);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // SIGTERM and the exit; true for a clean one within 10 s (otherwise the test's log
  // gets the exit and what the program wrote).
  bool stop() {
    if (!child || stopped) return false;
    stopped = true;
    if (::kill(child->pid(), SIGTERM) != 0) return false;
    auto status = child->wait(10s);
    const bool clean = status && status->code == 0;
    if (!clean) {
      std::cerr << "murmex did not stop cleanly: " << (status ? status->describe() : status.error()) << "\n"
                << base::testing::child_output(*child) << "\n";
    }
    return clean;
  }
  std::string log() const { return child ? child->stderr_data() : std::string(); }
  // Pumps the log until it holds `text` (counted from `from`), for at most `bound`.
  bool wait_log(const std::string& text, std::chrono::milliseconds bound = 20s, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (child->stderr_data().find(text, from) != std::string::npos) return true;
      auto line = child->read_line(20ms);
      if (line && !line->has_value() && child->exit_status()) break;
    }
    return child->stderr_data().find(text, from) != std::string::npos;
  }
  // Resident memory in KiB.
  long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(child->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
  std::string url(const std::string& label, bool token_in_query = false) const {
    std::string out = "ws://127.0.0.1:" + std::to_string(port) + "/windows/" + label;
    if (token_in_query) out += "?access_token=" + token;
    return out;
  }
};

// One scripted page, driven line by line.
class Page {
 public:
  Page() {
    base::process::Command command;
    command.program = "/usr/bin/python3";
    command.args = {PAGE_CLIENT};
    auto started = base::process::Child::start(command, {.stderr_mode = base::process::ChildStderr::kCapture});
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) child_.emplace(std::move(*started));
  }
  ~Page() {
    if (child_) {
      child_->close_stdin();
      if (!child_->wait(5s)) (void)child_->kill();
    }
  }
  void command(const Value& c) { ASSERT_TRUE(child_->write_stdin(base::json::write(c) + "\n", 5s)); }
  // Connects with the token as a header (or none), an origin when given.
  void connect(const Murmex& m, const std::string& label, std::optional<std::string> token,
               std::optional<std::string> origin = {}) {
    Value c = {{"op", "connect"}, {"url", m.url(label)}, {"headers", Value::object()}};
    if (token) c["headers"]["Authorization"] = "Bearer " + *token;
    if (origin) c["origin"] = *origin;
    command(c);
  }
  // `with_bytes`: binary messages come with their bytes (base64 under "data").
  void connect_url(const std::string& url, bool with_bytes = false) {
    command({{"op", "connect"}, {"url", url}, {"headers", Value::object()}, {"bytes", with_bytes}});
  }
  void send(const Value& frame) { command({{"op", "send"}, {"frame", frame}}); }
  void call(const Value& id, const std::string& name, const Value& args) {
    send({{"id", id}, {"command", name}, {"args", args}});
  }
  // The next line, or nothing within `bound`.
  std::optional<Value> next(std::chrono::milliseconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = child_->read_line(20ms);
      if (line && *line) {
        auto parsed = base::json::parse(**line);
        EXPECT_TRUE(parsed) << **line;
        return parsed.value_or(Value());
      }
      if (line) break;
    }
    return std::nullopt;
  }
  // Lines until one satisfies `stop` (returned), skipping the others; nothing within `bound`.
  std::optional<Value> until(const std::function<bool(const Value&)>& stop, std::chrono::milliseconds bound = 30s,
                             std::vector<Value>* skipped = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      if (stop(*line)) return line;
      if (skipped) skipped->push_back(std::move(*line));
    }
    return std::nullopt;
  }
  std::optional<Value> answer(const Value& id, std::chrono::milliseconds bound = 30s) {
    return until([&](const Value& v) { return v.is_object() && v.contains("id") && v["id"] == id; }, bound);
  }
  std::optional<Value> event(const std::string& name, std::chrono::milliseconds bound = 30s) {
    return until([&](const Value& v) { return v.is_object() && v.value("event", "") == name; }, bound);
  }
  std::string stderr_text() const { return child_ ? child_->stderr_data() : std::string(); }

 private:
  std::optional<base::process::Child> child_;
};

inline bool is(const std::optional<Value>& v, const char* key) { return v && v->is_object() && v->contains(key); }

}  // namespace app_lib::window_host::test
