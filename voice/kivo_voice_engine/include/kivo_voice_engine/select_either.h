// An unbiased wait on two select branches: whichever is ready first wins, and when
// both are ready the one polled first is picked at random, so neither starves.
#pragma once

#include <random>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/runtime/select.h"

namespace kivo_voice_engine::detail {

// Branches are taken by value (wrap receivers with base::rt::when); the result's
// index is the winning branch in argument order, whatever order was polled.
template <class A, class B>
[[nodiscard]] boost::asio::awaitable<std::variant<base::rt::SelectOutput<A>, base::rt::SelectOutput<B>>> select_either(
    std::minstd_rand& rng, A a, B b) {
  using Out = std::variant<base::rt::SelectOutput<A>, base::rt::SelectOutput<B>>;
  if ((rng() & 1u) == 0u) {
    auto r = co_await base::rt::select(std::move(a), std::move(b));
    if (r.index() == 0) co_return Out(std::in_place_index<0>, std::move(std::get<0>(r)));
    co_return Out(std::in_place_index<1>, std::move(std::get<1>(r)));
  }
  auto r = co_await base::rt::select(std::move(b), std::move(a));
  if (r.index() == 0) co_return Out(std::in_place_index<1>, std::move(std::get<0>(r)));
  co_return Out(std::in_place_index<0>, std::move(std::get<1>(r)));
}

// A generator seeded from the system's random device, one per task.
[[nodiscard]] inline std::minstd_rand seeded_rng() {
  std::random_device device;
  return std::minstd_rand(device());
}

}  // namespace kivo_voice_engine::detail
