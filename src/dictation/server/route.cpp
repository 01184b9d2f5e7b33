/*
 * Maps a parsed request to a JSON response and writes that response out as HTTP text. RouteRequest
 * picks the route by method and path; an upload goes on to Transcribe, which splits the form,
 * decodes the WAV, brings it to 16 kHz and calls the engine it was given. Errors of the client are
 * answered before the engine is called, and the engine's own errors are sorted by the prefix of
 * their message. Nothing is kept between requests.
 */
#include "dictation/server/route.h"

#include "base/ascii.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "dictation/audio/resample.h"
#include "dictation/audio/wav.h"

namespace qv::dictation::server {
namespace {

constexpr std::string_view kHealth = R"({"status":"ok"})";
constexpr std::string_view kModels =
    R"({"object":"list","data":[{"id":"whisper-1","object":"model","owned_by":"on-device"}]})";

std::string_view Reason(uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    // A status not listed above goes out under its own number but with the reason of a 500, so a
    // new status needs a case here.
    default:
      return "Internal Server Error";
  }
}

std::string_view StripQuotes(std::string_view text) { return Trim(text, "\""); }

// Only text is lowered, so lower_name must already be in lower case.
bool IsNamed(std::string_view text, std::string_view lower_name) {
  return ascii::ToLower(Trim(text)) == lower_name;
}

// The boundary parameter of a content type, its name in any case, its value without quotes.
std::optional<std::string> Boundary(std::string_view content_type) {
  for (const std::string_view raw : Split(content_type, ";")) {
    const std::string_view piece = Trim(raw);
    const size_t equals = piece.find('=');
    // The media type itself has no "=", so it is passed over here like any bare word.
    if (equals == std::string_view::npos) continue;
    if (!IsNamed(piece.substr(0, equals), "boundary")) continue;
    return std::string(StripQuotes(Trim(piece.substr(equals + 1))));
  }
  return std::nullopt;
}

SttResponse Transcribe(const SttRequest& request, const TranscribeFn& transcribe) {
  if (!ascii::ToLower(request.ContentType).starts_with("multipart/form-data")) {
    return ErrorResponse(400, "expected multipart/form-data");
  }
  const auto boundary = Boundary(request.ContentType);
  if (!boundary) return ErrorResponse(400, "expected multipart/form-data");
  // The parts look into request.Body, and file and language_part point into this vector, so
  // neither may change until the transcription is done.
  const std::vector<MultipartPart> parts = ParseMultipart(request.Body, *boundary);
  const MultipartPart* file = nullptr;
  const MultipartPart* language_part = nullptr;
  for (const MultipartPart& part : parts) {
    // The first part of a name wins and later ones are ignored. The name must match in case:
    // "File" is not "file".
    if (part.Name == "file" && file == nullptr) file = &part;
    if (part.Name == "language" && language_part == nullptr) language_part = &part;
  }
  if (file == nullptr) return ErrorResponse(400, "missing the 'file' part");
  std::optional<std::string> language;
  if (language_part != nullptr) {
    std::string text(Trim(utf8::Repair(language_part->Data)));
    // A blank language counts as none: "  EN " gives "EN", while "   " leaves the optional empty.
    if (!text.empty()) language = std::move(text);
  }
  auto wav = audio::ReadWav(file->Data);
  if (!wav) {
    return ErrorResponse(415, fmt::format("on-device transcription accepts WAV (PCM16/float32) only: {}",
                                          wav.error().Message()));
  }
  // What the request holds is never the engine's fault: audio without samples and a language that no
  // engine could be handed are the client's to mend.
  if (language && language->contains('\0')) return ErrorResponse(400, "the language holds a NUL byte");
  std::vector<float> samples = std::move(wav->Samples);
  if (wav->SampleRate != 16000) samples = audio::Resampler(wav->SampleRate).Resample(samples);
  // Tested after the resampling, so that a file whose samples come to nothing there is refused as
  // well as an empty one.
  if (samples.empty()) return ErrorResponse(400, "the WAV file holds no audio samples");
  const auto text = transcribe(samples, language);
  if (!text) {
    const std::string& message = text.error().Message();
    // The colon belongs to the prefix: "model: x" gets a 503 with a wait, while "models: x"
    // matches no prefix and ends as a 500.
    if (message.starts_with("busy:")) {
      SttResponse busy = ErrorResponse(503, message);
      busy.RetryAfter = kBusyRetryAfter;
      return busy;
    }
    if (message.starts_with("model:")) {
      // The model is on its way: its preparation starts with the refusal.
      SttResponse waiting = ErrorResponse(503, message);
      waiting.RetryAfter = kModelRetryAfter;
      return waiting;
    }
    return ErrorResponse(message.starts_with("disabled:") ? 503 : 500, message);
  }
  return {200, fmt::format(R"({{"text":{}}})", json::Encode(*text))};
}

}  // namespace

SttResponse ErrorResponse(uint16_t status, std::string_view message) {
  // Doubled braces are fmt's way to write one, and the encoder brings its own quotes, so none
  // stand around the placeholder. "not found" gives {"error":{"message":"not found"}}.
  return {status, fmt::format(R"({{"error":{{"message":{}}}}})", json::Encode(std::string(message)))};
}

SttResponse RouteRequest(const SttRequest& request, const TranscribeFn& transcribe) {
  std::string_view path = request.Target;
  // Without a "?" find gives npos and the whole target stays. The query goes first, so that the
  // slash in "/health/?x=1" is then at the end and can be trimmed.
  path = path.substr(0, path.find('?'));
  path = TrimRight(path, "/");
  if (request.Method == "POST" && (path == "/v1/audio/transcriptions" || path == "/audio/transcriptions")) {
    return Transcribe(request, transcribe);
  }
  if (request.Method == "GET" && (path == "/health" || path == "/v1/health"))
    return {200, std::string(kHealth)};
  if (request.Method == "GET" && path == "/v1/models") return {200, std::string(kModels)};
  return ErrorResponse(404, "not found");
}

std::vector<MultipartPart> ParseMultipart(std::string_view body, std::string_view boundary) {
  const std::string delimiter = fmt::format("--{}", boundary);
  std::vector<MultipartPart> parts;
  // Whatever stands before the first delimiter is skipped.
  size_t at = body.find(delimiter);
  if (at == std::string_view::npos) return parts;
  while (true) {
    const size_t position = at + delimiter.size();
    // Two dashes right after the delimiter mark the end of the form.
    if (position > body.size() || body.substr(position, 2) == "--") break;
    const size_t head_end = body.find("\r\n\r\n", position);
    if (head_end == std::string_view::npos) break;
    const size_t data_start = head_end + 4;
    const size_t next = body.find(delimiter, data_start);
    if (next == std::string_view::npos) break;
    std::string_view data = body.substr(data_start, next - data_start);
    // The line break before a delimiter belongs to the delimiter, so "one\r\n--b" yields "one".
    // Just one is removed, which keeps line breaks that are the data's own.
    if (data.ends_with("\r\n")) data.remove_suffix(2);

    MultipartPart part{.Data = data};
    // The repaired head is a copy that ends with this round, so the name and filename are stored
    // as strings, while Data goes on looking into body.
    const std::string head = utf8::Repair(body.substr(position, head_end - position));
    for (const std::string_view line : Split(head, "\r\n")) {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!IsNamed(line.substr(0, colon), "content-disposition")) continue;
      for (const std::string_view raw : Split(line.substr(colon + 1), ";")) {
        const std::string_view piece = Trim(raw);
        // The prefix must open the piece, so "filename=" is not mistaken for "name=".
        if (const auto name = CutPrefix(piece, "name=")) part.Name = StripQuotes(*name);
        if (const auto filename = CutPrefix(piece, "filename="))
          part.Filename = std::string(StripQuotes(*filename));
      }
    }
    parts.push_back(std::move(part));
    // The delimiter that ended this part also opens the next one.
    at = next;
  }
  return parts;
}

std::string WriteResponse(const SttResponse& response) {
  const std::string retry =
      response.RetryAfter ? fmt::format("Retry-After: {}\r\n", *response.RetryAfter) : std::string();
  // The retry text is either empty or a whole line with its own line break, so it can stand
  // directly before "Connection" without leaving a blank line that would end the head early.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}Connection: "
      "close\r\n\r\n{}",
      response.Status, Reason(response.Status), response.Body.size(), retry, response.Body);
}

}  // namespace qv::dictation::server
