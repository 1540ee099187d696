// The CLIPBOARD and PRIMARY selections: reading every target the owner offers (incremental
// transfers included, bounded in time and bytes), and owning one with a content of our own
// until another client takes it, serving requests for it (incrementally when large).
#include <algorithm>
#include <array>
#include <utility>
#include <vector>
#include <cstring>

#include "x11/services.h"

namespace platform::x11::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The text targets, best first; a read keeps one of them as the plain-text item and an
// owned text is offered under all of them.
constexpr std::array<std::string_view, 5> kTextTargets{"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT",
                                                       "text/plain"};
// Targets that are requests about the selection rather than content.
constexpr std::array<std::string_view, 8> kMetaTargets{"TARGETS",          "MULTIPLE",        "TIMESTAMP",
                                                       "SAVE_TARGETS",     "DELETE",          "INSERT_SELECTION",
                                                       "INSERT_PROPERTY",  "COMPOUND_TEXT"};
// Larger values go out incrementally, in pieces of this size.
constexpr std::size_t kIncrementalPiece = 256 * 1024;
// The property conversions land in. An owner whose transfer we gave up on (too large, too
// slow) may still write into the one it was given, so later reads go to another name.
constexpr std::array<std::string_view, 4> kProperties{"MURMEX_SELECTION", "MURMEX_SELECTION_1", "MURMEX_SELECTION_2",
                                                      "MURMEX_SELECTION_3"};
std::string_view current_property(const Core& core) { return kProperties[core.selection_property % kProperties.size()]; }

// Conversions given up on are drained as their owner goes on writing: each new value of
// the property is deleted unread, which is what an owner of an incremental transfer waits
// for before its next piece, so it reaches its end and serves the next paste (many owners
// serve one incremental transfer at a time, and wait for ever on one left half done). An
// incremental transfer ends with its empty piece; a conversion given up on before its
// answer ends with the answer, unless that announces an incremental transfer.
auto find_abandoned(Core& core, xcb_atom_t property) {
  return std::find_if(core.abandoned.begin(), core.abandoned.end(),
                      [&](const Core::AbandonedConversion& a) { return a.property == property; });
}
void drain(Core& core, xcb_atom_t property, bool in_transfer) {
  if (auto it = find_abandoned(core, property); it != core.abandoned.end()) core.abandoned.erase(it);
  core.abandoned.push_back({property, in_transfer});
}
// After a conversion given up on, later reads move on to a property nobody still writes
// into (when every one is still drained, the next one, taken back from its drain).
void leave_property(Core& core) {
  auto& conn = *core.conn;
  const std::size_t from = core.selection_property;
  std::size_t next = from + 1;
  for (std::size_t step = 1; step < kProperties.size(); ++step) {
    if (find_abandoned(core, conn.atom(kProperties[(from + step) % kProperties.size()])) == core.abandoned.end()) {
      next = from + step;
      break;
    }
  }
  core.selection_property = next;
  if (auto it = find_abandoned(core, conn.atom(current_property(core))); it != core.abandoned.end()) {
    core.abandoned.erase(it);
  }
}
// Whether the event was a new value of a drained property (then deleted).
bool drained(Core& core, const xcb_property_notify_event_t& event) {
  auto& conn = *core.conn;
  if (event.state != XCB_PROPERTY_NEW_VALUE || event.window != conn.own_window()) return false;
  auto it = find_abandoned(core, event.atom);
  if (it == core.abandoned.end()) return false;
  // Its type and size only: a read deletes a value only when it took all of it.
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      conn.xcb(), xcb_get_property(conn.xcb(), 0, event.window, event.atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
  xcb_delete_property(conn.xcb(), event.window, event.atom);
  xcb_flush(conn.xcb());
  if (!reply) {
    core.abandoned.erase(it);
  } else if (!it->in_transfer) {
    if (reply->type == conn.atom("INCR")) {
      it->in_transfer = true;
    } else {
      core.abandoned.erase(it);
    }
  } else if (reply->bytes_after == 0) {
    core.abandoned.erase(it);  // the empty piece
  }
  return true;
}

bool is_text_target(std::string_view name) {
  return std::find(kTextTargets.begin(), kTextTargets.end(), name) != kTextTargets.end() ||
         name == "text/plain;charset=UTF-8";
}
bool is_meta_target(std::string_view name) {
  return std::find(kMetaTargets.begin(), kMetaTargets.end(), name) != kMetaTargets.end();
}

// Our content of a selection while we own it; none for a selection we never own.
std::optional<ClipboardContent>* owned_of(Core& core, xcb_atom_t selection) {
  if (selection == core.conn->atom("CLIPBOARD")) return &core.owned;
  if (selection == XCB_ATOM_PRIMARY) return &core.owned_primary;
  return nullptr;
}
// Whether a client asked for the content of our last ownership of the selection.
bool* requested_of(Core& core, xcb_atom_t selection) {
  if (selection == core.conn->atom("CLIPBOARD")) return &core.owned_requested;
  if (selection == XCB_ATOM_PRIMARY) return &core.owned_primary_requested;
  return nullptr;
}

std::vector<xcb_window_t>* targets_of(Core& core, xcb_atom_t selection) {
  if (selection == core.conn->atom("CLIPBOARD")) return &core.owned_targets;
  if (selection == XCB_ATOM_PRIMARY) return &core.owned_primary_targets;
  return nullptr;
}

// The windows typed keys go to now: the input focus and the window manager's active
// window (a focus on a frame or a focus proxy still names the application through the
// other). Empty when neither names a window.
std::vector<xcb_window_t> keyboard_targets(Connection& conn) {
  std::vector<xcb_window_t> out;
  Reply<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(conn.xcb(), xcb_get_input_focus(conn.xcb()), nullptr));
  if (focus && focus->focus != XCB_NONE && focus->focus != XCB_INPUT_FOCUS_POINTER_ROOT &&
      focus->focus != conn.root()) {
    out.push_back(focus->focus);
  }
  if (auto active = active_window(conn); active && *active != conn.root()) out.push_back(*active);
  return out;
}

// Whether two windows were made by one client: the server hands each client its own
// range of resource ids, the bits outside the id mask.
bool same_client(Connection& conn, xcb_window_t a, xcb_window_t b) {
  const std::uint32_t mask = xcb_get_setup(conn.xcb())->resource_id_mask;
  return (a & ~mask) == (b & ~mask);
}

// "read clipboard", "read PRIMARY selection": the start of a read's messages.
std::string read_label(std::string_view selection) {
  return selection == "CLIPBOARD" ? std::string("read clipboard") : "read " + std::string(selection) + " selection";
}

// One conversion of a selection (CLIPBOARD unless named) into our property, read whole.
class Reader {
 public:
  Reader(Core& core, Clock::time_point deadline, std::string_view selection = "CLIPBOARD",
         std::string_view label = "read clipboard")
      : core_(core), conn_(*core.conn), deadline_(deadline), selection_(selection), label_(label) {}

  // None: the owner refused the target. Errors: no answer in time, too many bytes.
  base::Result<std::optional<std::string>> convert(xcb_atom_t target) {
    const xcb_atom_t selection = conn_.atom(selection_);
    const xcb_atom_t property = conn_.atom(current_property(core_));
    xcb_delete_property(conn_.xcb(), conn_.own_window(), property);
    xcb_convert_selection(conn_.xcb(), conn_.own_window(), selection, target, property, XCB_CURRENT_TIME);
    xcb_flush(conn_.xcb());
    auto notify = conn_.wait_event(
        [&](const xcb_generic_event_t& e) {
          if ((e.response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
          const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
          // A late answer to a conversion given up on names the property that one used.
          return n.requestor == conn_.own_window() && n.selection == selection && n.target == target &&
                 (n.property == property || n.property == XCB_ATOM_NONE);
        },
        deadline_);
    if (!notify) {
      abandon_unanswered(property);
      return gave_up(timed_out());
    }
    const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(*notify);
    if (n.property == XCB_ATOM_NONE) return std::optional<std::string>();
    auto first = take(property);
    if (!first) return gave_up(std::unexpected(first.error()));
    if (first->first != conn_.atom("INCR")) return std::optional<std::string>(std::move(first->second));
    // The owner announces the size (at least) of an incremental value: one past the bound
    // is refused before its first piece.
    if (first->second.size() >= 4) {
      std::uint32_t announced = 0;
      std::memcpy(&announced, first->second.data(), 4);
      if (used_ + announced > core_.options.clipboard_byte_bound) {
        drain(core_, property, true);
        return gave_up(too_large());
      }
    }
    // Incremental: each new value of the property is the next piece; an empty one ends it.
    std::string data;
    for (;;) {
      auto changed = conn_.wait_event(
          [&](const xcb_generic_event_t& e) {
            if ((e.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
            return p.window == conn_.own_window() && p.atom == property && p.state == XCB_PROPERTY_NEW_VALUE;
          },
          deadline_);
      if (!changed) {
        drain(core_, property, true);
        return gave_up(timed_out());
      }
      auto piece = take(property);
      if (!piece) {
        drain(core_, property, true);
        return gave_up(std::unexpected(piece.error()));
      }
      if (piece->second.empty()) return std::optional<std::string>(std::move(data));
      if (!count(piece->second.size())) {
        drain(core_, property, true);
        return gave_up(too_large());
      }
      // The next piece may be waiting already, which the wait takes without a look at the
      // clock: the bound holds between pieces too.
      if (Clock::now() >= deadline_) {
        drain(core_, property, true);
        return gave_up(timed_out());
      }
      data += piece->second;
    }
  }

 private:
  // Reads and deletes the property: its type and bytes.
  base::Result<std::pair<xcb_atom_t, std::string>> take(xcb_atom_t property) {
    const std::uint32_t words = static_cast<std::uint32_t>(std::min<std::size_t>(
        (core_.options.clipboard_byte_bound - used_) / 4 + 1, 0x3fffffff));
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        conn_.xcb(), xcb_get_property(conn_.xcb(), 1, conn_.own_window(), property, XCB_GET_PROPERTY_TYPE_ANY, 0, words),
        nullptr));
    if (!reply) return base::fail(label_ + ": the X connection failed");
    if (reply->bytes_after > 0) {
      xcb_delete_property(conn_.xcb(), conn_.own_window(), property);  // left unread, it is not kept
      return too_large();
    }
    const auto length = static_cast<std::size_t>(std::max(xcb_get_property_value_length(reply.get()), 0));
    std::string data(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
    if (reply->type != conn_.atom("INCR") && !count(length)) return too_large();
    return std::pair{reply->type, std::move(data)};
  }
  // A conversion given up on before its answer came: an answer already written (its
  // notice may be late) is taken away, and drained on when it announces an incremental
  // transfer; else the answer still to come will be.
  void abandon_unanswered(xcb_atom_t property) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        conn_.xcb(), xcb_get_property(conn_.xcb(), 0, conn_.own_window(), property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
        nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE) return drain(core_, property, false);
    xcb_delete_property(conn_.xcb(), conn_.own_window(), property);
    xcb_flush(conn_.xcb());
    if (reply->type == conn_.atom("INCR")) drain(core_, property, true);
  }
  // A conversion given up on: its owner may still answer into the property.
  std::unexpected<std::string> gave_up(std::unexpected<std::string> why) {
    leave_property(core_);
    return why;
  }
  bool count(std::size_t bytes) {
    used_ += bytes;
    return used_ <= core_.options.clipboard_byte_bound;
  }
  std::unexpected<std::string> timed_out() const {
    return base::fail(label_ + ": the owner did not answer within " +
                      std::to_string(core_.options.clipboard_read_bound.count()) + " ms");
  }
  std::unexpected<std::string> too_large() const {
    return base::fail(label_ + ": the content is larger than " +
                      std::to_string(core_.options.clipboard_byte_bound) + " bytes");
  }

  Core& core_;
  Connection& conn_;
  Clock::time_point deadline_;
  std::string selection_;
  std::string label_;
  std::size_t used_ = 0;
};

base::Result<ClipboardContent> read_selection(Core& core, std::string_view selection_name) {
  auto& conn = *core.conn;
  const xcb_atom_t selection = conn.atom(selection_name);
  const std::string label = read_label(selection_name);
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(conn.xcb(), xcb_get_selection_owner(conn.xcb(), selection), nullptr));
  if (!owner) return base::fail(label + ": the X connection failed");
  // A clear sent before the answer is handled first, so a content another client took
  // over is not answered from our copy.
  (void)conn.wait_event([](const xcb_generic_event_t&) { return false; }, Clock::now());
  const auto* ours = owned_of(core, selection);
  if (owner->owner == conn.own_window() && ours && *ours) return **ours;
  if (owner->owner == XCB_NONE) return ClipboardContent{};
  Reader reader(core, Clock::now() + core.options.clipboard_read_bound, selection_name, label);
  auto targets = reader.convert(conn.atom("TARGETS"));
  if (!targets) return std::unexpected(targets.error());
  std::vector<std::string> offered;
  if (*targets) {
    const auto& raw = **targets;
    for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
      xcb_atom_t a = 0;
      std::memcpy(&a, raw.data() + i, 4);
      auto name = conn.atom_name(a);
      if (!name.empty() && std::find(offered.begin(), offered.end(), name) == offered.end()) offered.push_back(name);
    }
  } else {
    offered.emplace_back("UTF8_STRING");  // an owner without a target list
  }
  ClipboardContent content;
  for (auto text_target : kTextTargets) {
    if (std::find(offered.begin(), offered.end(), text_target) == offered.end()) continue;
    auto text = reader.convert(conn.atom(text_target));
    if (!text) return std::unexpected(text.error());
    if (!*text) continue;
    content.items.push_back({std::string(kClipboardTextType), std::move(**text)});
    break;
  }
  for (const auto& name : offered) {
    if (is_text_target(name) || is_meta_target(name)) continue;
    auto data = reader.convert(conn.atom(name));
    if (!data) return std::unexpected(data.error());
    if (*data) content.items.push_back({name, std::move(**data)});
  }
  return content;
}

}  // namespace

base::Result<std::optional<std::string>> read_selection_text(Core& core, std::string_view selection) {
  Reader reader(core, Clock::now() + core.options.clipboard_read_bound, selection, read_label(selection));
  for (std::string_view target : {"UTF8_STRING", "STRING"}) {
    auto text = reader.convert(core.conn->atom(target));
    if (!text || !*text) {
      if (!text) return text;
      continue;
    }
    if (target == "STRING") {  // Latin-1
      std::string utf8;
      for (unsigned char ch : **text) {
        if (ch < 0x80) {
          utf8 += static_cast<char>(ch);
        } else {
          utf8 += static_cast<char>(0xc0 | (ch >> 6));
          utf8 += static_cast<char>(0x80 | (ch & 0x3f));
        }
      }
      **text = std::move(utf8);
    }
    return text;
  }
  return std::optional<std::string>();
}

namespace {

// The atoms a content is offered under, with the item each serves.
std::vector<std::pair<xcb_atom_t, const ClipboardItem*>> offers(Connection& conn, const ClipboardContent& content) {
  std::vector<std::pair<xcb_atom_t, const ClipboardItem*>> out;
  for (const auto& item : content.items) {
    if (item.type == kClipboardTextType) {
      for (auto t : kTextTargets) out.emplace_back(conn.atom(t), &item);
    } else {
      out.emplace_back(conn.atom(item.type), &item);
    }
  }
  return out;
}

void answer(Connection& conn, const xcb_selection_request_event_t& request, xcb_atom_t property) {
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = property;
  xcb_send_event(conn.xcb(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  xcb_flush(conn.xcb());
}

void serve(Core& core, const xcb_selection_request_event_t& request) {
  auto& conn = *core.conn;
  const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
  const auto* ours = owned_of(core, request.selection);
  if (!ours || !*ours) return answer(conn, request, XCB_ATOM_NONE);
  const auto offered = offers(conn, **ours);
  if (request.target == conn.atom("TARGETS")) {
    std::vector<xcb_atom_t> atoms{conn.atom("TARGETS")};
    for (const auto& [a, item] : offered) atoms.push_back(a);
    xcb_change_property(conn.xcb(), XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(atoms.size()), atoms.data());
    return answer(conn, request, property);
  }
  auto it = std::find_if(offered.begin(), offered.end(), [&](const auto& o) { return o.first == request.target; });
  if (it == offered.end()) return answer(conn, request, XCB_ATOM_NONE);
  // A clipboard manager fetches every new content at once; only the window the paste
  // went to (or another window of its client) asking is the paste being served. Without
  // a known target any request counts.
  if (auto* requested = requested_of(core, request.selection)) {
    const auto* targets = targets_of(core, request.selection);
    const bool from_target =
        !targets || targets->empty() ||
        std::any_of(targets->begin(), targets->end(),
                    [&](xcb_window_t target) { return same_client(conn, request.requestor, target); });
    if (from_target) *requested = true;
  }
  const std::string& data = it->second->data;
  if (data.size() <= std::min<std::size_t>(kIncrementalPiece, conn.max_request_bytes() / 2)) {
    xcb_change_property(conn.xcb(), XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                        static_cast<std::uint32_t>(data.size()), data.data());
    return answer(conn, request, property);
  }
  // Incremental: announce the size, then write a piece each time the requestor deletes it.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(conn.xcb(), request.requestor, XCB_CW_EVENT_MASK, &mask);
  const auto size = static_cast<std::uint32_t>(data.size());
  xcb_change_property(conn.xcb(), XCB_PROP_MODE_REPLACE, request.requestor, property, conn.atom("INCR"), 32, 1, &size);
  core.transfers.push_back({request.requestor, property, request.target, data, 0,
                            Clock::now() + std::chrono::seconds(10)});
  answer(conn, request, property);
}

void continue_transfer(Core& core, const xcb_property_notify_event_t& event) {
  auto& conn = *core.conn;
  const auto now = Clock::now();
  std::erase_if(core.transfers, [&](const OutgoingTransfer& t) { return t.deadline < now; });
  auto it = std::find_if(core.transfers.begin(), core.transfers.end(), [&](const OutgoingTransfer& t) {
    return t.requestor == event.window && t.property == event.atom;
  });
  if (it == core.transfers.end() || event.state != XCB_PROPERTY_DELETE) return;
  const std::size_t piece = std::min(kIncrementalPiece, it->data.size() - it->sent);
  xcb_change_property(conn.xcb(), XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                      static_cast<std::uint32_t>(piece), it->data.data() + it->sent);
  xcb_flush(conn.xcb());
  if (piece == 0) {
    core.transfers.erase(it);  // the empty piece ends the transfer
    return;
  }
  it->sent += piece;
  it->deadline = now + std::chrono::seconds(10);
}

base::Status own(Core& core, std::string_view name, const ClipboardContent& content) {
  auto& conn = *core.conn;
  const xcb_atom_t selection = conn.atom(name);
  auto& ours = *owned_of(core, selection);
  *requested_of(core, selection) = false;
  *targets_of(core, selection) = keyboard_targets(conn);
  // Events from before this request (a late clear of an earlier ownership) are handled
  // first, so they cannot drop the new content.
  (void)conn.sync();
  (void)conn.wait_event([](const xcb_generic_event_t&) { return false; }, Clock::now());
  if (content.items.empty()) {
    ours.reset();
    xcb_set_selection_owner(conn.xcb(), XCB_NONE, selection, XCB_CURRENT_TIME);
    if (!conn.sync()) return base::fail("the X connection failed");
    return {};
  }
  xcb_set_selection_owner(conn.xcb(), conn.own_window(), selection, XCB_CURRENT_TIME);
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(conn.xcb(), xcb_get_selection_owner(conn.xcb(), selection), nullptr));
  if (!owner) return base::fail("the X connection failed");
  if (owner->owner != conn.own_window()) {
    return base::fail("the X server did not give us the " + std::string(name) + " selection");
  }
  ours = content;
  return {};
}

// CLIPBOARD, or PRIMARY (its `primary_selection`).
class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(std::shared_ptr<Core> core, std::string_view selection) : core_(std::move(core)), selection_(selection) {}

  base::Result<ClipboardContent> read() override {
    base::Result<ClipboardContent> result = base::fail(read_label(selection_) + ": the X connection is gone");
    auto job = [&] { result = read_selection(*core_, selection_); };
    (void)core_->conn->run(job);
    return result;
  }
  // The text targets only: our own content where we own the selection.
  base::Result<std::optional<std::string>> read_text() override {
    base::Result<std::optional<std::string>> result = base::fail(read_label(selection_) + ": the X connection is gone");
    auto job = [&] {
      auto& conn = *core_->conn;
      const xcb_atom_t selection = conn.atom(selection_);
      Reply<xcb_get_selection_owner_reply_t> owner(
          xcb_get_selection_owner_reply(conn.xcb(), xcb_get_selection_owner(conn.xcb(), selection), nullptr));
      if (!owner) {
        result = base::fail(read_label(selection_) + ": the X connection failed");
        return;
      }
      (void)conn.wait_event([](const xcb_generic_event_t&) { return false; }, Clock::now());
      const auto* ours = owned_of(*core_, selection);
      if (owner->owner == conn.own_window() && ours && *ours) {
        result = (*ours)->text();
      } else if (owner->owner == XCB_NONE) {
        result = std::optional<std::string>();
      } else {
        result = read_selection_text(*core_, selection_);
      }
    };
    (void)core_->conn->run(job);
    return result;
  }
  base::Status write_text(std::string_view text) override {
    return put("set clipboard text", ClipboardContent::of_text(text));
  }
  base::Status restore(const ClipboardContent& content) override { return put("restore clipboard", content); }
  std::shared_ptr<Clipboard> primary_selection() override {
    if (selection_ == "PRIMARY") return nullptr;
    return std::make_shared<X11Clipboard>(core_, "PRIMARY");
  }
  // The requests the server holds for us are handled first.
  std::optional<bool> content_requested() override {
    std::optional<bool> result;
    auto job = [&] {
      auto& conn = *core_->conn;
      (void)conn.sync();
      (void)conn.wait_event([](const xcb_generic_event_t&) { return false; }, Clock::now());
      result = *requested_of(*core_, conn.atom(selection_));
    };
    (void)core_->conn->run(job);
    return result;
  }

 private:
  base::Status put(std::string_view step, const ClipboardContent& content) {
    base::Status result = base::fail(step, "the X connection is gone");
    auto job = [&] {
      result = own(*core_, selection_, content);
      if (!result) result = base::fail(step, result.error());
    };
    (void)core_->conn->run(job);
    return result;
  }
  std::shared_ptr<Core> core_;
  std::string selection_;
};

}  // namespace

void handle_selection_event(Core& core, const xcb_generic_event_t& event) {
  switch (event.response_type & 0x7f) {
    case XCB_SELECTION_REQUEST:
      serve(core, reinterpret_cast<const xcb_selection_request_event_t&>(event));
      break;
    case XCB_SELECTION_CLEAR: {
      const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
      if (auto* ours = owned_of(core, clear.selection)) ours->reset();
      break;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (drained(core, change)) break;
      if (!core.transfers.empty()) continue_transfer(core, change);
      break;
    }
    default: break;
  }
}

std::shared_ptr<Clipboard> make_clipboard(std::shared_ptr<Core> core) {
  return std::make_shared<X11Clipboard>(std::move(core), "CLIPBOARD");
}

}  // namespace platform::x11::detail
