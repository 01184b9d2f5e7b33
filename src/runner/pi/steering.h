#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::runner {

// Follows the operator's messages on their way to a running Pi. They exist nowhere else by then, so each one
// counts as undelivered until it shows up in the conversation.
class SteeringLedger {
 public:
  // Notes a message that is about to be sent, and gives its command's id.
  std::string Send(std::string text);

  // Pi has answered a command, and has or has not queued its text. An id that is not ours is ignored.
  void Answered(std::string_view id, bool queued);

  // A user message has appeared. Pi may have rewritten it, so one that equals no queued text stands for the
  // oldest. False when nothing was queued.
  bool Delivered(std::string_view text);

  // Pi has emptied its queue, which held these.
  void Cleared(std::span<const std::string> dropped);

  // Those that Pi refused or dropped, then those still queued, then those not answered.
  std::vector<std::string> Undelivered() const;

 private:
  struct Sent {
    std::string ID;
    std::string Text;
  };

  int64_t last_number_ = 0;
  std::vector<Sent> unanswered_;
  std::vector<std::string> queued_;
  std::vector<std::string> carried_;
};

}  // namespace qv::runner
