// URLs as people write them: parsing, rendering, percent-encoding and query strings.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/collections.h"
#include "base/result.h"

namespace qv::url {

// Both leave letters, digits and "-_.~" alone. `QueryEscape` writes a space as "+" and escapes all the
// rest; `PathEscape` makes one path segment, so it escapes "/" but keeps "$&+:=@".
std::string QueryEscape(std::string_view text);
std::string PathEscape(std::string_view text);

// Both fail on a "%" without two hexadecimal digits. Only `QueryUnescape` reads "+" as a space.
Result<std::string> QueryUnescape(std::string_view text);
Result<std::string> PathUnescape(std::string_view text);

// The decoded parameters of a query string or a form.
class Values {
 public:
  Values() = default;
  Values(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

  // Pairs that are badly escaped or hold a bare ";" are left out.
  static Values Parse(std::string_view query);

  bool Has(std::string_view name) const { return values_.contains(name); }
  std::string Get(std::string_view name) const;  // The first value, or "".
  std::vector<std::string> GetAll(std::string_view name) const { return FindOr(values_, name); }
  const StringMap<std::vector<std::string>>& All() const { return values_; }
  bool empty() const { return values_.empty(); }

  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  // "a=1&b=x+y", sorted by name.
  std::string Encode() const;

 private:
  StringMap<std::vector<std::string>> values_;
};

struct UserInfo {
  std::string Name{};
  std::optional<std::string> Password{};
};

// scheme://user:password@host/path?query#fragment, or scheme:opaque?query#fragment. The fields are
// decoded, except `Opaque` and those named "Raw".
struct URL {
  std::string Scheme{};  // In lower case.
  std::string Opaque{};
  std::optional<UserInfo> User{};
  std::string Host{};  // As written, with its port and an IPv6 address's brackets.
  std::string Path{};
  std::string RawPath{};  // How `Path` was written; ignored once it no longer spells `Path`.
  std::string RawQuery{};
  std::string Fragment{};
  std::string RawFragment{};  // As `RawPath`.

  std::string Hostname() const;  // Without port and brackets.
  std::string Port() const;      // "" when none is written.
  std::string EscapedPath() const;
  Values Query() const { return Values::Parse(RawQuery); }

  // Whether the scheme is http or https and there is a host.
  bool IsHttp() const;

  // The scheme, "://" and `Host`.
  std::string Origin() const;

  // The escaped path ("/" when empty) and the query, as an HTTP request line carries them.
  std::string RequestTarget() const;

  // The whole URL, password included.
  std::string String() const;

  // The URL that `reference` names when it is found at this one (RFC 3986, section 5).
  URL Resolve(const URL& reference) const;
};

// Reads an absolute URL or a relative reference. Spaces and non-ASCII text may stand unescaped in the
// path, query and fragment. Control characters, a bad escape, a bad host or port and the form
// "user@host:path" are refused. The error never repeats the text, which may hold a password.
Result<URL> Parse(std::string_view text);

// "host:port", with brackets around an IPv6 address.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The text with the password of every URL in it replaced by "[redacted]": what lies between a URL's first
// ":" after "://" and the last "@" before the next blank or quote. A user name alone or a port stays.
std::string RedactUrlCredentials(std::string_view text);

}  // namespace qv::url
