// The input is what a client sent to the speech-to-text server on one connection, handed over in pieces:
// its first byte says how long they are. Each request is answered by its route with a stand-in transcriber.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "dictation/http/message.h"
#include "dictation/server/request.h"
#include "dictation/server/route.h"
#include "fuzz/harness.h"

namespace qv::fuzz {
namespace {

using dictation::server::SttRequest;
using dictation::server::SttResponse;

// Fails for the language "xx", so that both ways out of a transcription run through the route. For
// other languages, or none, the text is the sample count, as in "160 samples".
Result<std::string> Transcribe(std::span<const float> samples, const std::optional<std::string>& language) {
  if (language == "xx") return Error("model: not loaded");
  return fmt::format("{} samples", samples.size());
}

void CheckAnswer(const SttResponse& response) {
  // Holds for error answers too: whatever the status, the body is a JSON object, so a client can
  // parse it before it looks at the status.
  Require(response.Status >= 200 && response.Status < 600);
  const Result<json::Value> body = json::Parse(response.Body);
  Require(body.has_value() && body->IsObject());
  // The written answer reads back as itself.
  const std::optional<dictation::http::Response> reread =
      dictation::http::ParseHttpResponse(dictation::server::WriteResponse(response));
  Require(reread.has_value() && reread->Status == response.Status);
  RequireEqual(reread->Body, response.Body);
}

void CheckParts(const SttRequest& request) {
  for (const std::string_view boundary : {std::string_view("b"), std::string_view("----x")}) {
    for (const dictation::server::MultipartPart& part :
         dictation::server::ParseMultipart(request.Body, boundary)) {
      // A part's data must be one unbroken run of the body's bytes, neither decoded nor joined
      // from pieces. Empty data passes, since an empty string is found at position 0.
      Require(request.Body.find(part.Data) != std::string::npos);
    }
  }
}

}  // namespace

void Run(std::string_view input) {
  if (input.empty()) return;
  // From 1 to 16321 bytes: a first byte of 0 hands the request over byte by byte, and 'A' (65)
  // gives 1 + 65 * 64 = 4161. The cast keeps bytes above 127 from turning negative, and the 1
  // keeps a piece from being empty, with which `rest` would never shrink.
  const size_t piece = 1 + static_cast<unsigned char>(input[0]) * 64;
  std::string_view rest = input.substr(1);
  // Each call takes the next piece off `rest`, which it holds by reference; an empty optional says
  // that the client has sent everything.
  const auto next = [&rest, piece]() -> Result<std::optional<std::string>> {
    if (rest.empty()) return std::optional<std::string>();
    const size_t take = std::min(piece, rest.size());
    std::string bytes(rest.substr(0, take));
    rest.remove_prefix(take);
    return std::optional<std::string>(std::move(bytes));
  };

  const dictation::server::RequestOutcome outcome = dictation::server::ReadRequest(next);
  if (const auto* answered = std::get_if<dictation::server::RequestAnswered>(&outcome)) {
    // The reader answers by itself only when a request is too large, in its body (413) or its
    // header fields (431). Other refusals are left to the route.
    Require(answered->Response.Status == 413 || answered->Response.Status == 431);
    CheckAnswer(answered->Response);
  } else if (const auto* request = std::get_if<SttRequest>(&outcome)) {
    Require(request->Body.size() <= input.size());
    CheckParts(*request);
    CheckAnswer(dictation::server::RouteRequest(*request, Transcribe));
  }
}

}  // namespace qv::fuzz
