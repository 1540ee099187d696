// The recognition node task.
#include "kivo_voice_pipeline/asr_node.h"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)

#include <utility>

namespace kivo_voice_pipeline::asr_node {

namespace nc = asr_node_command;
namespace ne = asr_node_event;

boost::asio::awaitable<void> run_asr_node(std::unique_ptr<adapters::AsrAdapter> adapter,
                                          base::rt::Receiver<AsrNodeCommand> commands,
                                          base::rt::Sender<AsrNodeEvent> events) {
  while (auto command = co_await commands.recv()) {
    if (auto* start = std::get_if<nc::StartTurn>(&*command)) {
      (void)start;
      adapter->start_turn();
    } else if (auto* audio = std::get_if<nc::Audio>(&*command)) {
      auto results = adapter->accept_audio(audio->frame);
      for (auto& result : results) {
        AsrNodeEvent out;
        if (auto* partial = std::get_if<adapters::asr_adapter_event::Partial>(&result)) {
          out = ne::Partial{audio->turn_id, std::move(partial->text)};
        } else {
          out = ne::SegmentFinal{audio->turn_id, std::move(std::get<adapters::asr_adapter_event::Final>(result).text)};
        }
        auto sent = co_await events.send(std::move(out));
        if (!sent) co_return;
      }
    } else if (auto* commit = std::get_if<nc::Commit>(&*command)) {
      std::string turn_id = commit->turn_id;
      std::string text = co_await adapter->commit();
      AsrNodeEvent out = ne::TurnFinal{std::move(turn_id), std::move(text)};
      auto sent = co_await events.send(std::move(out));
      if (!sent) co_return;
    } else if (auto* update = std::get_if<nc::UpdateContext>(&*command)) {
      adapter->update_context(update->context);
    } else if (auto* hotwords = std::get_if<nc::UpdateHotwords>(&*command)) {
      adapter->update_hotwords(std::move(hotwords->hotwords));
    } else if (auto* cancel = std::get_if<nc::Cancel>(&*command)) {
      adapter->cancel();
      AsrNodeEvent out = ne::Cancelled{cancel->turn_id};
      auto sent = co_await events.send(std::move(out));
      if (!sent) co_return;
    } else {
      adapter->cancel();
      AsrNodeEvent out = ne::Closed{};
      auto sent = co_await events.send(std::move(out));
      (void)sent;
      co_return;
    }
  }
}

namespace {

struct AsrNodeBody {
  std::unique_ptr<adapters::AsrAdapter> adapter;
  boost::asio::awaitable<void> operator()(base::rt::Receiver<AsrNodeCommand> commands,
                                          base::rt::Sender<AsrNodeEvent> events) {
    return run_asr_node(std::move(adapter), std::move(commands), std::move(events));
  }
};

}  // namespace

AsrNodeHandle spawn_asr_node(base::rt::Runtime& runtime, std::unique_ptr<adapters::AsrAdapter> adapter) {
  return spawn_node_with_capacity<AsrNodeCommand, AsrNodeEvent>(runtime, node::kNodeCommandCapacity,
                                                                node::kNodeEventCapacity,
                                                                AsrNodeBody{std::move(adapter)});
}

}  // namespace kivo_voice_pipeline::asr_node
