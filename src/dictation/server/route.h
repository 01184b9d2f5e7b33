#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::dictation::server {

// Each program's speech to text: mono 16 kHz samples and an optional language, as the client gave it, in;
// the transcript out. Called from several connections at once. An error that begins "disabled:" is
// answered 503, one that begins "model:" or "busy:" 503 with a Retry-After, any other 500.
using TranscribeFn = std::function<Result<std::string>(std::span<const float> samples,
                                                       const std::optional<std::string>& language)>;
using Transcriber = std::shared_ptr<const TranscribeFn>;

struct SttRequest {
  std::string Method;
  std::string Target;
  // Empty without a Content-Type header.
  std::string ContentType;
  // De-chunked, and cut to the Content-Length.
  std::string Body;
};

struct SttResponse {
  uint16_t Status = 200;
  // Always JSON.
  std::string Body;
  // Seconds, for a refusal that is only for now.
  std::optional<int> RetryAfter;
};

// What a client that finds every transcription place taken is told to wait.
inline constexpr int kBusyRetryAfter = 2;
// What a client is told to wait while the speech model is being prepared.
inline constexpr int kModelRetryAfter = 10;

struct MultipartPart {
  std::string Name;
  // Within the body that was parsed, which must outlive it.
  std::string_view Data;
  std::optional<std::string> Filename;
};

inline constexpr size_t kMaxBody = 52428800;

SttResponse ErrorResponse(uint16_t status, std::string_view message);

// Answers one request: the health and model routes, and the transcription of a WAV upload.
SttResponse RouteRequest(const SttRequest& request, const TranscribeFn& transcribe);

// The parts of a multipart/form-data body; a part that no delimiter ends is dropped.
std::vector<MultipartPart> ParseMultipart(std::string_view body, std::string_view boundary);

// The status line, the three headers and the body.
std::string WriteResponse(const SttResponse& response);

}  // namespace qv::dictation::server
