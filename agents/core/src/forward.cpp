// The translation table from stream events to agent events.
#include "kivo_tovik_core/active/forward.h"

#include <fmt/format.h>

#include "kivo_tovik_protocol/interaction.h"

namespace kivo_tovik_core::active::forward {

namespace {
namespace se = kivo_tovik_protocol::stream::events;
namespace te = kivo_tovik_protocol::event::events;
using kivo_tovik_protocol::PetState;
using kivo_tovik_protocol::TovikEvent;

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;
}  // namespace

std::string stable_message_fallback_id(const kivo_tovik_protocol::AgentProvider& provider, std::string_view session_id,
                                       std::string_view role, std::string_view text, std::int64_t index) {
  std::uint64_t state = 0xdce86403e7c2ce7eULL;
  const auto feed = [&state](std::string_view bytes) {
    for (const unsigned char b : bytes) state = (state ^ b) * 0x100000001b3ULL;
    state = (state ^ 0xffU) * 0x100000001b3ULL;
  };
  feed(provider.display());
  feed(session_id);
  feed(role);
  feed(text);
  feed(std::to_string(index));
  return fmt::format("tovik-msg-{:x}", state);
}

std::vector<TovikEvent> stream_event_to_tovik_events(const kivo_tovik_protocol::AgentProvider& provider,
                                                     std::string_view session_id,
                                                     const kivo_tovik_protocol::StreamEvent& event) {
  const std::string s(session_id);
  std::vector<TovikEvent> out;
  std::visit(Overload{
                 [&](const se::Resumed&) {
                   out.emplace_back(te::PetStateChanged{s, PetState::kBusy});
                   out.emplace_back(te::Status{s, "Resuming..."});
                 },
                 [&](const se::AssistantDelta& e) { out.emplace_back(te::AssistantDelta{s, e.text}); },
                 [&](const se::AssistantMessage& e) {
                   const auto index = e.index.value_or(0);
                   auto id = e.message_id ? *e.message_id
                                          : stable_message_fallback_id(provider, s, "assistant", e.text, index);
                   out.emplace_back(te::AssistantMessage{s, e.text, std::move(id), index, true});
                 },
                 [&](const se::ReasoningDelta& e) {
                   out.emplace_back(te::PetStateChanged{s, PetState::kBusy});
                   out.emplace_back(te::Status{s, e.text});
                 },
                 [&](const se::ToolStarted& e) {
                   out.emplace_back(te::PetStateChanged{s, PetState::kBusy});
                   out.emplace_back(te::ToolStarted{s, e.tool});
                 },
                 [&](const se::ApprovalRequested& e) {
                   out.emplace_back(te::PetStateChanged{s, PetState::kPending});
                   if (auto form = kivo_tovik_protocol::interaction::InteractionRequest::from(e.request)) {
                     out.emplace_back(te::InteractionRequested{std::move(*form)});
                   }
                   out.emplace_back(te::ApprovalRequested{e.request});
                 },
                 [&](const se::ToolOutput& e) { out.emplace_back(te::ToolActivity{s, e.tool, "done"}); },
                 [&](const se::TurnCompleted&) {
                   out.emplace_back(te::TurnCompleted{s});
                   out.emplace_back(te::PetStateChanged{s, PetState::kIdle});
                 },
                 [&](const se::Status& e) { out.emplace_back(te::Status{s, e.text}); },
                 [&](const se::Error& e) {
                   out.emplace_back(te::PetStateChanged{s, PetState::kIdle});
                   out.emplace_back(te::Error{s, e.message});
                 },
                 [](const auto&) {},
             },
             event);
  return out;
}

}  // namespace kivo_tovik_core::active::forward
