// The headless sway, its session's programs and the foot text sink.
#include "sway_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace platform::wayland::testing {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    auto end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::nullopt;
}

void pause_ms(int ms) {
  pollfd none{};
  ::poll(&none, 0, ms);  // pacing a bounded wait
}

// Waits for a child's exit for up to `bound` after SIGTERM, then kills it.
void stop_child(int pid, std::chrono::milliseconds bound) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    pause_ms(5);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string last_line(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const auto at = trimmed.rfind('\n');
  return at == std::string::npos ? trimmed : trimmed.substr(at + 1);
}

// Forks and runs `argv` with `env` as uid/gid (0: unchanged); output to `log` or
// /dev/null. Everything the child touches is prepared before the fork.
base::Result<int> launch(const std::vector<std::string>& argv, const std::vector<std::string>& env, unsigned uid,
                         unsigned gid, const std::string& cwd, const std::string& log) {
  if (argv.empty()) return base::fail("start program: nothing to run");
  const auto program = find_program(argv[0]);
  if (!program) return base::fail("start " + argv[0], "not installed");
  std::vector<std::string> args = argv;
  args[0] = *program;
  std::vector<std::string> vars = env;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<char*> cenv;
  for (auto& v : vars) cenv.push_back(v.data());
  cenv.push_back(nullptr);
  const std::string out = log.empty() ? "/dev/null" : log;
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out_fd < 0) return base::fail("start " + argv[0], "cannot open " + out);
  if (uid != 0) (void)!::fchown(out_fd, uid, gid);
  const int pid = ::fork();
  if (pid < 0) {
    ::close(out_fd);
    return base::fail("start " + argv[0], "fork failed");
  }
  if (pid == 0) {
    ::setsid();
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    if (gid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0)) ::_exit(126);
    if (uid != 0 && ::setresuid(uid, uid, uid) != 0) ::_exit(126);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(cargs[0], cargs.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out_fd);
  return pid;
}

// The unprivileged user sway runs as: nobody, where the system has it.
bool unprivileged_user(unsigned& uid, unsigned& gid) {
  const passwd* user = ::getpwnam("nobody");
  if (!user) return false;
  uid = user->pw_uid;
  gid = user->pw_gid;
  return uid != 0;
}

}  // namespace

bool skip_without_sway() {
  const char* ci = std::getenv("CI");
  return !(ci && std::string_view(ci) == "true");
}

base::Result<std::unique_ptr<Sway>> Sway::start(const Options& options) {
  const auto program = find_program("sway");
  if (!program) return base::fail("start sway: not installed");
  std::unique_ptr<Sway> self(new Sway());
  if (::geteuid() == 0) {
    if (!unprivileged_user(self->uid_, self->gid_)) return base::fail("start sway: no unprivileged user to run it as");
  }
  // Short: the socket's path must fit a Unix socket address.
  char dir[] = "/tmp/mx-sway-XXXXXX";
  if (!::mkdtemp(dir)) return base::fail("start sway: cannot make its runtime directory");
  self->dir_ = dir;
  if (self->uid_ != 0 && ::chown(dir, self->uid_, self->gid_) != 0) {
    return base::fail("start sway: cannot hand its runtime directory to its user");
  }
  ::chmod(dir, 0700);

  const std::string config = self->dir_ + "/config";
  {
    std::ofstream out(config);
    out << "xwayland " << (options.xwayland ? "force" : "disable") << "\n";
    out << "output * resolution 1280x720 position 0,0\n";
    out << "focus_on_window_activation focus\n";
    for (const auto& line : options.config) out << line << "\n";
  }
  const std::vector<std::string> env{
      "HOME=" + self->dir_,
      "XDG_RUNTIME_DIR=" + self->dir_,
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "LANG=C.UTF-8",
      "WLR_BACKENDS=headless",
      "WLR_LIBINPUT_NO_DEVICES=1",
      "WLR_RENDERER=pixman",
      "WLR_HEADLESS_OUTPUTS=1",
  };
  auto pid = launch({*program, "-c", config}, env, self->uid_, self->gid_, self->dir_, self->dir_ + "/sway.log");
  if (!pid) return base::fail(pid.error());
  self->pid_ = *pid;

  // Up when both its Wayland socket and its IPC socket are there.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(self->pid_, &status, WNOHANG) == self->pid_) {
      self->pid_ = -1;
      return base::fail("start sway", "it exited: " + last_line(read_file(self->dir_ + "/sway.log")));
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(self->dir_, ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_socket(ec) && name.starts_with("wayland-")) self->display_ = entry.path().string();
      if (entry.is_socket(ec) && name.starts_with("sway-ipc.")) self->ipc_ = entry.path().string();
    }
    if (!self->display_.empty() && !self->ipc_.empty() && self->swaymsg({"-t", "get_version"})) return self;
    pause_ms(20);
  }
  return base::fail("start sway", "it did not come up within 10 s: " + last_line(read_file(self->dir_ + "/sway.log")));
}

Sway::~Sway() {
  for (int pid : children_) stop_child(pid, 2s);
  stop_child(pid_, 5s);
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

base::Result<std::string> Sway::swaymsg(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"swaymsg", "-s", ipc_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::vector<std::string> Sway::session_env(const std::vector<std::string>& env) const {
  std::vector<std::string> vars{
      "HOME=" + dir_,
      "XDG_RUNTIME_DIR=" + dir_,
      "WAYLAND_DISPLAY=" + display_,
      "SWAYSOCK=" + ipc_,
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "LANG=C.UTF-8",
  };
  for (const auto& v : env) {
    const auto key = v.substr(0, v.find('=') + 1);
    std::erase_if(vars, [&](const std::string& old) { return old.starts_with(key); });
    vars.push_back(v);
  }
  return vars;
}

base::Result<std::string> Sway::run(const std::vector<std::string>& argv, const std::vector<std::string>& env) const {
  char out_path[] = "/tmp/mx-sway-run-XXXXXX";
  const int fd = ::mkstemp(out_path);
  if (fd < 0) return base::fail("run " + argv.front(), "cannot make a temporary file");
  ::close(fd);
  auto pid = launch(argv, session_env(env), uid_, gid_, dir_, out_path);
  if (!pid) {
    ::unlink(out_path);
    return base::fail(pid.error());
  }
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  bool exited = false;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      exited = true;
      break;
    }
    pause_ms(5);
  }
  if (!exited) stop_child(*pid, 0ms);
  std::string output = read_file(out_path);
  ::unlink(out_path);
  if (!exited) return base::fail("run " + argv.front(), "no end within 10 s");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::fail("run " + argv.front(), last_line(output));
  return output;
}

base::Result<int> Sway::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::string& log) {
  auto pid = launch(argv, session_env(env), uid_, gid_, dir_, log);
  if (pid) children_.push_back(*pid);
  return pid;
}

void Sway::stop(int pid) {
  if (std::find(children_.begin(), children_.end(), pid) == children_.end()) return;
  std::erase(children_, pid);
  stop_child(pid, 2s);
}

base::Result<std::string> Sway::x_display() const {
  const std::string file = dir_ + "/x-display";
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    // Programs sway starts get DISPLAY once XWayland is up.
    auto asked = swaymsg({"exec", "printf %s \"$DISPLAY\" > " + file});
    if (!asked) return base::fail(asked.error());
    const auto wait = std::chrono::steady_clock::now() + 500ms;
    while (read_file(file).empty() && std::chrono::steady_clock::now() < wait) pause_ms(10);
    if (const auto display = read_file(file); !display.empty()) {
      // XWayland lets in its own user's clients only; the test may run as another.
      const passwd* self = ::getpwuid(::geteuid());
      const std::string user = "+si:localuser:" + std::string(self ? self->pw_name : "root");
      if (auto allowed = run({"xhost", user}, {"DISPLAY=" + display}); !allowed) return base::fail(allowed.error());
      return display;
    }
    pause_ms(100);
  }
  return base::fail("sway's XWayland", "no X display within 10 s");
}

std::string Sway::focused_app_id() const {
  const auto tree = swaymsg({"-r", "-t", "get_tree"});
  if (!tree) return "";
  const auto json = nlohmann::json::parse(*tree, nullptr, false);
  if (json.is_discarded()) return "";
  std::vector<const nlohmann::json*> queue{&json};
  while (!queue.empty()) {
    const nlohmann::json* node = queue.back();
    queue.pop_back();
    if (node->value("focused", false) && node->contains("app_id") && (*node)["app_id"].is_string()) {
      return (*node)["app_id"].get<std::string>();
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
      if (node->contains(key) && (*node)[key].is_array()) {
        for (const auto& child : (*node)[key]) queue.push_back(&child);
      }
    }
  }
  return "";
}

bool Sway::wait_focused(std::string_view app_id, std::chrono::milliseconds bound) const {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (focused_app_id() == app_id) return true;
    pause_ms(20);
  }
  return false;
}

base::Result<std::string> Sway::make_dir(std::string_view name) const {
  const std::string path = dir_ + "/" + std::string(name);
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return base::fail("make " + path, ec.message());
  if (uid_ != 0 && ::chown(path.c_str(), uid_, gid_) != 0) return base::fail("make " + path, "chown failed");
  return path;
}

base::Result<std::unique_ptr<TypedText>> TypedText::start(Sway& sway, const std::string& app_id) {
  auto dir = sway.make_dir("typed-" + app_id);
  if (!dir) return base::fail(dir.error());
  std::unique_ptr<TypedText> self(new TypedText());
  self->sway_ = &sway;
  self->app_id_ = app_id;
  self->file_ = *dir + "/received";
  const std::string ready = *dir + "/ready";
  // No echo and no line editing, so every byte typed reaches the file as it comes.
  const std::string command = "stty -echo -icanon; : > '" + self->file_ + "'; touch '" + ready + "'; exec cat >> '" +
                              self->file_ + "'";
  auto pid = sway.spawn({"foot", "--app-id=" + app_id, "--", "/bin/sh", "-c", command}, {}, *dir + "/foot.log");
  if (!pid) return base::fail(pid.error());
  self->pid_ = *pid;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end && ::access(ready.c_str(), F_OK) != 0) pause_ms(20);
  if (::access(ready.c_str(), F_OK) != 0) {
    return base::fail("start foot", "its command did not start within 10 s: " + last_line(read_file(*dir + "/foot.log")));
  }
  if (!sway.wait_focused(app_id)) return base::fail("start foot", "its window did not get the focus within 10 s");
  return self;
}

TypedText::~TypedText() {
  if (sway_ && pid_ > 0) sway_->stop(pid_);
}

std::string TypedText::text() const { return read_file(file_); }

void TypedText::clear() const { (void)::truncate(file_.c_str(), 0); }

bool TypedText::await_keyboard(const std::function<void()>& probe) const {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    probe();
    const auto seen = std::chrono::steady_clock::now() + 200ms;
    while (text().empty() && std::chrono::steady_clock::now() < seen) pause_ms(10);
    if (!text().empty()) {
      clear();
      return true;
    }
  }
  return false;
}

std::string TypedText::wait_for(std::string_view suffix, std::chrono::milliseconds bound) const {
  const auto end = std::chrono::steady_clock::now() + bound;
  std::string now = text();
  while (!now.ends_with(suffix) && std::chrono::steady_clock::now() < end) {
    pause_ms(20);
    now = text();
  }
  return now;
}

base::Result<std::unique_ptr<StubCompositor>> StubCompositor::start(const std::vector<std::string>& globals) {
  std::unique_ptr<StubCompositor> self(new StubCompositor());
  char dir[] = "/tmp/mx-wlstub-XXXXXX";
  if (!::mkdtemp(dir)) return base::fail("start the stub compositor: cannot make its runtime directory");
  self->dir_ = dir;
  self->display_ = self->dir_ + "/wayland-stub";
  std::vector<std::string> args{MURMEX_WAYLAND_STUB, self->dir_, "wayland-stub"};
  args.insert(args.end(), globals.begin(), globals.end());
  auto peer = x11::testing::Peer::start(args);
  if (!peer) return base::fail(peer.error());
  self->peer_ = std::move(*peer);
  if (!self->peer_->expect("ready")) return base::fail("start the stub compositor: it did not come up");
  return self;
}

StubCompositor::~StubCompositor() {
  peer_.reset();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace platform::wayland::testing
