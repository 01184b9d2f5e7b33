#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backends/vendors/pi/pi.h"
#include "base/collections.h"
#include "base/json.h"
#include "runner/pi/protocol.h"
#include "runner/pi/rpc.h"
#include "runner/pi/steering.h"

namespace qv::runner {

// The worker's side of one RPC session, free of the process: lines go in and commands come out. For one
// thread.
class PiDialogue {
 public:
  using Sender = std::function<void(std::string command)>;

  // `run` must outlive the dialogue.
  PiDialogue(const PiRun& run, Sender send) : run_(run), send_(std::move(send)) {}

  // Asks the first questions. The prompt follows their answers.
  void Open();
  // Takes a line of Pi's output. One of no known shape is ignored, and so is an answer to no command that
  // awaits one.
  void Handle(std::string_view line);
  // Passes on what the operator has written, provided that the agent is at work.
  void Steer();
  // Finishes the dialogue as a failure.
  void Fail(std::string message, std::string_view subtype = {});
  void ReportUndelivered() const;

  // Whether the agent has done all that it will do, and whether nothing more is awaited from Pi.
  bool Settled() const { return settled_; }
  bool Finished() const { return finished_; }
  vendors::PiEnvelope Envelope() const;

 private:
  // A command whose answer is awaited under `id`.
  void Send(std::string_view id, std::string_view type, json::Object members = {});
  // A reply to Pi, which it does not answer.
  void Post(std::string_view id, std::string_view type, json::Object members) const;
  void LogLine(std::string_view line) const;

  void OnExtensionUI(const PiUIRequest& request) const;
  void OnResponse(const PiRecord& response);
  void OnStartStats(const PiRecord& response);
  void OnState(const PiRecord& response);
  void StartIfReady();
  void OnPromptResponse(const PiRecord& response);
  void OnEvent(const PiRecord& event);
  void OnTurnEnd();
  void OnSettled();
  void OnUserMessage(const PiMessage& message);
  void OnAssistantMessage(const PiMessage& message);

  const PiRun& run_;
  const Sender send_;

  bool stats_answered_ = false;
  bool state_answered_ = false;
  bool prompt_sent_ = false;
  bool prompt_seen_ = false;
  bool running_ = false;
  bool turn_limited_ = false;
  bool settled_ = false;
  bool finished_ = false;

  StringSet awaited_;  // The ids of the commands not answered yet.
  std::optional<PiStats> start_stats_;
  std::optional<PiStats> end_stats_;
  vendors::PiEnvelope outcome_;  // The turns, and what the last assistant message or a failure said.
  SteeringLedger steering_;
};

}  // namespace qv::runner
