/*
 * Wraps Beast's parser so that a connection can feed it bytes as they arrive. Feed appends to
 * Input, and Put advances Taken past what the parser consumed. For each request, ParseHead is
 * repeated with more input until it gives true, then Head may be called, and ParseBody runs until
 * BodyDone. Reset then starts the next request on the bytes left over.
 */
#include "platform/httpapi/request_parser.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

namespace qv::httpapi {

namespace http = boost::beast::http;

struct RequestParser::State {
  // The view points into Input, so it does not outlive the next Feed.
  std::string_view Pending() const { return std::string_view(Input).substr(Taken); }

  // How much of `bytes`, the front of Pending(), the parser took.
  Result<size_t> Put(std::string_view bytes) {
    boost::beast::error_code error;
    const size_t count = Parser->put(boost::asio::buffer(bytes.data(), bytes.size()), error);
    Taken += count;
    if (error == http::error::header_limit) return kErrHeadTooLarge;
    // These two only say that the parser paused, for more input or for room in the body buffer.
    // What it took so far still counts.
    if (error && error != http::error::need_more && error != http::error::need_buffer) {
      return Error(error.message());
    }
    return count;
  }

  size_t MaxHeadBytes = 0;
  size_t HeadBytes = 0;
  std::string Input;
  size_t Taken = 0;
  std::optional<http::request_parser<http::buffer_body>> Parser;
};

RequestParser::RequestParser(size_t max_head_bytes) : state_(std::make_unique<State>()) {
  state_->MaxHeadBytes = max_head_bytes;
  Reset();
}

RequestParser::~RequestParser() = default;

void RequestParser::Feed(std::string_view bytes) {
  // Drops the consumed bytes and sets Taken back to 0 in one step. Unconsumed bytes move to the
  // front, ahead of the new ones.
  state_->Input.erase(0, std::exchange(state_->Taken, 0));
  state_->Input += bytes;
}

bool RequestParser::HasInput() const { return !state_->Pending().empty(); }

void RequestParser::Reset() {
  state_->HeadBytes = 0;
  // A Beast parser handles a single message, so each request gets a new one, and its limits must
  // be set again. Input is left alone, since it may already hold the next request.
  state_->Parser.emplace();
  state_->Parser->header_limit(static_cast<uint32_t>(state_->MaxHeadBytes));
  state_->Parser->body_limit(std::numeric_limits<uint64_t>::max());  // Each handler has its own.
}

Result<bool> RequestParser::ParseHead() {
  if (!HasInput()) return false;
  // Beast's own limit does not count the lines that it took in earlier calls.
  const size_t room = state_->MaxHeadBytes - state_->HeadBytes;
  // With a maximum of 100 bytes and 60 taken, 40 are offered. If these do not complete the head,
  // it is too large, even when the parser left an unfinished line among them.
  const std::string_view offered = state_->Pending().substr(0, room);
  state_->HeadBytes += TRY(state_->Put(offered));
  const auto& parser = *state_->Parser;
  if (!parser.is_header_done()) return offered.size() == room ? Result<bool>(kErrHeadTooLarge) : false;
  // Without chunked framing, nothing would tell where such a body ends and the next request
  // begins.
  if (parser.get().count(http::field::transfer_encoding) > 0 && !parser.chunked()) {
    return Error("unsupported transfer encoding");
  }
  return true;
}

RequestHead RequestParser::Head() const {
  const auto& message = state_->Parser->get();
  RequestHead head{.Method = std::string(message.method_string()),
                   .Target = std::string(message.target()),
                   .IsHttp11 = message.version() >= 11,
                   .KeepAlive = state_->Parser->keep_alive()};
  for (const auto& field : message) head.Headers.Add(field.name_string(), field.value());
  return head;
}

Result<size_t> RequestParser::ParseBody(std::span<char> buffer) {
  // The parser writes at `data` and lowers `size` by what it wrote, so the difference at the end
  // is the number of bytes delivered.
  auto& body = state_->Parser->get().body();
  body.data = buffer.data();
  body.size = buffer.size();
  while (!BodyDone() && body.size > 0 && HasInput()) {
    // What the parser leaves lying is an unfinished chunk header or trailer, which must not grow without end.
    const std::string_view offered = state_->Pending().substr(0, state_->MaxHeadBytes);
    if (TRY(state_->Put(offered)) > 0) continue;
    if (offered.size() == state_->MaxHeadBytes) return Error("chunk header too large");
    break;
  }
  return buffer.size() - body.size;
}

bool RequestParser::BodyDone() const { return state_->Parser->is_done(); }

std::string_view ReasonPhrase(int status) { return http::obsolete_reason(http::int_to_status(status)); }

}  // namespace qv::httpapi
