/*
 * Builds one SttRequest from the pieces a callback hands over. The bytes are gathered until the
 * blank line that ends the head, the head is parsed, and its headers then decide when the body is
 * complete. Size limits are checked while reading, so an oversized request ends early with an
 * answer of its own.
 */
#include "dictation/server/request.h"

#include "base/ascii.h"
#include "base/text.h"
#include "base/utf8.h"
#include "dictation/http/message.h"

namespace qv::dictation::server {
namespace {

constexpr size_t kMaxHead = 65536;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

RequestAnswered BodyTooLarge() { return RequestAnswered{ErrorResponse(413, "request too large")}; }
// The leading line break is the one that ends the chunk before, so a size line such as "10" is not
// taken for the last chunk.
constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";

std::optional<uint64_t> ContentLength(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (!ascii::IsDigits(value)) return std::nullopt;
  uint64_t length = 0;
  for (const char digit : value) {
    // Checked before the multiplication, so that length * 10 + 9 still fits in 64 bits.
    if (length > (UINT64_MAX - 9) / 10) return std::nullopt;
    length = length * 10 + static_cast<uint64_t>(digit - '0');
  }
  return length;
}

struct Head {
  SttRequest Request;
  bool Chunked = false;
  std::optional<uint64_t> Length;
};

Head ParseHead(std::string_view raw) {
  Head head;
  const std::string text = utf8::Repair(raw);
  const auto lines = Split(text, "\r\n");
  const auto tokens = Fields(lines.front());
  if (!tokens.empty()) head.Request.Method = tokens[0];
  if (tokens.size() > 1) head.Request.Target = tokens[1];
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = ascii::ToLower(Trim(lines[i].substr(0, colon)));
    const std::string_view value = Trim(lines[i].substr(colon + 1));
    if (name == "transfer-encoding") {
      head.Chunked = ascii::ToLower(value).contains("chunked");
    } else if (name == "content-length") {
      head.Length = ContentLength(value);
    } else if (name == "content-type") {
      // Copied into a string, since value only looks into locals of this function.
      head.Request.ContentType = value;
    }
  }
  return head;
}

}  // namespace

RequestOutcome ReadRequest(const PieceReader& next) {
  std::string received;
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    auto piece = next();
    if (!piece) return RequestFailed{piece.error()};
    if (!*piece) return RequestQuiet{};
    received += **piece;
    // Searched over all that came so far, because the four bytes may be split between two pieces.
    head_end = received.find(kHeadEnd);
    if (head_end == std::string::npos && received.size() > kMaxHead) {
      return RequestAnswered{ErrorResponse(431, "headers too large")};
    }
  }
  Head head = ParseHead(std::string_view(received).substr(0, head_end));
  if (head.Length && *head.Length > kMaxBody) return BodyTooLarge();
  std::string body = received.substr(head_end + kHeadEnd.size());
  received.clear();

  // Where the search for the last chunk goes on from, so that a long body is not searched again.
  size_t searched = 0;
  const auto complete = [&] {
    if (!head.Chunked) return !head.Length || body.size() >= *head.Length;
    // A body without any data starts with its last chunk, which then has no line break before it.
    if (body.size() >= 5 && body.starts_with("0\r\n\r\n")) return true;
    // The mark is 7 bytes long, so up to 6 of them may have ended the last search: after 100 bytes
    // the next one starts at 94.
    const size_t from = searched >= 6 ? searched - 6 : 0;
    searched = body.size();
    return body.find(kLastChunk, from) != std::string::npos;
  };
  bool done = complete();
  while (!done && body.size() <= kMaxBody) {
    auto piece = next();
    if (!piece) return RequestFailed{piece.error()};
    if (!*piece) break;
    body += **piece;
    done = complete();
  }
  // A chunked body that goes on past the limit would decode to nothing and be answered as one without a file.
  if (!done && body.size() > kMaxBody) return BodyTooLarge();
  if (head.Chunked) {
    body = http::DecodeChunked(body).value_or("");
  } else if (head.Length && body.size() > *head.Length) {
    // Bytes past the declared length are not part of this body.
    body.resize(*head.Length);
  }
  head.Request.Body = std::move(body);
  return std::move(head.Request);
}

}  // namespace qv::dictation::server
