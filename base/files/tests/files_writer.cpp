// Test helper: replaces one file with ever-growing JSON objects until it is killed.
// Usage: base_files_writer <file>
#include <cstdio>
#include <string>

#include "base/files/safe_write.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: base_files_writer <file>\n");
    return 2;
  }
  for (unsigned long i = 0;; ++i) {
    // Large contents make every write take several system calls, so a kill lands mid-write.
    const std::string text = "{\"round\": " + std::to_string(i) + ", \"padding\": \"" +
                             std::string(64 * 1024 + i % 4096, 'x') + "\"}";
    const base::files::FileLock lock(argv[1]);
    if (auto written = base::files::replace_file(argv[1], text); !written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
    if (i == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
}
