// Shared pieces of the host tests: a hand-driven pipeline, a recognition run against
// the scripted Volcano server over wss, and bounded waits.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/testing/test_pki.h"
#include "base/runtime/mpsc.h"
#include "base/runtime/runtime.h"
#include "kivo_voice_pipeline/hosts/host_events.h"
#include "kivo_voice_pipeline/runner.h"
#include "kivo_voice_provider/testing/volcano_server.h"
#include "platform/fake/audio_devices.h"

namespace kivo_voice_pipeline::hosts_test {

inline std::string fixture(const std::string& name) { return std::string(KIVO_HOSTS_FIXTURES) + "/" + name; }

template <class F>
[[nodiscard]] bool spin_until(F done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The next item within the bounded wait; nothing when closed or nothing came.
template <class T>
[[nodiscard]] std::optional<T> recv_within(base::rt::Receiver<T>& rx) {
  std::optional<T> out;
  (void)spin_until([&] {
    auto item = rx.try_recv();
    if (item) {
      out.emplace(std::move(*item));
      return true;
    }
    return item.error() == base::rt::TryRecvError::kClosed;
  });
  return out;
}

inline boost::asio::awaitable<void> nothing() { co_return; }

// The pipeline's far ends, driven by the test thread.
struct FakePipeline {
  std::optional<base::rt::Receiver<PipelineCommand>> commands;
  std::optional<base::rt::Sender<PipelineEvent>> events;

  static std::pair<PipelineHandle, FakePipeline> make(base::rt::Runtime& rt) {
    auto [ctx, crx] = base::rt::channel<PipelineCommand>(64);
    auto [etx, erx] = base::rt::channel<PipelineEvent>(256);
    FakePipeline far;
    far.commands.emplace(std::move(crx));
    far.events.emplace(std::move(etx));
    return {PipelineHandle(std::move(erx), std::move(ctx), rt.spawn(nothing())), std::move(far)};
  }
  // The next command (bounded wait); nothing when the host let go.
  std::optional<PipelineCommand> next() { return commands->blocking_recv(); }
};

inline const char* command_name(const PipelineCommand& c) {
  static const char* names[] = {"StartTurn", "Audio", "Commit", "Cancel", "UpdateContext", "Configure", "Shutdown",
                                "StopPlayback"};
  return names[c.index()];
}

// The scripted server over wss with a CA the process trusts for the test's length.
struct WssVolcano {
  std::filesystem::path dir;
  std::unique_ptr<kivo_voice_provider::testing::ScriptedVolcanoServer> server;
  std::optional<std::string> old_cert;

  // One test CA for the whole process: the TLS client keeps the trust store it
  // loaded first.
  static const base::http::testing::TestPki& pki_once() {
    static const base::http::testing::TestPki pki = [] {
      auto made = base::http::testing::make_test_pki();
      EXPECT_TRUE(made.has_value());
      const auto dir = std::filesystem::temp_directory_path() / ("kivo-hosts-ca-" + std::to_string(::getpid()));
      std::filesystem::create_directories(dir);
      EXPECT_TRUE(base::http::testing::write_text_file(dir / "ca.pem", made->ca.cert_pem).has_value());
      ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
      return *made;
    }();
    return pki;
  }

  static std::unique_ptr<WssVolcano> start() {
    const auto* pki = &pki_once();
    auto out = std::make_unique<WssVolcano>();
    auto server = kivo_voice_provider::testing::ScriptedVolcanoServer::start(
        {.tls = base::http::testing::ServerTls{pki->server.cert_pem, pki->server.key_pem}, .refuse_status = std::nullopt});
    EXPECT_TRUE(server.has_value());
    if (!server) return nullptr;
    out->server = std::move(*server);
    namespace vt = kivo_voice_provider::testing;
    out->server->set_script(
        {vt::WaitFrames{3},
         vt::SendBinary{vt::full_response_frame(R"({"result":{"text":"open","utterances":[{"text":"open"}]}})", 2)},
         vt::WaitLast{},
         vt::SendBinary{vt::full_response_frame(
             R"({"result":{"utterances":[{"text":"open the build log","definite":true}]}})", 3)},
         vt::SendClose{}});
    return out;
  }
  ~WssVolcano() {
    server.reset();
  }

  // The PCM bytes of every audio packet after the opening request, in order; false
  // when anything but the request came first.
  [[nodiscard]] bool audio_bytes(std::string& out) const {
    auto frames = server->frames();
    if (frames.empty() || frames[0].message_type != 1) return false;
    for (std::size_t i = 1; i < frames.size(); ++i) {
      if (frames[i].message_type != 2) return false;
      out += frames[i].payload;
    }
    return true;
  }
};

// Reads a whole file.
inline std::string read_file(const std::filesystem::path& p) {
  std::string out;
  if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// A temporary directory removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static int counter = 0;
    path = std::filesystem::temp_directory_path() /
           ("kivo-hosts-dir-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace kivo_voice_pipeline::hosts_test
