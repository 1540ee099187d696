// The chat client task: idle loop, generations with their tool exchanges, and one
// streamed request whose blocking transfer runs on a stream thread of its own while
// the task waits for either the next chunk or the next command.
#include "kivo_llm/openai/client.h"

#include <atomic>
#include <chrono>
#include <random>
#include <system_error>
#include <thread>
#include <stop_token>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/log.h"
#include "base/runtime/select.h"
#include "base/text.h"
#include "kivo_voice_provider/network.h"

namespace kivo_llm::openai::client {
namespace {

namespace asio = boost::asio;
using config::LlmConfig;
using types::ChatMessage;
using types::ChatTool;
using types::ChatToolCall;

constexpr base::log::Target kLlmClientLog{"kivo_llm::openai::client"};

// Chunks queued between the transfer thread and the task; the transfer waits when
// the task falls behind, so memory stays bounded.
constexpr std::size_t kChunkQueue = 16;
// Generous: a slow proxy or a cold service may take a while to accept.
constexpr std::chrono::seconds kConnectTimeout{30};
// Keys shorter than this are not searched for in texts (they would mangle them).
constexpr std::size_t kMinRedactedKey = 6;

// What the transfer thread hands to the task.
struct Head {
  int status;
  std::string content_type;
};
struct Chunk {
  std::string bytes;
};
struct End {
  base::http::HttpResult<int> result;
};
using StreamItem = std::variant<Head, Chunk, End>;

// The outcome of one request.
struct Finished {};
struct CancelledOutcome {};
struct Failed {
  std::string message;
};
struct ToolCalls {
  std::vector<ChatToolCall> calls;
};
using RequestOutcome = std::variant<Finished, CancelledOutcome, Failed, ToolCalls>;

// Runs one streamed POST on a blocking thread and forwards what arrives.
struct TransferJob {
  std::shared_ptr<base::http::Client> client;
  base::http::Request request;
  base::rt::Sender<StreamItem> items;

  void operator()() {
    const auto on_headers = [this](int status, const base::http::Headers& headers) {
      (void)items.blocking_send(StreamItem(Head{status, std::string(headers.get("Content-Type").value_or(""))}));
    };
    const auto on_chunk = [this](std::span<const std::byte> chunk) {
      std::string bytes(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      return items.blocking_send(StreamItem(Chunk{std::move(bytes)})).has_value();
    };
    auto result = client->send_streaming(request, on_headers, on_chunk);
    (void)items.blocking_send(StreamItem(End{std::move(result)}));
  }
};

// Stops a transfer the task no longer reads: also when the task's frame is
// destroyed at runtime shutdown. The transfer thread then ends within milliseconds.
// One of the kMaxConcurrentStreams stream threads, held from the request until its
// thread ends.
class StreamSlot {
 public:
  [[nodiscard]] static std::optional<StreamSlot> take() {
    std::size_t running = running_.load();
    do {
      if (running >= kMaxConcurrentStreams) return std::nullopt;
    } while (!running_.compare_exchange_weak(running, running + 1));
    return StreamSlot();
  }
  StreamSlot(StreamSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  StreamSlot& operator=(StreamSlot&&) = delete;
  ~StreamSlot() {
    if (held_) running_.fetch_sub(1);
  }

 private:
  StreamSlot() = default;
  static inline std::atomic<std::size_t> running_{0};
  bool held_ = true;
};

class TransferStop {
 public:
  TransferStop(std::shared_ptr<std::stop_source> stop, base::rt::Receiver<StreamItem>& items)
      : stop_(std::move(stop)), items_(items) {}
  ~TransferStop() { stop(); }
  TransferStop(const TransferStop&) = delete;
  TransferStop& operator=(const TransferStop&) = delete;
  void stop() {
    stop_->request_stop();
    items_.close();
  }

 private:
  std::shared_ptr<std::stop_source> stop_;
  base::rt::Receiver<StreamItem>& items_;
};

bool is_success(int status) { return status >= 200 && status <= 299; }

// Whether a 2xx answer's content type says it is no answer stream of `format`: a page,
// or (for the event-stream dialects) a JSON document. Other types are judged by the
// first bytes of the body.
bool names_no_stream(std::string_view content_type, connector::StreamFormat format) {
  const std::string type = base::text::to_ascii_lower(base::text::trim(content_type.substr(0, content_type.find(';'))));
  if (type == "text/html" || type == "application/xhtml+xml") return true;
  return format != connector::StreamFormat::OllamaNdjson && type == "application/json";
}

std::string api_error(int status, const std::string& body) {
  return "LLM API error " + status_text(status) + ": " + base::text::from_utf8_lossy(body);
}

class Worker {
 public:
  Worker(base::rt::Runtime& runtime, LlmConfig config, std::shared_ptr<base::http::Client> http,
         CommandReceiver commands, EventSender events)
      : runtime_(runtime),
        config_(std::move(config)),
        http_(std::move(http)),
        commands_(std::move(commands)),
        events_(std::move(events)),
        rng_(std::random_device{}()) {
    key_ = std::string(base::text::trim(config_.api_key));
  }

  // The idle loop.
  asio::awaitable<void> run() {
    for (;;) {
      std::optional<LlmCommand> command = co_await commands_.recv();
      if (!command || std::holds_alternative<Shutdown>(*command)) co_return;
      if (auto* generate = std::get_if<Generate>(&*command)) {
        std::vector<ChatMessage> history = std::move(generate->messages);
        std::vector<ChatTool> tools;
        co_await generation(history, tools);
      } else if (auto* with_tools = std::get_if<GenerateWithTools>(&*command)) {
        std::vector<ChatMessage> history = std::move(with_tools->messages);
        std::vector<ChatTool> tools = std::move(with_tools->tools);
        co_await generation(history, tools);
      }
      // ToolResult and Cancel while idle are dropped.
    }
  }

 private:
  // Error texts and log lines never carry the key, also where a service echoes it
  // or a URL holds it as a query parameter.
  [[nodiscard]] std::string redact(std::string text) const {
    if (key_.size() >= kMinRedactedKey) {
      for (auto at = text.find(key_); at != std::string::npos; at = text.find(key_, at + 3)) {
        text.replace(at, key_.size(), "***");
      }
    }
    return connector::redact_url_keys(text);
  }

  void emit(LlmEvent event) const { (void)events_.send(std::move(event)); }

  asio::awaitable<void> generation(std::vector<ChatMessage>& history, const std::vector<ChatTool>& tools) {
    for (;;) {
      RequestOutcome outcome = co_await stream_request(history, tools);
      if (std::holds_alternative<Finished>(outcome)) {
        emit(Done{});
        co_return;
      }
      if (std::holds_alternative<CancelledOutcome>(outcome)) {
        cancelled();
        co_return;
      }
      if (auto* failed = std::get_if<Failed>(&outcome)) {
        const std::string message = redact(std::move(failed->message));
        kLlmClientLog.error("LLM error: {}", message);
        emit(Error{message});
        emit(Done{});
        co_return;
      }
      std::vector<ChatToolCall> calls = std::move(std::get<ToolCalls>(outcome).calls);
      for (const ChatToolCall& call : calls) emit(ToolCall{call.id, call.function.name, call.function.arguments});
      std::optional<std::vector<std::pair<std::string, std::string>>> results = co_await wait_for_tool_results(calls);
      if (!results) {
        cancelled();
        co_return;
      }
      ChatMessage assistant = ChatMessage::text("assistant", "");
      assistant.tool_calls = std::move(calls);
      history.push_back(std::move(assistant));
      for (auto& [id, content] : *results) history.push_back(ChatMessage::tool_result(std::move(id), std::move(content)));
    }
  }

  void cancelled() {
    kLlmClientLog.info("LLM generation cancelled (barge-in)");
    emit(Cancelled{});
  }

  // The results of `calls`, in call order, or nothing when cancelled.
  asio::awaitable<std::optional<std::vector<std::pair<std::string, std::string>>>> wait_for_tool_results(
      const std::vector<ChatToolCall>& calls) {
    std::vector<std::pair<std::string, std::string>> results;
    std::size_t awaited = 0;
    while (awaited < calls.size()) {
      std::optional<LlmCommand> command = co_await commands_.recv();
      if (!command || std::holds_alternative<Cancel>(*command) || std::holds_alternative<Shutdown>(*command)) {
        co_return std::nullopt;
      }
      if (auto* result = std::get_if<ToolResult>(&*command)) {
        if (result->call_id == calls[awaited].id) {
          results.emplace_back(std::move(result->call_id), std::move(result->content));
          ++awaited;
        } else {
          kLlmClientLog.warn("LLM: ignoring ToolResult for non-pending call {}", result->call_id);
        }
      } else {
        kLlmClientLog.warn("LLM: got Generate while waiting for tool result, ignoring");
      }
    }
    co_return results;
  }

  // The next command or stream item, the two channels taken in a random order each
  // time so that neither starves.
  using Next = std::variant<std::optional<LlmCommand>, std::optional<StreamItem>>;
  asio::awaitable<Next> next(base::rt::Receiver<StreamItem>& items) {
    if (std::bernoulli_distribution(0.5)(rng_)) {
      auto won = co_await base::rt::select(commands_, items);
      if (won.index() == 0) co_return Next(std::in_place_index<0>, std::move(std::get<0>(won)));
      co_return Next(std::in_place_index<1>, std::move(std::get<1>(won)));
    }
    auto won = co_await base::rt::select(items, commands_);
    if (won.index() == 0) co_return Next(std::in_place_index<1>, std::move(std::get<0>(won)));
    co_return Next(std::in_place_index<0>, std::move(std::get<1>(won)));
  }

  [[nodiscard]] base::http::Request make_request(const connector::RequestPlan& plan, std::stop_token cancel) const {
    base::http::Request request;
    request.method = "POST";
    request.url = plan.url;
    request.headers = plan.headers;
    request.headers.set("Content-Type", "application/json");
    request.body = base::json::write(plan.body);
    request.connect_timeout = kConnectTimeout;
    request.total_timeout = std::nullopt;
    if (config_.timeout_secs) request.total_timeout = std::chrono::seconds(*config_.timeout_secs);
    if (config_.stall_timeout_secs && *config_.stall_timeout_secs > 0) {
      request.idle_timeout = std::chrono::seconds(*config_.stall_timeout_secs);
    }
    request.cancel = std::move(cancel);
    return request;
  }

  asio::awaitable<RequestOutcome> stream_request(const std::vector<ChatMessage>& history,
                                                 const std::vector<ChatTool>& tools) {
    auto plan = connector::build_request_plan(config_, history, tools);
    if (!plan) co_return Failed{std::move(plan.error())};
    kLlmClientLog.debug("[LLM] POST {}", connector::redact_url_keys(plan->url));

    auto stop = std::make_shared<std::stop_source>();
    auto channel = base::rt::channel<StreamItem>(kChunkQueue);
    base::rt::Receiver<StreamItem> items = std::move(channel.second);
    TransferStop guard(stop, items);
    std::optional<StreamSlot> slot = StreamSlot::take();
    if (!slot) {
      kLlmClientLog.warn("[LLM] {} streamed requests running; refusing another", kMaxConcurrentStreams);
      co_return Failed{std::string(kStreamsBusyMessage)};
    }
    // The thread owns the transfer, its slot and the sender of `ended`, which closes when
    // the thread is done; a task that is dropped first has stopped the transfer (guard),
    // so the detached thread ends soon after.
    auto ended = base::rt::channel<bool>(1);
    base::rt::Receiver<bool> ended_rx = std::move(ended.second);
    try {
      std::thread(
          [job = TransferJob{http_, make_request(*plan, stop->get_token()), std::move(channel.first)},
           held = std::move(*slot), done = std::move(ended.first)]() mutable {
            job();
            { const StreamSlot release = std::move(held); }
            const base::rt::Sender<bool> closing = std::move(done);
          })
          .detach();
    } catch (const std::system_error& e) {
      co_return Failed{std::string("start the streamed request: ") + e.what()};
    }

    RequestOutcome outcome = co_await read_stream(items, plan->stream_format);
    guard.stop();
    (void)co_await ended_rx.recv();
    co_return outcome;
  }

  asio::awaitable<RequestOutcome> read_stream(base::rt::Receiver<StreamItem>& items, connector::StreamFormat format) {
    StreamReader reader(format);
    std::optional<int> status;
    std::string content_type;
    bool no_stream = false;  // a 2xx answer whose content type names no stream
    std::string error_body;
    for (;;) {
      Next next_one = co_await next(items);
      if (next_one.index() == 0) {
        std::optional<LlmCommand>& command = std::get<0>(next_one);
        if (!command || std::holds_alternative<Cancel>(*command) || std::holds_alternative<Shutdown>(*command)) {
          co_return CancelledOutcome{};
        }
        if (std::holds_alternative<ToolResult>(*command)) {
          kLlmClientLog.warn("LLM: got ToolResult while streaming, ignoring");
        } else {
          kLlmClientLog.warn("LLM: got Generate while already streaming, ignoring");
        }
        continue;
      }
      std::optional<StreamItem>& item = std::get<1>(next_one);
      if (!item) co_return Failed{"read response body: the transfer ended without a result"};
      if (auto* head = std::get_if<Head>(&*item)) {
        status = head->status;
        content_type = std::move(head->content_type);
        no_stream = is_success(head->status) && names_no_stream(content_type, format);
        reader = StreamReader(format, head->status);
        continue;
      }
      if (auto* chunk = std::get_if<Chunk>(&*item)) {
        if (status && (!is_success(*status) || no_stream)) {
          // Keep the start of an error body; the rest is not worth reading.
          error_body.append(chunk->bytes, 0, kMaxErrorBodyBytes - error_body.size());
          if (error_body.size() >= kMaxErrorBodyBytes) {
            co_return Failed{no_stream ? not_a_stream_error(*status, content_type, error_body)
                                       : api_error(*status, error_body)};
          }
          continue;
        }
        LineOutcome line = reader.feed(chunk->bytes, events_);
        if (std::holds_alternative<EndOfStream>(line)) co_return Finished{};
        if (auto* calls = std::get_if<std::vector<ChatToolCall>>(&line)) co_return ToolCalls{std::move(*calls)};
        if (auto* failure = std::get_if<StreamFailure>(&line)) co_return Failed{std::move(failure->message)};
        continue;
      }
      auto& end = std::get<End>(*item);
      if (!end.result) {
        if (status && !is_success(*status)) co_return Failed{api_error(*status, std::string())};
        co_return Failed{std::move(end.result.error().message)};
      }
      if (!is_success(*end.result)) co_return Failed{api_error(*end.result, error_body)};
      if (no_stream) co_return Failed{not_a_stream_error(*end.result, content_type, error_body)};
      if (LineOutcome last = reader.finish(); auto* failure = std::get_if<StreamFailure>(&last)) {
        co_return Failed{std::move(failure->message)};
      }
      // The body ended: a last line without a line feed and calls still being
      // assembled are dropped.
      co_return Finished{};
    }
  }

  base::rt::Runtime& runtime_;
  LlmConfig config_;
  std::string key_;
  std::shared_ptr<base::http::Client> http_;
  CommandReceiver commands_;
  EventSender events_;
  std::minstd_rand rng_;
};

asio::awaitable<void> run_task(base::rt::Runtime* runtime, LlmConfig config, CommandReceiver commands,
                               EventSender events) {
  auto http = build_http_client(config);
  if (!http) {
    (void)events.send(Error{connector::redact_url_keys(http.error())});
    co_return;
  }
  Worker worker(*runtime, std::move(config), std::move(*http), std::move(commands), std::move(events));
  co_await worker.run();
}

}  // namespace

base::Result<std::shared_ptr<base::http::Client>> build_http_client(const LlmConfig& config) {
  std::optional<std::string_view> proxy;
  if (config.proxy) proxy = *config.proxy;
  auto options = kivo_voice_provider::network::http_client_builder(proxy);
  if (!options) return base::fail(options.error().message());
  try {
    return std::make_shared<base::http::Client>(std::move(*options));
  } catch (const std::exception& e) {
    return base::fail("build HTTP client", e.what());
  }
}

base::rt::JoinHandle<void> OpenAiStreamingClient::spawn(base::rt::Runtime& runtime, LlmConfig config,
                                                        CommandReceiver commands, EventSender events) {
  return runtime.spawn(run_task(&runtime, std::move(config), std::move(commands), std::move(events)));
}

}  // namespace kivo_llm::openai::client
