#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backends/vendors/backend.h"
#include "base/json.h"

namespace qv::vendors {

// Pi, which is driven over RPC. The output that its ParseOutput and IsRateLimitError read is the PiEnvelope
// that the driver writes when the session is over.
const Backend& PiBackend();

struct PiEnvelope {
  std::string Result;
  std::string StopReason;
  std::string ErrorMessage;
  std::string Subtype;
  int64_t Turns = 0;
  std::string SessionID;
  double CostUSD = 0;
  TokenUsage Usage;
  std::string Model;

  static void Fields(auto& self, auto&& field) {
    field("result", self.Result);
    field("stop_reason", self.StopReason, json::kOmitEmpty);
    field("error_message", self.ErrorMessage, json::kOmitEmpty);
    field("subtype", self.Subtype, json::kOmitEmpty);
    field("turns", self.Turns);
    field("session_id", self.SessionID, json::kOmitEmpty);
    field("cost_usd", self.CostUSD);
    field("usage", self.Usage);
    field("model", self.Model, json::kOmitEmpty);
  }
};

// "pi" in the log folder, and "sessions" in that. Neither is created here.
std::string PiHome();
std::string PiSessionDir();
// The folder of one session in PiSessionDir, named by its id, in which Pi writes that session alone, so that
// a run may write its own session and no other. "" for an id that is not a UUID, which names no folder.
std::string PiSessionFolder(std::string_view session_id);

}  // namespace qv::vendors
