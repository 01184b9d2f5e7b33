// The input is what a client sent on one connection.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"
#include "fuzz/harness.h"
#include "platform/httpapi/request_parser.h"

namespace qv::fuzz {
namespace {

constexpr size_t kMaxHead = 512;

// Reads requests from bytes that arrive in pieces of one size.
class Connection {
 public:
  Connection(std::string_view bytes, size_t piece_size) : rest_(bytes), piece_size_(piece_size) {}

  // All requests up to the first that is bad or incomplete, as one text.
  std::string ReadAll() {
    std::string requests;
    while (const Result<std::string> request = ReadRequest()) requests += *request;
    return requests;
  }

 private:
  Status Receive() {
    if (rest_.empty()) return Error("closed");
    const std::string_view piece = rest_.substr(0, piece_size_);
    parser_.Feed(piece);
    rest_.remove_prefix(piece.size());
    return {};
  }

  Result<std::string> ReadHead() {
    while (!TRY(parser_.ParseHead())) TRY(Receive());
    const httpapi::RequestHead head = parser_.Head();
    Require(httpx::IsToken(head.Method) && !head.Target.empty() && !ContainsAnyChar(head.Target, " \r\n"));
    Require(head.Headers.Validate().has_value());

    std::string text = fmt::format("{} {} {} {}\n", head.Method, head.Target, head.IsHttp11, head.KeepAlive);
    for (const auto& [name, value] : head.Headers) text += fmt::format("{}: {}\n", name, value);
    return text;
  }

  Result<std::string> ReadRequest() {
    parser_.Reset();
    std::string text = TRY(ReadHead());
    std::array<char, 16> buffer{};
    while (!parser_.BodyDone()) {
      const size_t count = TRY(parser_.ParseBody(buffer));
      text.append(buffer.data(), count);
      if (count == 0 && !parser_.BodyDone()) TRY(Receive());
    }
    return text + "\n\n";
  }

  httpapi::RequestParser parser_{kMaxHead};
  std::string_view rest_;
  size_t piece_size_;
};

}  // namespace

// What is served must not depend on how the network happened to split the bytes.
void Run(std::string_view input) {
  const std::string whole = Connection(input, input.size()).ReadAll();
  for (const size_t piece_size : {1, 7}) RequireEqual(Connection(input, piece_size).ReadAll(), whole);
}

}  // namespace qv::fuzz
