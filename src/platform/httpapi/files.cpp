#include "platform/httpapi/files.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "os/file.h"

namespace qv::httpapi {
namespace {

constexpr int64_t kPieceBytes = 256 << 10;

struct ByteRange {
  int64_t Begin = 0;
  int64_t End = 0;  // One past the last byte.
};

// "5-9", "5-" or "-5", cut to the file. Nothing when it is malformed or holds no byte of the file.
std::optional<ByteRange> ParseRange(std::string_view text, int64_t size) {
  const auto [first_text, last_text, has_dash] = Cut(Trim(text), "-");
  const std::optional<int64_t> last = last_text.empty() && !first_text.empty() ? size : ParseInt(last_text);
  const std::optional<int64_t> first = first_text.empty() ? 0 : ParseInt(first_text);
  if (!has_dash || !first || !last || *last < 0) return std::nullopt;
  const ByteRange range = first_text.empty() ? ByteRange{size - std::min(*last, size), size}
                                             : ByteRange{*first, std::min(*last, size - 1) + 1};
  return range.Begin < range.End ? std::optional(range) : std::nullopt;
}

std::optional<Time> DateHeader(const Request& request, std::string_view name) {
  return ParseTime(request.Header(name), httpx::kDatePattern).Optional();
}

// The status that the request's conditions call for in place of the file. Files have no entity tag.
std::optional<int> UnmetCondition(const Request& request, Time modified) {
  if (request.Headers.Has("If-Match")) {
    if (request.Header("If-Match") != "*") return 412;
  } else if (const auto since = DateHeader(request, "If-Unmodified-Since"); since && modified > *since) {
    return 412;
  }
  if (request.Headers.Has("If-None-Match")) {
    if (request.Header("If-None-Match") == "*") return 304;
  } else if (const auto since = DateHeader(request, "If-Modified-Since"); since && modified <= *since) {
    return 304;
  }
  return std::nullopt;
}

// The one range asked for. Whoever asks for several, or for one of an older version, gets the whole file.
std::optional<std::string> RequestedRange(const Request& request, Time modified) {
  if (request.Headers.Has("If-Range") && DateHeader(request, "If-Range") != modified) return std::nullopt;
  std::optional<std::string> range = CutPrefix(request.Header("Range"), "bytes=");
  return range && range->contains(',') ? std::nullopt : range;
}

Status Copy(const os::File& file, ByteRange range, BodyWriter& out) {
  for (int64_t offset = range.Begin; offset < range.End; offset += kPieceBytes) {
    const std::string piece =
        TRY(file.ReadAt(offset, static_cast<size_t>(std::min(kPieceBytes, range.End - offset))));
    TRY(out.Write(piece));
  }
  return {};
}

}  // namespace

Response ServeFile(const Request& request, std::string_view path, httpx::Headers headers) {
  Result<os::File> file = os::File::Open(path);
  const Result<os::FileInfo> info = file ? file->Stat() : file.error();
  if (!info && !info.Is(os::kErrNotExist)) return PlainError(500, "500 Internal Server Error");
  if (!info || !info->IsRegular()) return PlainError(404, "404 page not found");

  const Time modified = std::chrono::floor<std::chrono::seconds>(info->ModTime);
  const std::string last_modified = FormatTime(modified, httpx::kDatePattern);
  if (const std::optional<int> status = UnmetCondition(request, modified)) {
    return {.Status = *status, .Headers = {{"Last-Modified", last_modified}}};
  }

  Response response{.Headers = std::move(headers)};
  response.Headers.Set("Last-Modified", last_modified);
  response.Headers.Set("Accept-Ranges", "bytes");
  std::optional<ByteRange> range = ByteRange{0, info->Size};
  if (const std::optional<std::string> requested = RequestedRange(request, modified)) {
    range = ParseRange(*requested, info->Size);
    if (!range) {
      response = PlainError(416, "invalid range");
      response.Headers.Set("Content-Range", fmt::format("bytes */{}", info->Size));
      return response;
    }
    response.Status = 206;
    response.Headers.Set("Content-Range",
                         fmt::format("bytes {}-{}/{}", range->Begin, range->End - 1, info->Size));
  }
  response.StreamLength = range->End - range->Begin;
  response.Stream = [file = std::make_shared<os::File>(std::move(*file)), range](
                        const Context&, BodyWriter& out) { return Copy(*file, *range, out); };
  return response;
}

}  // namespace qv::httpapi
