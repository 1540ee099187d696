// Test helper: saves ever-growing values under a few keys of one settings file until
// it is killed. Usage: app_lib_settings_writer <settings.json> [--ack FIRST_ROUND]
// Without --ack it prints "ready" after the first save. With --ack it starts at round
// FIRST_ROUND and prints "saved <round>" after each save has returned, so the killer
// knows which values were committed; the padding's length and letter follow the round,
// so a value made of two saves shows.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app_lib/settings_store.h"

int main(int argc, char** argv) {
  const bool ack = argc == 4 && std::string_view(argv[2]) == "--ack";
  if (argc != 2 && !ack) {
    std::fprintf(stderr, "usage: app_lib_settings_writer <settings.json> [--ack FIRST_ROUND]\n");
    return 2;
  }
  const app_lib::settings_store::SettingsFile file(argv[1]);
  const unsigned long first = ack ? std::strtoul(argv[3], nullptr, 10) : 0;
  for (unsigned long i = first;; ++i) {
    // Large values make every write take several system calls, so a kill lands mid-write.
    base::json::Value value = base::json::Value::object();
    value["round"] = i;
    value["padding"] = std::string(64 * 1024 + i % 4096, static_cast<char>('a' + i % 26));
    if (auto saved = file.save("key_" + std::to_string(i % 4), value); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().c_str());
      return 1;
    }
    if (ack) {
      std::printf("saved %lu\n", i);
      std::fflush(stdout);
    } else if (i == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
}
