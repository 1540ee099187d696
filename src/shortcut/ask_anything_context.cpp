// The ask-anything context slot with its capture on the main thread, and the processing
// slot of the running answer.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <mutex>
#include <utility>

#include "app_lib/app_handle.h"
#include "app_lib/shortcut/ask_anything.h"
#include "base/log.h"
#include "base/runtime/oneshot.h"
#include "base/text.h"
#include "platform/desktop_focus.h"
#include "platform/main_thread.h"
#include "app_lib/delivery/services.h"

namespace app_lib::shortcut::ask_anything {
namespace {

constexpr base::log::Target kAskAnythingContextLog{"app_lib::shortcut::ask_anything_context"};

struct ProcessingSlot {
  std::mutex mu;
  std::optional<AskAnythingProcessing> record;
};
ProcessingSlot& processing_slot() {
  static ProcessingSlot slot;
  return slot;
}

using Captured = base::Result<AskAnythingContext>;

// The capture as a main-thread task: runs it and sends the result (dropped when nobody
// waits any more).
struct CaptureOnMainThread {
  base::rt::OneshotSender<Captured> reply;
  void operator()() {
    auto& focus = *delivery::delivery_services().focus;
    (void)reply.send(capture_current_desktop_context(focus));
  }
};

}  // namespace

AskContextSlot& ask_context_slot() {
  static AskContextSlot slot;
  return slot;
}

boost::asio::awaitable<base::rt::AsyncMutexGuard> lock_ask_context() {
  co_return co_await ask_context_slot().mutex.lock();
}

base::Result<AskAnythingContext> capture_current_desktop_context(platform::DesktopFocus& focus) {
  AskAnythingContext context;
  auto selection = focus.current_text_selection();
  if (!selection) kAskAnythingContextLog.debug("[SmartAssistant] Selected text context unavailable: {}", selection.error().message);
  if (selection && !base::text::is_blank(selection->text)) {
    if (base::text::scalar_count(selection->text) > kMaxSelectedTextChars) {
      return base::fail(std::string(kSelectionTooLong));
    }
    context.selected_text = std::move(selection->text);
    context.source_app = FocusedAppProfileContext::from(selection->app);
    return context;
  }
  auto app = focus.current_app_excluding_current_process();
  if (!app) {
    kAskAnythingContextLog.debug("[SmartAssistant] Source app context unavailable: {}", app.error().message);
    return context;
  }
  context.source_app = FocusedAppProfileContext::from(*app);
  return context;
}

boost::asio::awaitable<base::Result<AskAnythingContext>> capture_ask_anything_context(AppHandle app) {
  platform::MainThread* main = app.main_thread();
  if (main != nullptr && main->is_main_thread()) {
    co_return capture_current_desktop_context(*delivery::delivery_services().focus);
  }
  if (main == nullptr) {
    co_return base::fail("Smart Assistant context main-thread dispatch failed: no main loop");
  }
  auto [sender, receiver] = base::rt::oneshot<Captured>();
  if (auto posted = main->run_on_main_thread(CaptureOnMainThread{std::move(sender)}); !posted) {
    co_return base::fail("Smart Assistant context main-thread dispatch failed: " + posted.error());
  }
  auto received = co_await receiver.recv();
  if (!received) co_return base::fail("Smart Assistant context capture failed: receiving on a closed channel");
  co_return std::move(*received);
}

bool set_ask_processing(AskAnythingProcessing record) {
  auto& slot = processing_slot();
  std::lock_guard lock(slot.mu);
  if (slot.record) return false;  // `record` and its abort handle are dropped uncalled
  slot.record = std::move(record);
  return true;
}

CancelProcessingResult cancel_ask_processing(std::optional<VoiceSurfaceRevision> expected) {
  auto& slot = processing_slot();
  std::lock_guard lock(slot.mu);
  if (!slot.record || (expected && slot.record->surface_revision != *expected)) return NothingMatched{};
  if (slot.record->committing) return AnswerCommitting{slot.record->surface_revision};
  return std::exchange(slot.record, std::nullopt).value();
}

bool ask_processing_is_current(VoiceSurfaceRevision revision) {
  auto& slot = processing_slot();
  std::lock_guard lock(slot.mu);
  return slot.record && slot.record->surface_revision == revision;
}

bool mark_ask_processing_committing(VoiceSurfaceRevision revision) {
  auto& slot = processing_slot();
  std::lock_guard lock(slot.mu);
  if (!slot.record || slot.record->surface_revision != revision) return false;
  slot.record->committing = true;
  return true;
}

AskAnythingProcessingGuard::~AskAnythingProcessingGuard() {
  std::optional<AskAnythingProcessing> taken;
  {
    auto& slot = processing_slot();
    std::lock_guard lock(slot.mu);
    if (slot.record && slot.record->surface_revision == revision_) taken = std::exchange(slot.record, std::nullopt);
  }
  // The record (with its abort handle) is dropped outside the lock; the task is the one ending.
}

namespace testing {
void reset_ask_slots() {
  {
    auto guard = ask_context_slot().mutex.blocking_lock();
    ask_context_slot().context.reset();
  }
  auto& slot = processing_slot();
  std::lock_guard lock(slot.mu);
  slot.record.reset();
}
}  // namespace testing

}  // namespace app_lib::shortcut::ask_anything
