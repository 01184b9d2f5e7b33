/*
 * Looks up a request's path and query values and reads its body under a limit. The body can be
 * read once, so a handler picks one of ReadBody, StreamBody and the JSON binders, which go through
 * JSONText. Each of them reports a failed read and an oversized body as errors of different kinds.
 */
#include "platform/httpapi/request.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"

namespace qv::httpapi {

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [wildcard, value] : PathValues) {
    if (wildcard == name) return value;
  }
  return {};
}

std::optional<int64_t> Request::PathInt(std::string_view name) const { return ParseInt(PathValue(name)); }

std::optional<int64_t> Request::PathID(std::string_view name) const {
  // An empty optional compares below any number, so a value that did not parse fails this test
  // too.
  const std::optional<int64_t> id = PathInt(name);
  return id > 0 ? id : std::nullopt;
}

std::string Request::Query(std::string_view name) const { return url::Values::Parse(RawQuery).Get(name); }

std::vector<std::string> Request::QueryAll(std::string_view name) const {
  return url::Values::Parse(RawQuery).GetAll(name);
}

std::optional<int64_t> Request::QueryInt(std::string_view name, int64_t min, int64_t max) const {
  const std::optional<int64_t> value = ParseInt(Query(name));
  return value >= min && value <= max ? value : std::nullopt;
}

namespace {

Error AsUnreadable(const Error& error) { return error.WithKind(kErrUnreadableBody); }

}  // namespace

Error TooLarge(size_t limit) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = kKiB * kKiB;
  constexpr size_t kGiB = kMiB * kKiB;
  // Picks the largest unit that divides the limit evenly, so nothing is rounded: 8388608 gives "8
  // MiB", but 1536 stays "1536 bytes".
  const std::string most = limit % kGiB == 0   ? fmt::format("{} GiB", limit / kGiB)
                           : limit % kMiB == 0 ? fmt::format("{} MiB", limit / kMiB)
                           : limit % kKiB == 0 ? fmt::format("{} KiB", limit / kKiB)
                                               : fmt::format("{} bytes", limit);
  return Error("request body too large: a body may hold at most " + most).WithKind(kErrRequestTooLarge);
}

Result<std::string> ReadBody(const Request& request, size_t limit) {
  // One byte past the limit tells a body that fills it from one that goes on.
  Result<std::string> text = httpx::ReadUpTo(request.Body, limit + 1);
  if (!text) return AsUnreadable(text.error());
  if (text->size() > limit) return TooLarge(limit);
  return text;
}

Status StreamBody(const Request& request, size_t limit, const std::function<Status(std::string_view)>& sink) {
  std::vector<char> block(64 << 10);
  size_t total = 0;
  while (true) {
    const Result<size_t> got = request.Body.Read(block);
    if (!got) return AsUnreadable(got.error());
    if (*got == 0) return {};
    total += *got;
    // Checked before the piece is handed on, so `sink` gets no byte past the limit. With a limit
    // of 100 KiB and two reads of 64 KiB, it gets the first one only.
    if (total > limit) return TooLarge(limit);
    TRY(sink(std::string_view(block.data(), *got)));
  }
}

Result<std::string> internal::JSONText(const Request& request, size_t limit, bool& cut) {
  Result<std::string> text = httpx::ReadUpTo(request.Body, limit + 1);
  if (!text) return AsUnreadable(text.error());
  cut = text->size() > limit;
  // Drops the extra byte, so a value counts only if it ends within the limit. If decoding then
  // fails, BindJSON uses `cut` to answer too large instead of broken.
  if (cut) text->resize(limit);
  // A body that is blank only as far as the limit is not known to be empty.
  if (!cut && text->find_first_not_of(" \t\r\n") == std::string::npos) return kErrEmptyBody;
  return text;
}

}  // namespace qv::httpapi
