// The agent session a voice turn is meant for, from an action or a claimed completion.
#include "app_lib/shortcut_neighbours/neighbours.h"

#include <utility>

namespace app_lib::shortcut {

SessionVoiceTarget SessionVoiceTarget::configured(std::string provider, std::string session_id,
                                                  std::optional<std::string> action_id) {
  SessionVoiceTarget target;
  target.origin = Origin::Configured;
  target.provider = std::move(provider);
  target.session_id = std::move(session_id);
  target.action_id = std::move(action_id);
  return target;
}

SessionVoiceTarget SessionVoiceTarget::from_completion(const ClaimedCompletionContinuation& claimed) {
  SessionVoiceTarget target;
  target.origin = Origin::Completion;
  target.provider = claimed.provider;
  target.session_id = claimed.session_id;
  target.completion_key = claimed.completion_key;
  target.feed_item_id = claimed.feed_item_id;
  target.surface_generation = claimed.surface_generation;
  return target;
}

}  // namespace app_lib::shortcut
