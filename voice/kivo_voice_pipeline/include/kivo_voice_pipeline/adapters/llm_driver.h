// The wait of one chat turn of the polish node: whichever comes first of a chat-client
// event and a node command, polled in random order each time.
#pragma once

#include <optional>
#include <random>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/clock.h"
#include "base/runtime/mpsc.h"
#include "kivo_voice_engine/select_either.h"

namespace kivo_voice_pipeline::adapters::llm_driver {

// Index 0: a chat-client event (nothing: its queue closed); index 1: a node command
// (nothing: its queue closed).
template <class Event, class Command>
using TurnInput = std::variant<std::optional<Event>, std::optional<Command>>;

template <class Event, class Command>
[[nodiscard]] boost::asio::awaitable<TurnInput<Event, Command>> drive_llm_turn(std::minstd_rand& rng,
                                                                               base::rt::Receiver<Event>& chat_events,
                                                                               base::rt::Receiver<Command>& commands) {
  auto chat_branch = base::rt::when(true, chat_events);
  auto command_branch = base::rt::when(true, commands);
  auto next = co_await kivo_voice_engine::detail::select_either(rng, chat_branch, command_branch);
  if (next.index() == 0) co_return TurnInput<Event, Command>(std::in_place_index<0>, std::move(std::get<0>(next)));
  co_return TurnInput<Event, Command>(std::in_place_index<1>, std::move(std::get<1>(next)));
}

// As drive_llm_turn, or nothing once `deadline` on `clock` passed first.
template <class Event, class Command>
[[nodiscard]] boost::asio::awaitable<std::optional<TurnInput<Event, Command>>> drive_llm_turn_until(
    std::minstd_rand& rng, base::rt::Receiver<Event>& chat_events, base::rt::Receiver<Command>& commands,
    base::rt::Clock& clock, base::rt::Clock::TimePoint deadline) {
  using Input = TurnInput<Event, Command>;
  if ((rng() & 1u) == 0u) {
    auto r = co_await base::rt::select(base::rt::when(true, chat_events), base::rt::when(true, commands),
                                       base::rt::until(clock, deadline));
    if (r.index() == 0) co_return Input(std::in_place_index<0>, std::move(std::get<0>(r)));
    if (r.index() == 1) co_return Input(std::in_place_index<1>, std::move(std::get<1>(r)));
    co_return std::nullopt;
  }
  auto r = co_await base::rt::select(base::rt::when(true, commands), base::rt::when(true, chat_events),
                                     base::rt::until(clock, deadline));
  if (r.index() == 0) co_return Input(std::in_place_index<1>, std::move(std::get<0>(r)));
  if (r.index() == 1) co_return Input(std::in_place_index<0>, std::move(std::get<1>(r)));
  co_return std::nullopt;
}

}  // namespace kivo_voice_pipeline::adapters::llm_driver
