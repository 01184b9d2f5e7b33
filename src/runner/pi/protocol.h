#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backends/vendors/result.h"
#include "base/json.h"

// What the driver reads of the lines that Pi writes.
namespace qv::runner {

struct PiMessage {
  std::string Role;
  std::string Provider;
  std::string Model;
  json::Raw Content;  // A text, or a list of parts.
  std::string StopReason;
  std::string ErrorMessage;

  // The content's text parts, one a line.
  std::string Text() const;

  static void Fields(auto& self, auto&& field) {
    field("role", self.Role);
    field("provider", self.Provider);
    field("model", self.Model);
    field("content", self.Content);
    field("stopReason", self.StopReason);
    field("errorMessage", self.ErrorMessage);
  }
};

// What a session has used since it was created.
struct PiStats {
  vendors::TokenUsage Tokens;
  double Cost = 0;
};

// An event, or the answer to a command.
struct PiRecord {
  std::string Type;
  std::string ID;
  bool Success = false;
  std::string Error;
  json::Raw Data;
  PiMessage Message;
  std::string ToolName;
  json::Raw Args;

  // These read the data of the answers to get_session_stats, get_state, prompt or steer, and clear_queue.
  std::optional<PiStats> Stats() const;
  int64_t MessageCount() const;
  bool HandledWithoutModel() const;
  std::vector<std::string> DroppedSteering() const;

  static void Fields(auto& self, auto&& field) {
    field("type", self.Type);
    field("id", self.ID);
    field("success", self.Success);
    field("error", self.Error);
    field("data", self.Data);
    field("message", self.Message);
    field("toolName", self.ToolName);
    field("args", self.Args);
  }
};

// An extension's call on the user. It is no PiRecord, since its "message" is a text.
struct PiUIRequest {
  std::string Type;
  std::string ID;
  std::string Method;
  json::Raw Title;

  static void Fields(auto& self, auto&& field) {
    field("type", self.Type);
    field("id", self.ID);
    field("method", self.Method);
    field("title", self.Title);
  }
};

}  // namespace qv::runner
