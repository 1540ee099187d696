// The application handle every subsystem receives: the process-wide managed state
// looked up by type, the async runtime, the user's directories and the window layer.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/paths.h"

namespace base::rt {
class Runtime;
}  // namespace base::rt

namespace platform {
class MainThread;
}  // namespace platform

namespace app_lib {

class App;

// The windows of the application as far as the shell needs them: event delivery,
// showing or hiding by label, and the tray menu's labels. Implemented over the platform's window registry in the
// product and by a recording fake in tests. Callable from any thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Delivers `event` with its JSON payload text to every window.
  [[nodiscard]] virtual base::Status emit_all(std::string_view event, std::string_view payload_json) = 0;
  // Delivers `event` to the window labelled `label`; an error when there is none.
  [[nodiscard]] virtual base::Status emit_to(std::string_view label, std::string_view event,
                                             std::string_view payload_json) = 0;
  [[nodiscard]] virtual base::Status show(std::string_view label) = 0;
  [[nodiscard]] virtual base::Status hide(std::string_view label) = 0;
  // Shows, unminimises and focuses the window, in that order.
  [[nodiscard]] virtual base::Status focus(std::string_view label) = 0;
  // Relabels the tray menu's two items ("Open Murmex", "Quit" or their translations).
  [[nodiscard]] virtual base::Status relabel_tray(std::string_view open_item, std::string_view quit_item) = 0;
};

// Process-wide objects, one per type, created at start and shared by reference
// counting. Thread-safe. Looking up a type that was never registered is a
// programming error (see `get`).
class ManagedState {
 public:
  // Registers `value` under T; false (and nothing changes) when T is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    const std::type_index type(typeid(T));
    if (!objects_.try_emplace(type, std::shared_ptr<void>(std::move(value))).second) return false;
    order_.push_back(type);
    return true;
  }
  // The object of type T, or null when none was registered.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // The object of type T; aborts with "state() called before manage() for <T>" when
  // none was registered.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    auto value = try_get<T>();
    if (!value) missing(typeid(T));
    return value;
  }

 private:
  friend class AppHandle;
  [[noreturn]] static void missing(const std::type_info& type);
  // Lets go of every object, the last registered first, each released outside the lock
  // while the earlier ones stay reachable (its destructor may still look them up).
  void clear();

  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
  std::vector<std::type_index> order_;  // registration order
};

// What an application is built from. `paths` empty means the user's directories could
// not be determined (`paths_error` says why); operations that need them fail.
struct AppParts {
  std::optional<base::Paths> paths{};
  std::string paths_error{};
  std::shared_ptr<WindowHost> windows{};
  base::rt::Runtime* runtime = nullptr;  // not owned; outlives every handle's use
  std::shared_ptr<platform::MainThread> main_thread{};  // may be empty (no main loop)
};

class WeakAppHandle;

// A cheap, copyable reference to the running application. Thread-safe. Managed objects
// hold handles, so a handle cannot be what keeps them alive: the application that built
// the state (App) lets go of it at its exit, and a handle kept past that finds none.
class AppHandle {
 public:
  explicit AppHandle(AppParts parts);

  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return inner_->state.manage<T>(std::move(value));
  }
  // The managed object of type T; a missing one stops the program.
  template <class T>
  [[nodiscard]] T& state() const {
    return *inner_->state.get<T>();
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state_ptr() const {
    return inner_->state.get<T>();
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_state() const {
    return inner_->state.try_get<T>();
  }

  // The application's async runtime; aborts when the handle was built without one.
  [[nodiscard]] base::rt::Runtime& runtime() const;
  [[nodiscard]] WindowHost& windows() const { return *inner_->parts.windows; }
  // The main-thread queue, or null when the application runs without one.
  [[nodiscard]] platform::MainThread* main_thread() const { return inner_->parts.main_thread.get(); }
  // The user's directories, or the reason they are unknown.
  [[nodiscard]] base::Result<base::Paths> paths() const;
  // A handle that does not keep the application's state alive: for what that state itself
  // holds, which would otherwise keep its own application from ever going.
  [[nodiscard]] WeakAppHandle weak() const;

 private:
  friend class App;
  friend class WeakAppHandle;
  // The application's exit, once nothing runs on its behalf: the managed objects are let
  // go, so those that hold a handle (callbacks, stores, servers) no longer keep the
  // application alive through it. Lookups afterwards find nothing.
  void release_state() const { inner_->state.clear(); }

  struct Inner {
    ManagedState state;
    AppParts parts;
  };
  explicit AppHandle(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  // The application while it still exists.
  [[nodiscard]] std::optional<AppHandle> lock() const {
    auto inner = inner_.lock();
    if (!inner) return std::nullopt;
    return AppHandle(std::move(inner));
  }

 private:
  friend class AppHandle;
  explicit WeakAppHandle(std::weak_ptr<AppHandle::Inner> inner) : inner_(std::move(inner)) {}
  std::weak_ptr<AppHandle::Inner> inner_;
};

inline WeakAppHandle AppHandle::weak() const { return WeakAppHandle(inner_); }

// The directory of the application's settings file and database:
// <config dir>/com.murmex.app on Linux. Not created here. Error: "resolve config dir: <cause>".
inline constexpr std::string_view kAppIdentifier = "com.murmex.app";
[[nodiscard]] base::Result<std::filesystem::path> application_config_dir(const AppHandle& app);

}  // namespace app_lib
