// A D-Bus connection served on a thread of its own (sd-bus on an sd-event loop): method
// calls bounded at 1.5 s with their replies, signal matches, and jobs run on the bus
// thread. Every handler runs on that thread, one at a time; sd-bus objects are touched
// only there. Shared by the platform backends that talk to desktop services: the system
// bus for BlueZ, the session bus for the tray item.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

#include "base/error.h"

namespace platform::dbus {

// The bound of every method call.
inline constexpr std::chrono::milliseconds kCallTimeout{1500};

// What a method call answered: the reply message (valid during the handler only) or the
// D-Bus error's name and message ("org.freedesktop.DBus.Error.NoReply" when the bound ran out,
// "org.freedesktop.DBus.Error.Disconnected" when the connection is gone).
struct Reply {
  sd_bus_message* message = nullptr;
  std::string error_name;
  std::string error_message;
  [[nodiscard]] bool ok() const noexcept { return error_name.empty(); }
};

struct MethodCall {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  // Appends the arguments; a negative errno fails the call before it is sent.
  std::function<int(sd_bus_message*)> append{};
  std::chrono::milliseconds timeout = kCallTimeout;
};

using ReplyHandler = std::function<void(const Reply&)>;
using SignalHandler = std::function<void(sd_bus_message*)>;

class Connection {
 public:
  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) and starts the bus
  // thread, named `thread_name` (cut to 15 bytes). `on_disconnect` runs on the bus thread
  // once if the bus connection ends. Error: the connect step's errno text.
  [[nodiscard]] static base::Result<std::unique_ptr<Connection>> open_system(std::string thread_name,
                                                                             std::function<void()> on_disconnect);
  // The same on the user's session bus (DBUS_SESSION_BUS_ADDRESS, else
  // $XDG_RUNTIME_DIR/bus).
  [[nodiscard]] static base::Result<std::unique_ptr<Connection>> open_session(std::string thread_name,
                                                                              std::function<void()> on_disconnect);
  // The same on the bus at `address` (a D-Bus server address a bus daemon listens on, as a
  // service hands it out): authentication runs on the bus thread, so a peer that never
  // answers fails the first calls at their timeout rather than blocking here.
  [[nodiscard]] static base::Result<std::unique_ptr<Connection>> open_address(std::string address,
                                                                              std::string thread_name,
                                                                              std::function<void()> on_disconnect);
  // Stops the thread; handlers not run by then never run. Not on the bus thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `job` on the bus thread, after the jobs posted before it. From any thread.
  void post(std::function<void()> job);
  // Runs `job` on the bus thread once `delay` has passed. From any thread.
  void post_after(std::chrono::milliseconds delay, std::function<void()> job);
  // Runs `job` on the bus thread and waits for its result. Not on the bus thread.
  [[nodiscard]] base::Status run(std::function<base::Status()> job);
  // Sends the call; `on_reply` runs on the bus thread with its answer (at the latest when
  // the call's timeout has passed). From any thread.
  void call(MethodCall call, ReplyHandler on_reply);
  // Installs a match rule; `handler` runs for every matching message. From any thread;
  // the match is installed on the bus before any later call is sent.
  void add_match(std::string rule, SignalHandler handler);
  [[nodiscard]] bool on_bus_thread() const noexcept;
  // The bus itself, for what the calls above do not cover (exported objects, owned names,
  // emitted signals): on the bus thread only, in posted jobs and handlers. Objects added
  // to it floating go with the connection.
  [[nodiscard]] sd_bus* bus() const noexcept;

  struct State;

 private:
  enum class Kind { system, session, address };
  [[nodiscard]] static base::Result<std::unique_ptr<Connection>> open(Kind kind, std::string address,
                                                                      std::string thread_name,
                                                                      std::function<void()> on_disconnect);
  explicit Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Helpers for reading messages, on the bus thread.
// Each reads one variant into the value ("b"; "s" or "o"; "ay"; "as"); a variant of
// another type is skipped and answers false.
bool read_variant_bool(sd_bus_message* m, bool& out);
bool read_variant_string(sd_bus_message* m, std::string& out);
bool read_variant_bytes(sd_bus_message* m, std::vector<std::uint8_t>& out);
bool read_variant_strings(sd_bus_message* m, std::vector<std::string>& out);
// Reads an "as".
int read_strings(sd_bus_message* m, std::vector<std::string>& out);
// Walks an "a{sv}": `on_entry` reads the variant of a name it knows with a read_variant_
// helper (which consumes it, of any type) and answers true, or answers false to skip it. Answers < 0 on a malformed message.
int read_properties(sd_bus_message* m, const std::function<bool(std::string_view name)>& on_entry);

}  // namespace platform::dbus
