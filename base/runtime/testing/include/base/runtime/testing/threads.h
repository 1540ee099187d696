#pragma once
// What the kernel says of this process's threads (/proc/self/task), for tests that check
// a thread sleeps while idle: its name, its voluntary context switches, its state.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace base::rt::testing {

// One file of a thread's /proc entry ("comm", "stat", "status"), empty once it is gone.
inline std::string thread_file(pid_t tid, const char* name) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The ids of the process's threads now.
inline std::set<pid_t> threads() {
  std::set<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    out.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return out;
}

// How often the thread went to sleep of its own accord so far; -1 once it is gone.
inline long voluntary_switches(pid_t tid) {
  std::istringstream status(thread_file(tid, "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// Whether the thread sleeps in the kernel at this moment.
inline bool sleeping(pid_t tid) {
  const auto stat = thread_file(tid, "stat");
  const auto state = stat.find(") ");
  return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] == 'S';
}

// Whether the thread came to sleep in the kernel within `bound`.
inline bool comes_to_sleep(pid_t tid, std::chrono::seconds bound = std::chrono::seconds(20)) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (sleeping(tid)) return true;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace base::rt::testing
