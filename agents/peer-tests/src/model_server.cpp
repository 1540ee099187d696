// peer-model-server: a scripted language-model server on 127.0.0.1 for the agent
// command-line tools. It speaks the streamed Messages API (POST /v1/messages) or the
// streamed Responses API (POST /v1/responses): a request that offers the shell tool and
// holds no tool result yet is answered with one call of that tool, every other request
// with the final text. Every request is appended to a log file as one JSON line.
//
//   peer-model-server --api messages|responses --log FILE --tool-input JSON --final-text TEXT
//
// Prints "listening <port>" on stdout once bound; ends when stdin closes (the test that
// started it is gone) or on SIGTERM/SIGKILL.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/json/codec.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using base::json::Value;
using tcp = asio::ip::tcp;

enum class Api { kMessages, kResponses };

struct Script {
  Api api = Api::kMessages;
  std::string log_path;
  Value tool_input = Value::object();
  std::string final_text;
};

std::mutex log_mu;

void log_request(const Script& script, const http::request<http::string_body>& request) {
  Value line = Value::object();
  line["method"] = std::string(request.method_string());
  line["target"] = std::string(request.target());
  auto body = base::json::parse(request.body());
  line["body"] = body ? *body : Value(request.body());
  std::lock_guard lock(log_mu);
  std::ofstream out(script.log_path, std::ios::app);
  out << base::json::write(line) << '\n';
}

bool offers_tool(const Value& body, std::string_view name) {
  const auto tools = body.find("tools");
  if (tools == body.end() || !tools->is_array()) return false;
  for (const Value& tool : *tools) {
    if (tool.is_object() && tool.value("name", std::string()) == name) return true;
  }
  return false;
}

// Any message content block (Messages) or input item (Responses) of type `type`.
bool holds_item(const Value& body, std::string_view list_key, std::string_view type) {
  const auto list = body.find(std::string(list_key));
  if (list == body.end() || !list->is_array()) return false;
  for (const Value& item : *list) {
    if (!item.is_object()) continue;
    if (item.value("type", std::string()) == type) return true;
    const auto content = item.find("content");
    if (content == item.end() || !content->is_array()) continue;
    for (const Value& block : *content) {
      if (block.is_object() && block.value("type", std::string()) == type) return true;
    }
  }
  return false;
}

void sse(std::string& out, std::string_view event, const Value& data) {
  out.append("event: ").append(event).append("\ndata: ").append(base::json::write(data)).append("\n\n");
}

std::string messages_stream(const Script& script, const Value& body) {
  const bool call_tool = offers_tool(body, "Bash") && !holds_item(body, "messages", "tool_result");
  std::string out;
  Value usage = {{"input_tokens", 12}, {"output_tokens", 1}};
  sse(out, "message_start",
      {{"type", "message_start"},
       {"message",
        {{"id", "msg_peer"}, {"type", "message"}, {"role", "assistant"}, {"model", body.value("model", "model")},
         {"content", Value::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr}, {"usage", usage}}}});
  if (call_tool) {
    sse(out, "content_block_start",
        {{"type", "content_block_start"},
         {"index", 0},
         {"content_block",
          {{"type", "tool_use"}, {"id", "toolu_peer_1"}, {"name", "Bash"}, {"input", Value::object()}}}});
    sse(out, "content_block_delta",
        {{"type", "content_block_delta"},
         {"index", 0},
         {"delta", {{"type", "input_json_delta"}, {"partial_json", base::json::write(script.tool_input)}}}});
  } else {
    sse(out, "content_block_start",
        {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    sse(out, "content_block_delta",
        {{"type", "content_block_delta"},
         {"index", 0},
         {"delta", {{"type", "text_delta"}, {"text", script.final_text}}}});
  }
  sse(out, "content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  sse(out, "message_delta",
      {{"type", "message_delta"},
       {"delta", {{"stop_reason", call_tool ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
       {"usage", {{"output_tokens", 5}}}});
  sse(out, "message_stop", {{"type", "message_stop"}});
  return out;
}

std::string responses_stream(const Script& script, const Value& body) {
  const bool call_tool = offers_tool(body, "exec_command") && !holds_item(body, "input", "function_call_output");
  Value item;
  if (call_tool) {
    item = {{"type", "function_call"},
            {"id", "fc_peer_1"},
            {"call_id", "call_peer_1"},
            {"name", "exec_command"},
            {"arguments", base::json::write(script.tool_input)}};
  } else {
    item = {{"type", "message"},
            {"id", "msg_peer"},
            {"role", "assistant"},
            {"content", Value::array({Value{{"type", "output_text"}, {"text", script.final_text}}})}};
  }
  std::string out;
  sse(out, "response.created", {{"type", "response.created"}, {"response", {{"id", "resp_peer"}}}});
  sse(out, "response.output_item.done", {{"type", "response.output_item.done"}, {"item", item}});
  sse(out, "response.completed",
      {{"type", "response.completed"},
       {"response",
        {{"id", "resp_peer"},
         {"usage", {{"input_tokens", 12}, {"output_tokens", 5}, {"total_tokens", 17}}}}}});
  return out;
}

http::response<http::string_body> answer(const Script& script, const http::request<http::string_body>& request) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string_view expected = script.api == Api::kMessages ? "/v1/messages" : "/v1/responses";
  auto body = base::json::parse(request.body());
  if (request.method() != http::verb::post || path != expected || !body || !body->is_object()) {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "application/json");
    response.body() = R"({"error":{"type":"not_found_error","message":"not scripted"}})";
  } else {
    response.result(http::status::ok);
    response.set(http::field::content_type, "text/event-stream");
    response.set(http::field::cache_control, "no-cache");
    response.body() = script.api == Api::kMessages ? messages_stream(script, *body) : responses_stream(script, *body);
  }
  response.prepare_payload();
  return response;
}

void serve(const Script& script, tcp::socket socket) {
  beast::error_code error;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    http::read(socket, buffer, parser, error);
    if (error) break;
    const auto& request = parser.get();
    log_request(script, request);
    auto response = answer(script, request);
    http::write(socket, response, error);
    if (error || !response.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, error);
}

std::optional<std::string> argument(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return std::nullopt;
}

int fail(std::string_view message) {
  std::cerr << "peer-model-server: " << message << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  Script script;
  const auto api = argument(args, "--api");
  const auto log = argument(args, "--log");
  const auto input = argument(args, "--tool-input");
  const auto text = argument(args, "--final-text");
  if (!api || !log || !input || !text) {
    return fail("usage: --api messages|responses --log FILE --tool-input JSON --final-text TEXT");
  }
  if (*api == "messages") {
    script.api = Api::kMessages;
  } else if (*api == "responses") {
    script.api = Api::kResponses;
  } else {
    return fail("unknown api " + *api);
  }
  auto parsed = base::json::parse(*input);
  if (!parsed || !parsed->is_object()) return fail("--tool-input is not a JSON object");
  script.tool_input = std::move(*parsed);
  script.log_path = *log;
  script.final_text = *text;

  try {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::cout << "listening " << acceptor.local_endpoint().port() << std::endl;
    // The test holds our stdin open while it needs us.
    std::thread([] {
      char byte = 0;
      while (std::cin.get(byte)) {
      }
      std::_Exit(0);
    }).detach();
    for (;;) {
      tcp::socket socket(io);
      acceptor.accept(socket);
      std::thread([&script, s = std::move(socket)]() mutable {
        try {
          serve(script, std::move(s));
        } catch (const std::exception&) {
        }
      }).detach();
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
