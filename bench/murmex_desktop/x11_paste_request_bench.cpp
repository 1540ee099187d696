// How long real X11 targets take, from the paste keys to asking for the pasted text, on a
// private Xvfb under openbox: an xterm (Shift+Insert, PRIMARY), a Tk text field and a
// GTK 3 entry (Control+V, CLIPBOARD), idle and beside busy loops (the argument: how many;
// run it under `taskset -c 2,3` for a loaded two-core machine).
// Each iteration owns the selections with a new text through the X11 clipboard, posts
// the window's paste chord and polls until a content request was seen; the time per
// paste is the iteration time, the median, 95th percentile and worst as counters.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/x11/desktop.h"
#include "platform/x11/terminals.h"
#include "xvfb_fixture.h"

namespace {

namespace xt = platform::x11::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRequestBound = 5s;

struct Target {
  std::unique_ptr<xt::Peer> program;
  std::vector<platform::KeyEvent> chord;
  bool takes_primary = false;
  xcb_window_t window = 0;
};

struct Session {
  std::unique_ptr<xt::Xvfb> server;
  std::unique_ptr<xt::Peer> wm;
  std::unique_ptr<xt::Keyboard> keyboard;
  platform::x11::Desktop desktop;
  Target xterm, tk, gtk;
  std::filesystem::path dir;
  std::string error;

  static Session& get() {
    static Session s = [] {
      Session out;
      out.error = out.start();
      return out;
    }();
    return s;
  }

 private:
  xcb_window_t wait_for_window(std::string_view klass) const {
    const auto end = Clock::now() + 10s;
    xcb_window_t window = 0;
    while (!(window = keyboard->window_of_class(klass)) && Clock::now() < end) std::this_thread::sleep_for(50ms);
    return window;
  }
  std::string start() {
    auto started = xt::Xvfb::start("1024x768x24");
    if (!started) return started.error();
    server = std::move(*started);
    auto manager = xt::start_openbox(server->display());
    if (!manager) return manager.error();
    wm = std::move(*manager);
    auto keys = xt::Keyboard::open(server->display());
    if (!keys) return keys.error();
    keyboard = std::move(*keys);
    auto opened = platform::x11::open_desktop({.display = server->display()});
    if (!opened) return opened.error();
    desktop = std::move(*opened);
    char pattern[] = "/tmp/murmex-paste-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return "mkdtemp failed";
    dir = pattern;

    // An xterm whose program takes every byte and drops it.
    auto term = xt::Peer::start({"/usr/bin/env", "LC_ALL=C.UTF-8", "/usr/bin/xterm", "-display", server->display(),
                                 "-geometry", "80x5+0+0", "-e", "/bin/sh", "-c", "stty raw -echo; exec cat >/dev/null"});
    if (!term) return term.error();
    xterm.program = std::move(*term);
    xterm.window = wait_for_window("XTerm");
    if (!xterm.window) return "no xterm window";
    const auto term_chords = platform::x11::chords_for_window_class("XTerm", "xterm");
    xterm.chord = term_chords.paste;
    xterm.takes_primary = term_chords.paste_takes_primary;

    // A Tk text field; Control+V is Tk's own paste. It ends when its input does, so the
    // run does not wait out the peer's exit bound.
    const auto script = dir / "field.tcl";
    std::ofstream(script) << "text .t\npack .t\nfocus .t\n"
                             "fileevent stdin readable {if {[gets stdin line] < 0} exit}\n"
                             "puts ready\nflush stdout\n";
    auto wish = xt::Peer::start({"/usr/bin/env", "DISPLAY=" + server->display(), "/usr/bin/wish", script.string()});
    if (!wish) return wish.error();
    tk.program = std::move(*wish);
    if (!tk.program->expect("ready", 10s)) return "wish did not start";
    tk.window = wait_for_window("Field.tcl");
    if (!tk.window) return "no Tk window";
    tk.chord = platform::x11::chords_for_window_class("Field.tcl", "field.tcl").paste;

    // A GTK 3 entry through PyGObject; its window class comes from the program name, set
    // before GTK starts. It too ends when its input does.
    const auto entry = dir / "entry.py";
    std::ofstream(entry) << R"(import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib
GLib.set_prgname("gtkfield")
from gi.repository import Gtk
window = Gtk.Window(title="field")
field = Gtk.Entry()
window.add(field)
window.connect("destroy", Gtk.main_quit)
window.show_all()
field.grab_focus()
def ready():
    print("ready", flush=True)
    return False
def ends(source, condition):
    if sys.stdin.readline():
        return True
    Gtk.main_quit()
    return False
GLib.idle_add(ready)
GLib.io_add_watch(sys.stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, ends)
Gtk.main()
)";
    auto python = xt::Peer::start({"/usr/bin/env", "-u", "WAYLAND_DISPLAY", "DISPLAY=" + server->display(),
                                   "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "/usr/bin/python3", entry.string()});
    if (!python) return python.error();
    gtk.program = std::move(*python);
    if (!gtk.program->expect("ready", 10s)) return "the GTK entry did not start";
    gtk.window = wait_for_window("Gtkfield");
    if (!gtk.window) return "no GTK window";
    gtk.chord = platform::x11::chords_for_window_class("Gtkfield", "gtkfield").paste;
    return {};
  }
};

// Busy loops on other threads while they live.
class Load {
 public:
  explicit Load(int loops) {
    for (int i = 0; i < loops; ++i) {
      threads_.emplace_back([this] {
        volatile std::uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
  }
  ~Load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void paste_request(benchmark::State& state, Target Session::*which) {
  auto& s = Session::get();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto& target = s.*which;
  if (!s.keyboard->activate(target.window)) {
    state.SkipWithError("openbox did not activate the target");
    return;
  }
  auto clipboard = s.desktop.clipboard;
  auto primary = target.takes_primary ? clipboard->primary_selection() : nullptr;
  const Load load(static_cast<int>(state.range(0)));
  std::vector<double> times;
  int n = 0;
  for (auto _ : state) {
    const std::string text = "paste " + std::to_string(++n) + " ";
    if (!clipboard->write_text(text) || (primary && !primary->write_text(text))) {
      state.SkipWithError("the selections could not be owned");
      return;
    }
    const auto start = Clock::now();
    if (s.desktop.keys->post_each(target.chord)) {
      state.SkipWithError("the paste keys could not be posted");
      return;
    }
    const auto requested = [&] {
      return clipboard->content_requested().value_or(false) || (primary && primary->content_requested().value_or(false));
    };
    while (!requested()) {
      if (Clock::now() - start > kRequestBound) {
        state.SkipWithError("the target never asked for the text");
        return;
      }
      std::this_thread::sleep_for(200us);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    times.push_back(seconds * 1e3);
    state.SetIterationTime(seconds);
    std::this_thread::sleep_for(20ms);  // the paste lands before the next one
  }
  std::sort(times.begin(), times.end());
  if (times.empty()) return;
  const auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))]; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p95_ms"] = at(0.95);
  state.counters["max_ms"] = times.back();
}

const int kIterations = std::getenv("MURMEX_BENCH_SMOKE") ? 3 : 200;

void BM_XtermShiftInsertRequest(benchmark::State& state) { paste_request(state, &Session::xterm); }
BENCHMARK(BM_XtermShiftInsertRequest)->Arg(0)->Arg(4)->Arg(16)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TkControlVRequest(benchmark::State& state) { paste_request(state, &Session::tk); }
BENCHMARK(BM_TkControlVRequest)->Arg(0)->Arg(4)->Arg(16)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GtkEntryControlVRequest(benchmark::State& state) { paste_request(state, &Session::gtk); }
BENCHMARK(BM_GtkEntryControlVRequest)->Arg(0)->Arg(4)->Arg(16)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
