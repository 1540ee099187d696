// Registration and dispatch of the named IPC commands.
#include "app_lib/ipc/command_table.h"

#include <exception>
#include <future>
#include <utility>

#include "base/runtime/runtime.h"

namespace app_lib::ipc {
namespace {

std::string failed_text(std::string_view name, std::string_view what) {
  return "command " + std::string(name) + " failed: " + std::string(what);
}

// Calls the reply once; a reply never given (a task dropped before it ran or while it
// ran, at shutdown) answers "command <name> failed: aborted" when destroyed.
class ReplyOnce {
 public:
  ReplyOnce(std::string name, std::function<void(CommandReply)> fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  ReplyOnce(ReplyOnce&& other) noexcept : name_(std::move(other.name_)), fn_(std::exchange(other.fn_, nullptr)) {}
  ReplyOnce& operator=(ReplyOnce&&) = delete;
  ~ReplyOnce() {
    if (fn_) (*this)(base::fail(failed_text(name_, "aborted")));
  }
  void operator()(CommandReply answer) {
    auto fn = std::exchange(fn_, nullptr);
    if (fn) fn(std::move(answer));
  }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::function<void(CommandReply)> fn_;
};

boost::asio::awaitable<void> run_and_reply(AsyncHandler handler, CommandContext context, base::json::Value args,
                                           ReplyOnce reply) {
  CommandReply answer = base::fail(failed_text(reply.name(), "aborted"));
  try {
    answer = co_await handler(std::move(context), std::move(args));
  } catch (const std::exception& error) {
    answer = base::fail(failed_text(reply.name(), error.what()));
  } catch (...) {
    answer = base::fail(failed_text(reply.name(), "unknown exception"));
  }
  reply(std::move(answer));
}

}  // namespace

void CommandTable::add(std::string name, Entry entry) {
  std::lock_guard lock(mu_);
  const bool inserted = entries_.try_emplace(name, std::make_shared<const Entry>(std::move(entry))).second;
  base::check(inserted, "IPC command registered twice: " + name);
}

void CommandTable::add_sync_raw(std::string name, SyncHandler handler) {
  add(std::move(name), Entry{std::move(handler), {}});
}

void CommandTable::add_async_raw(std::string name, AsyncHandler handler) {
  add(std::move(name), Entry{{}, std::move(handler)});
}

std::shared_ptr<const CommandTable::Entry> CommandTable::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

bool CommandTable::contains(std::string_view name) const { return find(name) != nullptr; }

std::vector<std::string> CommandTable::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

void CommandTable::dispatch(const AppHandle& app, std::string_view name, std::string_view window_label,
                            base::json::Value args, std::function<void(CommandReply)> reply,
                            std::optional<std::uint64_t> page) const {
  auto entry = find(name);
  if (!entry) {
    reply(base::fail("command " + std::string(name) + " not found"));
    return;
  }
  CommandContext context{app, std::string(window_label), page};
  if (entry->sync) {
    CommandReply answer = base::fail(failed_text(name, "unknown exception"));
    try {
      answer = entry->sync(context, args);
    } catch (const std::exception& error) {
      answer = base::fail(failed_text(name, error.what()));
    } catch (...) {
    }
    reply(std::move(answer));
    return;
  }
  // The handle is dropped: the task runs detached and answers through `reply`; a
  // runtime that shuts down first aborts it, and the wrapper answers "aborted".
  (void)app.runtime().spawn(
      run_and_reply(entry->async, std::move(context), std::move(args), ReplyOnce(std::string(name), std::move(reply))));
}

CommandReply CommandTable::invoke(const AppHandle& app, std::string_view name, std::string_view window_label,
                                  const base::json::Value& args) const {
  base::check(!base::rt::Runtime::on_worker_thread(), "CommandTable::invoke called on a runtime worker");
  std::promise<CommandReply> answer;
  auto future = answer.get_future();
  dispatch(app, name, window_label, args, [&answer](CommandReply reply) { answer.set_value(std::move(reply)); });
  return future.get();
}

}  // namespace app_lib::ipc
