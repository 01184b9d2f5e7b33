/*
 * Reads a raw HTTP answer into a status and a UTF-8 body, and uses that to ask a local port
 * whether it is healthy. ProbeLocalStt sends one request and passes the bytes that came back to
 * ParseHttpResponse, which hands the body to DecodeChunked when the head declares chunked coding.
 * Nothing is kept between calls, and input that does not parse becomes an empty optional or false.
 */
#include "dictation/http/message.h"

#include <charconv>

#include "base/ascii.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/httpapi/exchange.h"

namespace qv::dictation::http {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Hexadecimal digits of either case after at most one "+", within 64 bits.
std::optional<uint64_t> ChunkSize(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t size = 0;
  // For an unsigned type from_chars takes no sign, so "-1" and "++3" fail. The end must be reached
  // as well: "0x5" would read as 0 and stop at the "x". Seventeen digits such as 10000000000000000
  // overflow and are refused.
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), size, 16);
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return size;
}

bool IsHttpSpace(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// Three characters that read as an unsigned decimal: three digits, or "+" and two.
std::optional<uint16_t> StatusCode(std::string_view token) {
  if (token.size() != 3) return std::nullopt;
  const std::string_view digits = token.starts_with('+') ? token.substr(1) : token;
  uint16_t code = 0;
  for (const char c : digits) {
    if (!ascii::IsDigit(c)) return std::nullopt;
    code = static_cast<uint16_t>(code * 10 + (c - '0'));
  }
  return code;
}

}  // namespace

std::optional<std::string> DecodeChunked(std::string_view data) {
  std::string out;
  while (true) {
    const size_t line_end = data.find(kLineEnd);
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::string_view line = data.substr(0, line_end);
    if (!utf8::IsValid(line)) return std::nullopt;
    // An extension after ";" is dropped before the size is read: "5;x=1" gives 5.
    const auto size = ChunkSize(Trim(line.substr(0, line.find(';'))));
    if (!size) return std::nullopt;
    data.remove_prefix(line_end + kLineEnd.size());
    if (*size == 0) return out;
    // A size of 5 followed by just "hel" gives "hel". Followed by "hello" and nothing more, it
    // goes round again and fails for want of a size line.
    if (data.size() < *size) {
      out.append(data);
      return out;
    }
    // At least *size bytes remain here, so the sum below cannot wrap around.
    out.append(data.substr(0, *size));
    // The line end after the data is skipped unread.
    data.remove_prefix(std::min<uint64_t>(data.size(), *size + kLineEnd.size()));
  }
}

std::optional<Response> ParseHttpResponse(std::string_view raw) {
  const std::string_view status_line = raw.substr(0, raw.find(kLineEnd));
  if (!utf8::IsValid(status_line)) return std::nullopt;
  const auto tokens = FieldsFunc(status_line, IsHttpSpace);
  if (tokens.size() < 2 || tokens[0].size() < 5 || !tokens[0].starts_with("HTTP/")) return std::nullopt;
  const auto status = StatusCode(tokens[1]);
  if (!status) return std::nullopt;

  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  // Lower-casing makes the search below ignore case; spacing still counts, with exactly one space
  // after the colon.
  const std::string head = ascii::ToLower(utf8::Repair(raw.substr(0, head_end)));
  std::string_view body = raw.substr(head_end + 4);
  // Declared out here because `body` becomes a view into it and is read by the return.
  std::optional<std::string> decoded;
  if (head.contains("transfer-encoding: chunked")) {
    decoded = DecodeChunked(body);
    if (!decoded) return std::nullopt;
    body = *decoded;
  }
  return Response{.Status = *status, .Body = utf8::Repair(body)};
}

bool ProbeLocalStt(uint16_t port) {
  const std::string request =
      fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  const auto raw = httpapi::ExchangeOnce("127.0.0.1", port, request, 1s);
  if (!raw) return false;
  const auto response = ParseHttpResponse(*raw);
  if (!response || response->Status != 200) return false;
  const auto body = json::Parse(response->Body);
  if (!body || !body->IsObject()) return false;
  const json::Value* status = body->Find("status");
  return status != nullptr && status->IsString() && status->AsString() == "ok";
}

}  // namespace qv::dictation::http
