// Test helper: saves ever-growing values under a few keys of one settings file until
// it is killed. Usage: app_lib_settings_writer <settings.json>
#include <cstdio>
#include <string>

#include "app_lib/settings_store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: app_lib_settings_writer <settings.json>\n");
    return 2;
  }
  const app_lib::settings_store::SettingsFile file(argv[1]);
  for (unsigned long i = 0;; ++i) {
    // Large values make every write take several system calls, so a kill lands mid-write.
    base::json::Value value = base::json::Value::object();
    value["round"] = i;
    value["padding"] = std::string(64 * 1024 + i % 4096, 'x');
    if (auto saved = file.save("key_" + std::to_string(i % 4), value); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().c_str());
      return 1;
    }
    if (i == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
}
