// A scripted `codex` for the tests: "--version" prints a version line; "app-server"
// reads request lines, logs each to a file and answers every method with the lines the
// test gave ("{id}" becomes the request's id; "HANG" answers nothing; "EXIT" ends the
// server); "<method>#<n>" answers the n-th call of a method instead. Written as a small Python program into a temporary directory.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/codec.h"

namespace codex_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char dir[] = "/tmp/codex-test-XXXXXX";
    path_ = ::mkdtemp(dir);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_executable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0755);
}

using Answers = std::map<std::string, std::vector<std::string>>;

// The fake at `path`; its requests go to `path` + ".log".
inline void write_fake_codex(const fs::path& path, const Answers& answers,
                             const std::string& version = "codex-cli 0.99.1") {
  base::json::Value table = base::json::Value::object();
  for (const auto& [method, lines] : answers) table[method] = lines;
  std::string script = "#!/usr/bin/env python3\nimport json, sys\n";
  script += "ANSWERS = json.loads(" + base::json::Value(table.dump()).dump() + ")\n";
  script += "LOG = " + base::json::Value(path.string() + ".log").dump() + "\n";
  script += "VERSION = " + base::json::Value(version).dump() + "\n";
  script += R"PY(if sys.argv[1:] == ['--version']:
    print(VERSION)
    sys.exit(0)
calls = {}
for line in sys.stdin:
    with open(LOG, 'a') as log:
        log.write(line)
    request = json.loads(line)
    method = request.get('method')
    calls[method] = calls.get(method, 0) + 1
    for out in ANSWERS.get('%s#%d' % (method, calls[method]), ANSWERS.get(method, [])):
        if out == 'EXIT':
            sys.exit(0)
        if out == 'HANG':
            continue
        print(out.replace('{id}', str(request.get('id'))), flush=True)
)PY";
  write_executable(path, script);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace codex_test
