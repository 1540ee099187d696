// The logging facade over spdlog: threshold, sink registry, the console and rotating
// file sinks and their line layout.
#include "base/log.h"
#include "base/log/sink.h"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "base/close_on_exec.h"

namespace base::log {
namespace {

// A file is rotated before it would pass 5 MiB; four older files are kept beside it
// (murmex.1.log is the newest of them).
constexpr std::size_t kMaxFileBytes = 5 * 1024 * 1024;
constexpr std::size_t kRotatedFiles = 4;

// Local time with the UTC offset; spdlog's %z already prints it as +HH:MM.
// %* is the upper-case level name below and %n the record's target.
constexpr const char* kFilePattern = "[%Y-%m-%d][%H:%M:%S][%z][%*][%n] %v";
constexpr const char* kConsolePattern = "[%Y-%m-%d][%H:%M:%S][%z][%^%*%$][%n] %v";

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
    case Level::off: break;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return Level::error;
    case spdlog::level::warn: return Level::warn;
    case spdlog::level::info: return Level::info;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::trace: return Level::trace;
    default: break;
  }
  return Level::off;
}

class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(from_spdlog(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

void report_sink_failure(const char* what) noexcept {
  // Said once: a failing disk must not turn every log call into a second line on stderr.
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) std::fprintf(stderr, "murmex: log sink failed: %s\n", what);
}

// Feeds records to an spdlog sink; the target travels as the logger name.
class SpdlogSink final : public Sink {
 public:
  SpdlogSink(spdlog::sink_ptr sink, const char* pattern) : sink_(std::move(sink)) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelFlag>('*').set_pattern(pattern);
    sink_->set_formatter(std::move(formatter));
  }

  void write(const Record& record) override {
    const auto level = to_spdlog(record.level);
    spdlog::details::log_msg msg(record.time, spdlog::source_loc{}, record.target, level,
                                 record.message);
    try {
      sink_->log(msg);
      // Warnings and errors reach the file at once, so a crash right after keeps them.
      if (level >= spdlog::level::warn) sink_->flush();
    } catch (const std::exception& e) {
      report_sink_failure(e.what());
    } catch (...) {
      report_sink_failure("unknown error");
    }
  }

  void flush() override {
    try {
      sink_->flush();
    } catch (const std::exception& e) {
      report_sink_failure(e.what());
    } catch (...) {
      report_sink_failure("unknown error");
    }
  }

 private:
  spdlog::sink_ptr sink_;
};

std::shared_ptr<Sink> make_console_sink() {
  return std::make_shared<SpdlogSink>(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(),
                                      kConsolePattern);
}

// Writers share the lock; changing the sinks takes it alone, so a removed sink is
// never written to once `remove_sink` returns.
struct Registry {
  std::shared_mutex mutex;
  std::shared_ptr<Sink> console = make_console_sink();
  std::shared_ptr<Sink> file;
  std::vector<std::shared_ptr<Sink>> extra;
};

Registry& registry() {
  // Never destroyed: code running in static destructors may still log.
  static Registry* instance = new Registry();
  return *instance;
}

void dispatch(const Record& record) noexcept {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  if (r.console) r.console->write(record);
  if (r.file) r.file->write(record);
  for (const auto& sink : r.extra) sink->write(record);
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "OFF";
}

LevelChoice parse_level(std::optional<std::string_view> value) {
  if (!value || value->empty()) return {};
  for (Level level : {Level::off, Level::error, Level::warn, Level::info, Level::debug,
                      Level::trace}) {
    if (iequals(*value, level_name(level))) return {level, std::nullopt};
  }
  return {Level::info, fmt::format("murmex: invalid MURMEX_LOG_LEVEL \"{}\", using info", *value)};
}

Level level_from_env() {
  const char* value = std::getenv("MURMEX_LOG_LEVEL");
  LevelChoice choice =
      parse_level(value ? std::optional<std::string_view>(value) : std::nullopt);
  if (choice.warning) std::fprintf(stderr, "%s\n", choice.warning->c_str());
  return choice.level;
}

// The log file (and each one a rotation opens) is close-on-exec: a program we start
// must not hold it.
static spdlog::file_event_handlers close_on_exec_log() {
  spdlog::file_event_handlers handlers;
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    if (file != nullptr) base::set_close_on_exec(::fileno(file));
  };
  return handlers;
}

Status init(const Config& config) {
  std::shared_ptr<Sink> file;
  if (config.log_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*config.log_dir, ec);
    if (ec) return fail(fmt::format("create log directory {}", config.log_dir->string()), ec.message());
    const std::filesystem::path path = *config.log_dir / config.file_name;
    try {
      file = std::make_shared<SpdlogSink>(
          std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), kMaxFileBytes,
                                                                 kRotatedFiles, false, close_on_exec_log()),
          kFilePattern);
    } catch (const std::exception& e) {
      return fail(fmt::format("open log file {}", path.string()), e.what());
    }
  }
  std::shared_ptr<Sink> console;
  if (config.console) {
    try {
      console = make_console_sink();
    } catch (const std::exception& e) {
      return fail("open console log", e.what());
    }
  }
  {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    r.console.swap(console);
    r.file.swap(file);
  }
  set_level(config.level);
  // The replaced sinks are released here, outside the lock; their destructors flush.
  return {};
}

void set_level(Level level) noexcept { detail::threshold.store(level, std::memory_order_relaxed); }

Level level() noexcept { return detail::threshold.load(std::memory_order_relaxed); }

void flush() noexcept {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  if (r.console) r.console->flush();
  if (r.file) r.file->flush();
  for (const auto& sink : r.extra) sink->flush();
}

void add_sink(std::shared_ptr<Sink> sink) {
  if (!sink) return;
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  if (std::ranges::find(r.extra, sink) == r.extra.end()) r.extra.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  std::erase(r.extra, sink);
}

namespace detail {

void vwrite(Level level, std::string_view target, fmt::string_view format,
            fmt::format_args args) noexcept {
  try {
    fmt::memory_buffer message;
    try {
      fmt::vformat_to(std::back_inserter(message), format, args);
    } catch (const std::exception& e) {
      // A throwing formatter of an argument type still leaves a trace of the call.
      message.clear();
      fmt::format_to(std::back_inserter(message), "[log format error: {}] {}", e.what(),
                     std::string_view(format.data(), format.size()));
    }
    dispatch(Record{level, target, std::string_view(message.data(), message.size()),
                    std::chrono::system_clock::now()});
  } catch (...) {
    // Out of memory while building the line: the record is dropped, the caller goes on.
  }
}

}  // namespace detail
}  // namespace base::log
