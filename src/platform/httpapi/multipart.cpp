#include "platform/httpapi/multipart.h"

#include <string_view>

#include "base/text.h"
#include "platform/httpx/headers.h"

namespace qv::httpapi {
namespace {

// A parameter of a header value such as `form-data; name="file"`, or empty.
std::string Parameter(std::string_view header, std::string_view wanted) {
  for (std::string_view rest = Cut(header, ";").After; !rest.empty(); rest = Cut(rest, ";").After) {
    const auto [name, after, found] = Cut(rest, "=");
    rest = TrimLeft(after);
    std::string value(Trim(Cut(rest, ";").Before));
    if (rest.starts_with('"')) {
      value.clear();
      for (rest.remove_prefix(1); !rest.empty() && rest.front() != '"'; rest.remove_prefix(1)) {
        if (rest.starts_with(R"(\")") || rest.starts_with(R"(\\)")) rest.remove_prefix(1);
        value += rest.front();
      }
    }
    if (EqualFold(Trim(name), wanted)) return value;
  }
  return {};
}

// `text` follows a boundary: the rest of its line, the headers, a blank line and the content.
Result<FormPart> ParsePart(std::string_view text) {
  const auto [head, content, found] = Cut(text, "\r\n\r\n");
  if (!found) return Error("multipart: malformed part");
  FormPart part{.Content = std::string(content)};
  for (const std::string_view line : Lines(head)) {
    if (!StartsWithFold(line, "Content-Disposition:")) continue;
    part.Name = Parameter(line, "name");
    const std::string filename = Parameter(line, "filename");
    part.Filename = filename.substr(filename.find_last_of("/\\") + 1);
  }
  return part;
}

}  // namespace

Result<std::vector<FormPart>> ReadMultipartForm(const Request& request, size_t limit) {
  const std::string content_type = request.Header("Content-Type");
  const std::string boundary = Parameter(content_type, "boundary");
  if (httpx::MediaType(content_type) != "multipart/form-data" || boundary.empty()) {
    return Error("request Content-Type isn't multipart/form-data");
  }
  const std::string body = TRY(ReadBody(request, limit)).insert(0, "\r\n");
  const std::string delimiter = "\r\n--" + boundary;
  std::vector<FormPart> parts;
  for (std::string_view rest = Cut(body, delimiter).After; !rest.starts_with("--");) {
    const auto [text, after, found] = Cut(rest, delimiter);
    if (!found) return Error("multipart: unexpected EOF");
    parts.push_back(TRY(ParsePart(text)));
    rest = after;
  }
  return parts;
}

}  // namespace qv::httpapi
