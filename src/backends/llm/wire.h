#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backends/llm/events.h"
#include "backends/llm/llm.h"
#include "backends/llm/pi.h"
#include "base/json.h"
#include "platform/config/settings.h"
#include "platform/httpx/client.h"

// How each vendor's HTTP API is spoken. Only for this package.
namespace qv::llm {

// What is asked of a model, in no vendor's form.
struct Query {
  std::vector<ChatMessage> Messages;
  std::string System;
  int64_t MaxTokens = 0;
  bool Stream = false;
  bool JSON = false;
};

// Turns the frames of one streamed answer into events.
class VendorStream {
 public:
  virtual ~VendorStream() = default;

  // Whether to read on.
  virtual bool Feed(std::string_view name, std::string_view data, const Emit& emit) = 0;

  // Closes a turn that Feed has not ended with an error.
  virtual void Finish(const Emit& emit) = 0;
};

// A stream in OpenAI's or Google's form, whose every frame is one chunk of the answer or gives it up.
class ChunkStream : public VendorStream {
 public:
  bool Feed(std::string_view name, std::string_view data, const Emit& emit) override;
  void Finish(const Emit& emit) final;

 protected:
  explicit ChunkStream(std::string_view usual_stop_reason) : stop_reason_(usual_stop_reason) {}

  // `chunk` is null for a frame that is no JSON object.
  virtual void Read(const json::Value& chunk, const Emit& emit) = 0;
  // For what can be told only once the answer is whole.
  virtual void Flush(const Emit& /*emit*/) {}

  // An empty text or reason changes nothing.
  void AddText(std::string_view text, const Emit& emit);
  void SetStopReason(std::string_view reason);
  void SetUsage(TokenCounts usage) { usage_ = usage; }

 private:
  std::string text_;
  TokenCounts usage_;
  std::string stop_reason_;
  bool failed_ = false;
};

struct VendorAPI {
  std::string_view KeyEnv;
  std::string config::Settings::* Key;
  httpx::Request (*Build)(std::string_view key, std::string_view model, const Query& query);
  std::string (*Parse)(const json::Value& answer);
  std::unique_ptr<VendorStream> (*NewStream)();
};

extern const VendorAPI kAnthropicAPI;
extern const VendorAPI kGoogleAPI;
extern const VendorAPI kOpenAIAPI;

// One of the three above. Pi has none: its endpoints answer as OpenAI does.
Result<const VendorAPI*> FindAPI(std::string_view vendor);
httpx::Request BuildPi(const PiTarget& target, const Query& query);

// LLM_API_URL_<VENDOR>, of the process environment alone.
std::string URLOverride(std::string_view vendor);

// The object that `text` encodes, else null.
json::Value ParseObject(std::string_view text);

bool IsRetryableStatus(int64_t status);

// The start of a vendor's or a program's own words, redacted, to quote in an error.
std::string Excerpt(std::string_view text);

// The failure of a response whose status is not 200.
Error APIError(std::string_view label, httpx::Stream& response);

}  // namespace qv::llm
