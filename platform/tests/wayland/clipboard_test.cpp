// The data-control clipboard against a real headless sway, with wl-copy and wl-paste as
// the other client: text and non-text contents both ways, the whole content put back,
// another client taking the selection over, the primary selection, whether our content
// was asked for, the read bounds (an owner that never writes, a content past the byte
// bound); and against a scripted compositor: the ext protocol preferred, neither offered,
// the protocol withdrawn mid-run.
#include "wayland/clipboard.h"

#include "platform/wayland/desktop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/process/run.h"
#include "scripted_compositor.h"
#include "sway_fixture.h"
#include "wayland/connection.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace platform::wayland {
namespace {

using namespace std::chrono_literals;
using detail::Connection;
using testing::Sway;

std::unique_ptr<Sway> sway_for_clipboard() {
  auto sway = Sway::start();
  if (!sway) {
    if (testing::skip_without_sway()) return nullptr;
    ADD_FAILURE() << sway.error();
    return nullptr;
  }
  return std::move(*sway);
}

// wl-copy or wl-paste in the compositor's session: its standard output.
std::string wl(const Sway& sway, const std::string& program, std::vector<std::string> args,
               std::optional<std::string> input = std::nullopt) {
  base::process::Command command{program, std::move(args)};
  command.env.set("WAYLAND_DISPLAY", sway.display()).set("XDG_RUNTIME_DIR", sway.runtime_dir());
  command.input = std::move(input);
  base::process::RunOptions options;
  options.timeout = 10s;
  auto out = base::process::run(command, options);
  if (!out) {
    ADD_FAILURE() << out.error();
    return {};
  }
  return out->stdout_data;
}

// Reads until the clipboard holds `wanted` (another client's new selection reaches the
// compositor a moment after wl-copy returns); the last read.
base::Result<ClipboardContent> read_until(Clipboard& clipboard, const ClipboardContent& wanted) {
  auto content = clipboard.read();
  for (int i = 0; i < 500 && content && *content != wanted; ++i) {
    std::this_thread::sleep_for(20ms);
    content = clipboard.read();
  }
  return content;
}

struct Session {
  std::unique_ptr<Sway> sway;
  std::shared_ptr<Connection> connection;
  std::shared_ptr<Clipboard> clipboard;
};

Session open_session(detail::ClipboardBounds bounds = {}) {
  Session s;
  s.sway = sway_for_clipboard();
  if (!s.sway) return s;
  auto connection = Connection::open(s.sway->display());
  if (!connection) {
    ADD_FAILURE() << connection.error();
    return s;
  }
  s.connection = *connection;
  auto clipboard = detail::open_clipboard(s.connection, bounds);
  if (!clipboard) {
    ADD_FAILURE() << clipboard.error();
    return s;
  }
  s.clipboard = *clipboard;
  return s;
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300000, '\x07') + std::string(1, '\0');

TEST(WaylandClipboard, ReadsWritesAndRestoresWholeContentsWithAnotherClient) {
  auto s = open_session();
  if (!s.sway) GTEST_SKIP() << "sway is not available";
  ASSERT_TRUE(s.clipboard);

  // Another client's text, then its image (a single type, large enough for many writes).
  (void)wl(*s.sway, "wl-copy", {"--", "héllo 你好 🎤"});
  auto text = read_until(*s.clipboard, ClipboardContent::of_text("héllo 你好 🎤"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, ClipboardContent::of_text("héllo 你好 🎤"));
  (void)wl(*s.sway, "wl-copy", {"--type", "image/png"}, kPng);
  const ClipboardContent image{{{"image/png", kPng}}};
  auto saved = read_until(*s.clipboard, image);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(*saved, image);

  // Our text for a paste, then the saved content back whole.
  ASSERT_TRUE(s.clipboard->write_text("dictated\nline"));
  EXPECT_EQ(wl(*s.sway, "wl-paste", {"--no-newline"}), "dictated\nline");
  const ClipboardContent both{{{std::string(kClipboardTextType), "caption"}, {"image/png", kPng}}};
  ASSERT_TRUE(s.clipboard->restore(both));
  const auto types = wl(*s.sway, "wl-paste", {"--list-types"});
  EXPECT_NE(types.find("image/png\n"), std::string::npos) << types;
  EXPECT_NE(types.find("text/plain;charset=utf-8\n"), std::string::npos) << types;
  EXPECT_EQ(wl(*s.sway, "wl-paste", {"--no-newline", "--type", "image/png"}), kPng);
  EXPECT_EQ(wl(*s.sway, "wl-paste", {"--no-newline", "--type", "UTF8_STRING"}), "caption");
  auto own = s.clipboard->read();
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, both);

  // Another client takes the selection over: reads answer its content, not our copy.
  (void)wl(*s.sway, "wl-copy", {"--", "theirs"});
  auto theirs = read_until(*s.clipboard, ClipboardContent::of_text("theirs"));
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_EQ(*theirs, ClipboardContent::of_text("theirs"));

  // An owner offering only a meta type holds no content.
  (void)wl(*s.sway, "wl-copy", {"--type", "SAVE_TARGETS", "--", "meta"});
  auto meta = read_until(*s.clipboard, ClipboardContent{});
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(*meta, ClipboardContent{});
  EXPECT_EQ(wl(*s.sway, "wl-paste", {"--list-types"}), "SAVE_TARGETS\n");

  // An empty content clears the selection.
  ASSERT_TRUE(s.clipboard->restore(ClipboardContent{}));
  auto empty = read_until(*s.clipboard, ClipboardContent{});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, ClipboardContent{});
  EXPECT_EQ(wl(*s.sway, "wl-paste", {"--list-types"}), "");
}

// Another client's text beside a picture past the byte bound: the text alone is read (the
// picture is never asked for), where the whole content fails; with the picture alone
// there is no text.
TEST(WaylandClipboard, ReadsOnlyTheTextBesideALargePicture) {
  auto s = open_session({1000ms, 64u << 10});
  if (!s.sway) GTEST_SKIP() << "sway is not available";
  ASSERT_TRUE(s.clipboard);
  auto other_connection = Connection::open(s.sway->display());
  ASSERT_TRUE(other_connection) << other_connection.error();
  auto other = detail::open_clipboard(*other_connection, {});
  ASSERT_TRUE(other) << other.error();
  const auto text_once = [&](const std::optional<std::string>& wanted) {
    auto text = s.clipboard->read_text();
    for (int i = 0; i < 500 && (!text || *text != wanted); ++i) {
      std::this_thread::sleep_for(20ms);
      text = s.clipboard->read_text();
    }
    return text;
  };

  ASSERT_TRUE((*other)->restore({{{std::string(kClipboardTextType), "caption"}, {"image/png", kPng}}}));
  auto text = text_once("caption");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, std::optional<std::string>("caption"));
  auto whole = s.clipboard->read();
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), "read clipboard: the content is larger than 65536 bytes");

  ASSERT_TRUE((*other)->restore({{{"image/png", kPng}}}));
  auto none = text_once(std::nullopt);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
}

// A paste of our content is seen: a client asking only for its types is none, each new
// ownership starts unasked, and the primary selection counts apart.
TEST(WaylandClipboard, TellsWhetherAClientAskedForOurContent) {
  auto s = open_session();
  if (!s.sway) GTEST_SKIP() << "sway is not available";
  ASSERT_TRUE(s.clipboard);
  auto primary = s.clipboard->primary_selection();
  ASSERT_TRUE(primary);
  ASSERT_TRUE(s.clipboard->write_text("dictated"));
  ASSERT_TRUE(primary->write_text("selected"));
  EXPECT_EQ(s.clipboard->content_requested(), false);
  EXPECT_NE(wl(*s.sway, "wl-paste", {"--list-types"}), "");
  EXPECT_EQ(s.clipboard->content_requested(), false) << "the types alone are no paste";
  EXPECT_EQ(wl(*s.sway, "wl-paste", {"--no-newline"}), "dictated");
  EXPECT_EQ(s.clipboard->content_requested(), true);
  EXPECT_EQ(primary->content_requested(), false);
  EXPECT_EQ(wl(*s.sway, "wl-paste", {"--no-newline", "--primary"}), "selected");
  EXPECT_EQ(primary->content_requested(), true);
  ASSERT_TRUE(s.clipboard->restore(ClipboardContent::of_text("before")));
  EXPECT_EQ(s.clipboard->content_requested(), false);
}

// A clipboard manager reads every new selection at once: only a read after the paste keys
// (posted through the desktop's keys, which announce them) is the paste.
TEST(WaylandClipboard, AReadBeforeThePasteKeysIsNoPaste) {
  auto sway = sway_for_clipboard();
  if (!sway) GTEST_SKIP() << "sway is not available";
  auto desktop = open_desktop({.display = sway->display()});
  ASSERT_TRUE(desktop) << desktop.error();
  ASSERT_TRUE(desktop->keys && desktop->clipboard);
  ASSERT_TRUE(desktop->clipboard->write_text("dictated"));
  EXPECT_EQ(wl(*sway, "wl-paste", {"--no-newline"}), "dictated") << "the manager's read is served";
  const std::vector<KeyEvent> paste{{.code = 59, .down = true}, {.code = 9, .down = true}, {.code = 9, .down = false},
                                    {.code = 59, .down = false}};
  ASSERT_EQ(desktop->keys->post_each(paste), std::nullopt);
  EXPECT_EQ(desktop->clipboard->content_requested(), false) << "the read before the keys is no paste";
  EXPECT_EQ(wl(*sway, "wl-paste", {"--no-newline"}), "dictated");
  EXPECT_EQ(desktop->clipboard->content_requested(), true);
}

TEST(WaylandClipboard, KeepsThePrimarySelectionApart) {
  auto s = open_session();
  if (!s.sway) GTEST_SKIP() << "sway is not available";
  ASSERT_TRUE(s.clipboard);
  auto primary = s.clipboard->primary_selection();
  ASSERT_TRUE(primary);
  EXPECT_FALSE(primary->primary_selection());
  ASSERT_TRUE(s.clipboard->write_text("clipboard"));
  ASSERT_TRUE(primary->write_text("primary"));
  EXPECT_EQ(wl(*s.sway, "wl-paste", {"--no-newline", "--primary"}), "primary");
  EXPECT_EQ(wl(*s.sway, "wl-paste", {"--no-newline"}), "clipboard");
  (void)wl(*s.sway, "wl-copy", {"--primary", "--", "selected"});
  auto selected = read_until(*primary, ClipboardContent::of_text("selected"));
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_EQ(*selected, ClipboardContent::of_text("selected"));
  auto clipboard = s.clipboard->read();
  ASSERT_TRUE(clipboard) << clipboard.error();
  EXPECT_EQ(*clipboard, ClipboardContent::of_text("clipboard"));
}

// An owner that offers a type and never writes it (the pipe stays open), on a
// connection of the test's own.
class SilentOwner {
 public:
  explicit SilentOwner(const std::string& display) {
    auto connection = Connection::open(display);
    if (!connection) {
      ADD_FAILURE() << connection.error();
      return;
    }
    connection_ = *connection;
    (void)connection_->run([&] {
      manager_ = static_cast<zwlr_data_control_manager_v1*>(connection_->bind(zwlr_data_control_manager_v1_interface, 1));
      device_ = zwlr_data_control_manager_v1_get_data_device(manager_, connection_->seat());
      zwlr_data_control_device_v1_add_listener(device_, &device_listener_, this);
      source_ = zwlr_data_control_manager_v1_create_data_source(manager_);
      zwlr_data_control_source_v1_add_listener(source_, &listener_, this);
      zwlr_data_control_source_v1_offer(source_, "text/plain;charset=utf-8");
      zwlr_data_control_device_v1_set_selection(device_, source_);
      (void)connection_->roundtrip();
    });
  }
  ~SilentOwner() {
    if (!connection_) return;
    (void)connection_->run([&] {
      for (auto* offer : offers_) zwlr_data_control_offer_v1_destroy(offer);
      zwlr_data_control_source_v1_destroy(source_);
      zwlr_data_control_device_v1_destroy(device_);
      zwlr_data_control_manager_v1_destroy(manager_);
    });
    for (int fd : held_) ::close(fd);
  }

 private:
  static void hold(void* self, zwlr_data_control_source_v1*, const char*, int fd) {
    static_cast<SilentOwner*>(self)->held_.push_back(fd);
  }
  zwlr_data_control_source_v1_listener listener_{&SilentOwner::hold, [](void*, zwlr_data_control_source_v1*) {}};
  // The device announces each selection's offer (its own among them): kept to be destroyed.
  static void keep(void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    static_cast<SilentOwner*>(self)->offers_.push_back(offer);
  }
  zwlr_data_control_device_v1_listener device_listener_{
      &SilentOwner::keep, [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {},
      [](void*, zwlr_data_control_device_v1*) {}, [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}};
  std::shared_ptr<Connection> connection_;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  zwlr_data_control_source_v1* source_ = nullptr;
  std::vector<zwlr_data_control_offer_v1*> offers_;
  std::vector<int> held_;
};

TEST(WaylandClipboard, GivesUpOnAnOwnerThatNeverWritesAndOnTooLargeAContent) {
  auto s = open_session({200ms, 4096});
  if (!s.sway) GTEST_SKIP() << "sway is not available";
  ASSERT_TRUE(s.clipboard);
  {
    SilentOwner owner(s.sway->display());
    auto read = s.clipboard->read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "read clipboard: the owner did not answer within 200 ms");
  }
  (void)wl(*s.sway, "wl-copy", {"--", std::string(10000, 'x')});
  std::this_thread::sleep_for(100ms);
  auto read = s.clipboard->read();
  for (int i = 0; i < 500 && read; ++i) {
    std::this_thread::sleep_for(20ms);
    read = s.clipboard->read();
  }
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "read clipboard: the content is larger than 4096 bytes");
}

TEST(WaylandClipboard, PrefersTheExtProtocolNamesBothWhenNeitherIsOfferedAndFailsOnceWithdrawn) {
  auto bare = testing::ScriptedCompositor::start({});
  ASSERT_TRUE(bare) << bare.error();
  auto plain = Connection::open((*bare)->socket_path());
  ASSERT_TRUE(plain) << plain.error();
  auto none = detail::open_clipboard(*plain, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "clipboard: the compositor offers neither ext_data_control_manager_v1 (ext-data-control-v1) nor "
            "zwlr_data_control_manager_v1 (wlr-data-control-unstable-v1)");

  // Both offered: the ext protocol is the one used.
  auto both = testing::ScriptedCompositor::start({.data_control = true, .ext_data_control = true});
  ASSERT_TRUE(both) << both.error();
  auto to_both = Connection::open((*both)->socket_path());
  ASSERT_TRUE(to_both) << to_both.error();
  auto ext = detail::open_clipboard(*to_both, {});
  ASSERT_TRUE(ext) << ext.error();
  EXPECT_TRUE((*both)->ext_data_control_bound());
  auto nothing = (*ext)->read();
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(*nothing, ClipboardContent{});

  auto scripted = testing::ScriptedCompositor::start({.data_control = true});
  ASSERT_TRUE(scripted) << scripted.error();
  auto connection = Connection::open((*scripted)->socket_path());
  ASSERT_TRUE(connection) << connection.error();
  auto clipboard = detail::open_clipboard(*connection, {});
  ASSERT_TRUE(clipboard) << clipboard.error();
  auto empty = (*clipboard)->read();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, ClipboardContent{});

  (*scripted)->withdraw_data_control();
  auto read = (*clipboard)->read();
  for (int i = 0; i < 500 && read; ++i) {
    std::this_thread::sleep_for(20ms);
    read = (*clipboard)->read();
  }
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "read clipboard: the compositor withdrew zwlr_data_control_manager_v1");
  auto write = (*clipboard)->write_text("after");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "set clipboard text: the compositor withdrew zwlr_data_control_manager_v1");
}

}  // namespace
}  // namespace platform::wayland
