// Registration of the language-model module: its managed state, the commands
// "get_llm_config", "set_llm_config" and "llm_chat", and the loading of the stored setting.
#pragma once

#include <memory>

#include "app_lib/run.h"

namespace platform {
class CredentialStore;
}  // namespace platform

namespace app_lib::ipc {
class CommandTable;
}  // namespace app_lib::ipc

namespace app_lib::llm {

// Adds the module to the application: manages the account state (when nobody else
// does), the API-key store `credentials` and the setting (the stored one, else the
// default), and registers the commands.
void register_llm_module(AppOptions& options, std::shared_ptr<platform::CredentialStore> credentials);

// The module's commands alone, on a table whose application already manages the state.
void register_llm_commands(ipc::CommandTable& table);

}  // namespace app_lib::llm
