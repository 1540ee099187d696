// The real main loop run on a thread of its own, standing for a program's main thread in
// tests and benchmarks. Quits and joins on destruction.
#pragma once

#include <future>
#include <memory>
#include <thread>

#include "platform/main_thread.h"

namespace platform::fake {

class MainLoopThread {
 public:
  MainLoopThread() {
    std::promise<std::shared_ptr<platform::MainLoop>> made;
    auto future = made.get_future();
    thread_ = std::thread([&made] {
      auto loop = std::make_shared<platform::MainLoop>();
      made.set_value(loop);
      (void)loop->run_main_loop();
    });
    loop_ = future.get();
  }
  MainLoopThread(const MainLoopThread&) = delete;
  MainLoopThread& operator=(const MainLoopThread&) = delete;
  ~MainLoopThread() {
    loop_->quit();
    thread_.join();
  }
  [[nodiscard]] std::shared_ptr<platform::MainLoop> loop() const { return loop_; }
  [[nodiscard]] std::thread::id id() const { return thread_.get_id(); }

 private:
  std::thread thread_;
  std::shared_ptr<platform::MainLoop> loop_;
};

}  // namespace platform::fake
