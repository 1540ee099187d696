// Chat stream benchmarks: parse throughput of a 1 MiB OpenAI server-sent-event stream
// made here (bytes per second, by chunk size), and the time from a chunk leaving a
// loopback service to its Delta event reaching the client's owner.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <thread>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kivo_llm/openai/client.h"

namespace {

using namespace kivo_llm::openai::client;
using kivo_llm::connector::StreamFormat;

// A recorded-looking stream: chunk objects with mixed ASCII and CJK text, a
// keep-alive comment now and then, up to 1 MiB, then the end marker.
std::string make_stream() {
  const std::string words[] = {"The quick ", "brown fox ", "\xe4\xbd\xa0\xe5\xa5\xbd", " jumps", " over \\\"it\\\"",
                               "\xe4\xb8\x96\xe7\x95\x8c ", "lazy dogs.", "\\n"};
  std::string out;
  std::size_t i = 0;
  while (out.size() < (std::size_t{1} << 20)) {
    if (i % 50 == 0) out += ": keep-alive\n\n";
    out += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1760000000,"model":"gpt-x",)"
           R"("choices":[{"index":0,"delta":{"content":")" +
           words[i % 8] + R"("},"finish_reason":null}]})" "\n\n";
    ++i;
  }
  out += "data: [DONE]\n\n";
  return out;
}

void BM_ParseSse(benchmark::State& state) {
  const std::string stream = make_stream();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  auto [tx, rx] = base::rt::unbounded_channel<LlmEvent>();
  std::size_t deltas = 0;
  for (auto _ : state) {
    StreamReader reader(StreamFormat::OpenAiSse);
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const LineOutcome outcome = reader.feed(std::string_view(stream).substr(at, chunk), tx);
      benchmark::DoNotOptimize(outcome.index());
      while (rx.try_recv()) ++deltas;
    }
  }
  benchmark::DoNotOptimize(deltas);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ParseSse)->Arg(1024)->Arg(16 * 1024)->Arg(64 * 1024);

// A minimal streaming service on 127.0.0.1 with TCP_NODELAY (a test server without it
// holds small writes for the peer's delayed ACK, which is what it would measure). Each
// request is answered with kChunks chunks 1 ms apart, stamping each write.
constexpr int kChunks = 40;

class NoDelayService {
 public:
  NoDelayService() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~NoDelayService() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  [[nodiscard]] std::int64_t stamp(std::size_t i) const { return stamps_[i].load(); }

  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  void serve() {
    for (;;) {
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      const int one = 1;
      ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      while (read_request(conn)) answer(conn);
      ::close(conn);
    }
  }
  static bool read_request(int conn) {
    std::string in;
    char buf[4096];
    std::size_t body = std::string::npos;
    for (;;) {
      const auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        if (body == std::string::npos) {
          const auto at = in.find("Content-Length: ");
          body = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        }
        if (in.size() >= head_end + 4 + body) return true;
      }
      const auto n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }
  void answer(int conn) {
    send_all(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < kChunks; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const std::string data = R"(data: {"choices":[{"delta":{"content":")" + std::to_string(i) + "\"}}]}\n\n";
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      stamps_[static_cast<std::size_t>(i)].store(now_ns());
      send_all(conn, size + data + "\r\n");
    }
    const std::string end = "data: [DONE]\n\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", end.size());
    send_all(conn, size + end + "\r\n0\r\n\r\n");
  }
  static void send_all(int conn, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto n = ::send(conn, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::array<std::atomic<std::int64_t>, kChunks> stamps_{};
  std::thread thread_;
};

// The manual time of one iteration is the mean, over its kChunks chunks, from the
// service writing a chunk to the owner receiving its Delta.
void BM_ChunkToDelta(benchmark::State& state) {
  NoDelayService service;
  base::rt::Runtime runtime(base::rt::RuntimeOptions{.worker_threads = 2});
  auto commands = base::rt::unbounded_channel<LlmCommand>();
  auto events = base::rt::unbounded_channel<LlmEvent>();
  auto task = OpenAiStreamingClient::spawn(
      runtime, kivo_llm::openai::config::LlmConfig::openai_compatible(service.url(), "m", ""),
      std::move(commands.second), std::move(events.first));
  double worst_us = 0;
  for (auto _ : state) {
    (void)commands.first.send(Generate{{kivo_llm::types::ChatMessage::text("user", "go")}});
    double total_us = 0;
    for (;;) {
      auto event = events.second.blocking_recv();
      if (!event || !std::holds_alternative<Delta>(*event)) break;
      const auto index = static_cast<std::size_t>(std::stoi(std::get<Delta>(*event).text));
      const double us = static_cast<double>(NoDelayService::now_ns() - service.stamp(index)) / 1000.0;
      total_us += us;
      worst_us = std::max(worst_us, us);
    }
    state.SetIterationTime(total_us / kChunks / 1e6);
  }
  state.counters["worst_us"] = worst_us;
  (void)commands.first.send(Shutdown{});
  (void)task.blocking_join();
}
BENCHMARK(BM_ChunkToDelta)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace
