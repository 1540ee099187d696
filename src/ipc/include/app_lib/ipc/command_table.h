// The named IPC command table: the front door of the web pages. Each module registers
// its own commands; the dispatcher decodes the one JSON argument object, runs the body
// synchronously or as a task on the async runtime, and answers JSON or an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle.h"
#include "base/check.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::ipc {

// What a command body receives besides its arguments.
struct CommandContext {
  AppHandle app;
  std::string window_label;  // the label of the calling window
  // The page of that window the call came from, when a page over the window socket made
  // it (its attach id); none for the shell's own calls.
  std::optional<std::uint64_t> page{};
};

using CommandReply = base::Result<base::json::Value>;
using SyncHandler = std::function<CommandReply(const CommandContext&, const base::json::Value& args)>;
using AsyncHandler = std::function<boost::asio::awaitable<CommandReply>(CommandContext, base::json::Value args)>;

// The argument record of a command that takes none; any argument object is accepted.
struct NoArgs {};

// An answer the page receives as raw bytes (a binary response), not as JSON. In the
// reply it travels as a JSON binary value; the shell hands its bytes over unchanged.
struct RawBody {
  std::string bytes;
};
[[nodiscard]] inline base::json::Value raw_body_value(std::string_view bytes) {
  return base::json::Value::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}
[[nodiscard]] inline bool is_raw_body(const base::json::Value& reply) { return reply.is_binary(); }
// The bytes of a raw answer (empty for any other reply).
[[nodiscard]] inline std::string raw_body_bytes(const base::json::Value& reply) {
  if (!reply.is_binary()) return {};
  const auto& bytes = reply.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

namespace detail {

template <class R>
CommandReply to_reply(R&& result) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, base::Status>) {
    if (!result) return std::unexpected(std::move(result.error()));
    return base::json::Value(nullptr);
  } else {
    if (!result) return std::unexpected(std::move(result.error()));
    using V = typename T::value_type;
    if constexpr (std::is_same_v<V, base::json::Value>) {
      return std::move(*result);
    } else if constexpr (std::is_same_v<V, RawBody>) {
      return raw_body_value(result->bytes);
    } else {
      return base::json::encode_value(*result);
    }
  }
}

template <class Args>
base::Result<Args> decode_args(const base::json::Value& args) {
  if constexpr (std::is_same_v<Args, NoArgs>) {
    return NoArgs{};
  } else {
    // A call without arguments reads as the empty object.
    if (args.is_null()) return base::json::decode_value<Args>(base::json::Value::object());
    return base::json::decode_value<Args>(args);
  }
}

template <class Args, class F>
boost::asio::awaitable<CommandReply> run_async(F body, CommandContext context, base::json::Value args) {
  auto decoded = decode_args<Args>(args);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return to_reply(co_await body(std::move(context), std::move(*decoded)));
}

}  // namespace detail

// The table of named commands; managed state of the shell. Registration and dispatch
// are thread-safe. Registering a name twice is a programming error. Sync bodies run on
// the dispatching thread; async bodies run as tasks on the application's runtime.
// Bodies return base::Result<R> (R encoded with the JSON codec, base::json::Value as
// is) or base::Status (success answers null). An argument object the codec refuses
// is answered with the codec's error text and the body does not run.
class CommandTable {
 public:
  void add_sync_raw(std::string name, SyncHandler handler);
  void add_async_raw(std::string name, AsyncHandler handler);

  // body(const CommandContext&, Args) -> base::Result<R> | base::Status
  template <class Args, class F>
  void add_sync(std::string name, F body) {
    add_sync_raw(std::move(name), [body = std::move(body)](const CommandContext& context,
                                                           const base::json::Value& args) -> CommandReply {
      auto decoded = detail::decode_args<Args>(args);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      return detail::to_reply(body(context, std::move(*decoded)));
    });
  }

  // body(CommandContext, Args) -> boost::asio::awaitable<base::Result<R> | base::Status>
  // With g++ 12, a coroutine body must not let a lambda capture its parameters (they are
  // destroyed twice): build such lambdas in a plain function and hand them to a coroutine.
  template <class Args, class F>
  void add_async(std::string name, F body) {
    add_async_raw(std::move(name), [body = std::move(body)](CommandContext context, base::json::Value args) {
      return detail::run_async<Args>(body, std::move(context), std::move(args));
    });
  }

  [[nodiscard]] bool contains(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> names() const;

  // Runs the command and hands its answer to `reply` exactly once: inline for a sync
  // command or an unknown name ("command <name> not found"), from a runtime worker for
  // an async one. A body that throws answers "command <name> failed: <what>".
  // `page`: the calling page of the window, when a page made the call.
  void dispatch(const AppHandle& app, std::string_view name, std::string_view window_label,
                base::json::Value args, std::function<void(CommandReply)> reply,
                std::optional<std::uint64_t> page = std::nullopt) const;

  // dispatch() that blocks the calling thread for the answer: for in-process callers
  // and tests, never on a runtime worker.
  [[nodiscard]] CommandReply invoke(const AppHandle& app, std::string_view name, std::string_view window_label,
                                    const base::json::Value& args) const;

 private:
  struct Entry {
    SyncHandler sync;
    AsyncHandler async;
  };
  [[nodiscard]] std::shared_ptr<const Entry> find(std::string_view name) const;
  void add(std::string name, Entry entry);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> entries_;
};

}  // namespace app_lib::ipc
