// The keyflow operations the local API and the keyboard profiles call: list, create,
// update, delete and validate, plus the step-queue operation of the executor. Each
// mutation is one read-modify-write of the settings key under the store's lock, so
// concurrent callers never lose each other's keyflows. Calls block on file I/O.
#pragma once

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/keyflows/types.h"
#include "base/error.h"

namespace app_lib::keyflows {

inline constexpr std::string_view kSystemKeyflowsReadOnly = "System Smart Keys are read-only";

// The library followed by the user's keyflows; never fails.
[[nodiscard]] std::vector<Keyflow> list_keyflows(const AppHandle& app);
// A new user keyflow ("keyflow-<uuid>", trimmed name and description, now as both
// times) appended and saved; "name is required", a check's message or the store's.
[[nodiscard]] base::Result<Keyflow> create_keyflow(const AppHandle& app, std::string_view name,
                                                   std::string_view description, std::optional<std::string> logo_id,
                                                   std::vector<KeyflowStep> steps);
// Replaces name, description, logo and steps of the user keyflow with the trimmed id, in
// place; "System Smart Keys are read-only", "Keyflow not found", a check's message.
[[nodiscard]] base::Result<Keyflow> update_keyflow(const AppHandle& app, std::string_view id, std::string_view name,
                                                   std::string_view description, std::optional<std::string> logo_id,
                                                   std::vector<KeyflowStep> steps);
// Drops every user keyflow with the trimmed id (an unknown id succeeds).
[[nodiscard]] base::Status delete_keyflow(const AppHandle& app, std::string_view id);
// Checks a keyflow "keyflow-validation" with the name and steps; stores nothing.
[[nodiscard]] base::Status validate_keyflow(std::string_view name, std::vector<KeyflowStep> steps);
// Puts `steps` in front of the queue, in their order.
void push_steps_front(std::deque<KeyflowStep>& queue, std::span<const KeyflowStep> steps);

}  // namespace app_lib::keyflows
