/*
 * Splits URL text into parts and writes them back, with a set of permitted characters for each
 * place. `Parse` takes off the fragment, the query and the scheme in that order and leaves the
 * rest to `ParseHierarchy`, which fills in user, host and path. Path and fragment are kept both
 * decoded and as written, and `Spelling` uses the written form while the two agree. `Resolve`
 * merges two URLs on their escaped paths. `RedactUrlCredentials` stands apart: it scans free text
 * and parses nothing.
 */
#include "base/url.h"

#include <algorithm>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/ascii.h"
#include "base/text.h"
#include "base/utf8.h"

// Boost.URL does the percent-encoding. The splitting is ours, since its parser holds to the letter of
// RFC 3986 and so refuses what operators paste: a space in a path, an "@" in a password.
namespace qv::url {
namespace {

namespace urls = boost::urls;
using CharSet = urls::grammar::lut_chars;

// What may stand unescaped in each place.
constexpr CharSet kUnreserved = urls::unreserved_chars;
// Without "/", so `PathEscape` writes it as "%2F" and the text stays one segment. "?" and "#" are
// missing here and in the path set, as they would end the path.
constexpr CharSet kSegmentChars = kUnreserved + "$&+:=@";
constexpr CharSet kPathChars = kSegmentChars + "/,;";
constexpr CharSet kFragmentChars = kPathChars + "?!()*";
// Leaves out ":" and "@", which delimit the user part, so a password that holds them is escaped
// and reads back whole.
constexpr CharSet kUserChars = kUnreserved + "$&+,;=";
constexpr CharSet kHostChars = kUserChars + "!'()*:[]";

// What is accepted beyond that in text that comes already escaped.
constexpr CharSet kTolerated = CharSet("!'()*[]");
constexpr CharSet kWrittenUserChars = kUserChars + "!'()*:@%";

// No set passed in here contains "%", so a percent sign in the text comes out as "%25". `Spelling`
// relies on that.
std::string Escape(std::string_view text, const CharSet& allowed) { return urls::encode(text, allowed); }

bool AllIn(std::string_view text, const CharSet& allowed) {
  return std::ranges::all_of(text, [&](char c) { return allowed(c); });
}

// The form in which a decoded text was written, as long as that still spells it: "%2F" is not "/".
std::string Spelling(const std::string& decoded, const std::string& written, const CharSet& allowed) {
  // Differs when the decoded text was changed after parsing, or when the written one does not
  // decode. The written form is then stale and the text is escaped afresh.
  if (PathUnescape(written).Optional() != decoded) return Escape(decoded, allowed);
  // "/a%2Fb c" is first escaped to "/a%252Fb%20c", and then "%25" turns back into "%", which gives
  // "/a%2Fb%20c". A written "%25" becomes "%2525" and comes back as "%25".
  return ReplaceAll(Escape(written, allowed + kTolerated), "%25", "%");  // Its escapes stay as they are.
}

// The offset of the colon that ends a scheme, or nothing.
std::optional<size_t> SchemeEnd(std::string_view text) {
  const auto end = std::ranges::find_if_not(
      text, [](char c) { return ascii::IsAlnum(c) || c == '+' || c == '-' || c == '.'; });
  // The first test also covers an empty text, so `front` is not reached without a character.
  // "a/b:c" stops at the slash and has no scheme.
  if (end == text.end() || *end != ':' || !ascii::IsLetter(text.front())) return std::nullopt;
  return static_cast<size_t>(end - text.begin());
}

Halves<std::string_view> CutPort(std::string_view host) {
  const auto cut = CutLast(host, ":");
  // The digits are what tells a port from the tail of an address: in "[::1]" the last colon is
  // followed by "1]", so the host stays whole. An empty port, as in "h:", counts as one.
  if (cut.Found && std::ranges::all_of(cut.After, ascii::IsDigit)) return cut;
  return {.Before = host};
}

Result<std::string> ParseHost(std::string_view written) {
  const std::string_view name = CutPort(written).Before;
  const bool bracketed = name.starts_with('[');
  if (bracketed && !name.contains(']')) return Errorf("missing ']' in host");
  // For "h:8a" `CutPort` finds no port, so the name is still the whole text, colon included. In
  // brackets, whatever follows "]" other than a port fails: "[::1]x".
  if (bracketed ? !name.ends_with(']') : written.contains(':') && name == written) {
    return Errorf("invalid port after host");
  }

  // An escape may stand for non-ASCII text or the "%" of an IPv6 zone, but may not hide a delimiter.
  constexpr CharSet kWrittenHostChars = kHostChars + '%';
  const auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  const auto hides_ascii = [](std::string_view after_percent) {
    // A first hex digit below 8 means a byte below 0x80, so "%2F" is refused and "%C3" may pass.
    // "%25" is the exception.
    return !after_percent.starts_with("25") && !after_percent.empty() &&
           ascii::HexValue(after_percent[0]) < 8;
  };
  // The first piece stands before any percent sign and is skipped below. Even an empty text splits
  // into one piece, so `begin() + 1` is valid.
  const std::vector<std::string_view> pieces = Split(written, "%");
  if (std::ranges::any_of(written, [&](char c) { return is_ascii(c) && !kWrittenHostChars(c); }) ||
      std::any_of(pieces.begin() + 1, pieces.end(), hides_ascii)) {
    return Errorf("invalid character in host name");
  }
  return PathUnescape(written);
}

Result<UserInfo> ParseUserInfo(std::string_view written) {
  // Cut at the first colon, so a password may contain more of them but a name may not.
  const auto [name, password, has_password] = Cut(written, ":");
  // Not the error of `PathUnescape`, which would show a piece of the password.
  if (!AllIn(written, kWrittenUserChars) || !PathUnescape(written)) return Errorf("invalid userinfo");
  UserInfo user;
  // Neither part can fail after the check above: the whole decoded, and a colon cannot lie inside
  // a complete escape.
  user.Name = TRY(PathUnescape(name));
  // "user:" has an empty password and "user" has none, and `RenderAuthority` keeps the two apart.
  if (has_password) user.Password = TRY(PathUnescape(password));
  return user;
}

Status SetPath(URL& url, std::string_view written) {
  // Decoded first, so that on a bad escape neither field is changed.
  url.Path = TRY(PathUnescape(written));
  url.RawPath = written;
  return {};
}

// Reads what stands between the scheme and the query.
Status ParseHierarchy(URL& url, std::string_view rest) {
  // With a scheme but no slash, as in "mailto:x", the text is kept whole and is not decoded.
  if (!rest.starts_with('/') && !url.Scheme.empty()) {
    url.Opaque = rest;
    return {};
  }
  // Can fail just for text without a scheme, since what follows a scheme begins with a slash here.
  // "1a:b" is refused, as its first character cannot begin a scheme.
  if (Cut(rest, "/").Before.contains(':')) return Errorf("first path segment in URL cannot contain colon");
  if (!rest.starts_with("//") || (url.Scheme.empty() && rest.starts_with("///"))) return SetPath(url, rest);

  rest.remove_prefix(2);
  const std::string_view authority = Cut(rest, "/").Before;
  // The last "@" ends the user part, so "u:p@ss@h" has the host "h" and the password "p@ss".
  const auto [user, host, has_user] = CutLast(authority, "@");
  url.Host = TRY(ParseHost(has_user ? host : authority));
  if (has_user) url.User = TRY(ParseUserInfo(user));
  return SetPath(url, rest.substr(authority.size()));
}

std::string RenderAuthority(const URL& url) {
  std::string text = "//";
  if (url.User) {
    text += Escape(url.User->Name, kUserChars);
    if (url.User->Password) text += ":" + Escape(*url.User->Password, kUserChars);
    text += '@';
  }
  // The host is stored decoded, so the "%" of an IPv6 zone is written as "%25" again.
  return text + Escape(url.Host, kHostChars);
}

// The absolute path that an escaped `reference` names from an escaped `base`.
std::string ResolvePath(std::string_view base, std::string_view reference) {
  std::string merged(reference.empty() ? base : reference);
  if (!reference.empty() && !reference.starts_with('/')) {
    // A relative reference replaces what follows the base's last slash: "/a/b" and "c" make
    // "/a/c". Without a slash, `rfind` gives `npos`, which plus one is zero, and nothing is put in
    // front.
    merged.insert(0, base.substr(0, base.rfind('/') + 1));
  }
  if (merged.empty()) return merged;

  // These views point into `merged`, which must stay unchanged until the final join.
  const std::vector<std::string_view> segments = Split(TrimPrefix(merged, "/"), "/");
  std::vector<std::string_view> kept;
  for (std::string_view segment : segments) {
    // A ".." with nothing left to drop is ignored, so "/a/../../b" ends as "/b".
    if (segment == ".." && !kept.empty()) kept.pop_back();
    if (segment != "." && segment != "..") kept.push_back(segment);
  }
  // A final "." or ".." names a directory, and the empty segment keeps its slash: "/a/b/.."
  // becomes "/a/".
  if (IsOneOf(segments.back(), {".", ".."})) kept.emplace_back();
  return "/" + Join(kept, "/");
}

// The length of a URL's authority and path: up to the first white space or quote.
size_t CredentialPieceLength(std::string_view rest) {
  size_t at = 0;
  while (at < rest.size()) {
    if (rest[at] == '"' || rest[at] == '\'') break;
    const utf8::Decoded next = utf8::Decode(rest.substr(at));
    if (next.Valid() && utf8::IsSpace(next.Rune)) break;
    at += next.Size;
  }
  return at;
}

}  // namespace

std::string RedactUrlCredentials(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (;;) {
    const size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) {
      result += text;
      return result;
    }
    result += text.substr(0, scheme_end + 3);
    // Takes at least the three characters of "://" off the text in each round, so the loop ends.
    text.remove_prefix(scheme_end + 3);
    const std::string_view piece = text.substr(0, CredentialPieceLength(text));
    text.remove_prefix(piece.size());
    // A password may itself hold "@", so the last one ends it.
    const size_t colon = piece.find(':');
    const size_t at = piece.rfind('@');
    if (colon != std::string_view::npos && at != std::string_view::npos && colon < at) {
      result += piece.substr(0, colon + 1);
      result += "[redacted]";
      result += piece.substr(at);
    } else {
      result += piece;
    }
  }
}

std::string QueryEscape(std::string_view text) {
  // Spaces pass through the escaping and become "+" afterwards. A real plus is "%2B" by then, so
  // the two do not mix.
  return ReplaceAll(Escape(text, kUnreserved + ' '), " ", "+");
}

std::string PathEscape(std::string_view text) { return Escape(text, kSegmentChars); }

// The order matters: "+" becomes a space before decoding, so the plus that "%2B" yields is kept.
Result<std::string> QueryUnescape(std::string_view text) { return PathUnescape(ReplaceAll(text, "+", " ")); }

Result<std::string> PathUnescape(std::string_view text) {
  for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
    // `substr` stops at the end of the text, so an escape cut short, such as "%4", shows as fewer
    // than three characters.
    const std::string_view escape = text.substr(at, 3);
    if (escape.size() < 3 || !ascii::IsHexDigit(escape[1]) || !ascii::IsHexDigit(escape[2])) {
      return Errorf("invalid URL escape {}", Quoted(escape));
    }
  }
  // The loop above comes first because `pct_string_view` throws on a malformed escape.
  return urls::pct_string_view(text.data(), text.size()).decode();
}

Values::Values(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  for (const auto& [name, value] : pairs) Add(name, value);
}

Values Values::Parse(std::string_view query) {
  Values values;
  for (std::string_view pair : Split(query, "&")) {
    // A pair with a semicolon is dropped whole, not split there. One that does not decode is
    // dropped below, and the rest of the query still counts.
    if (pair.empty() || pair.contains(';')) continue;
    const auto written = Cut(pair, "=");
    const Result<std::string> name = QueryUnescape(written.Before);
    const Result<std::string> value = QueryUnescape(written.After);
    if (name && value) values.Add(*name, *value);
  }
  return values;
}

std::string Values::Get(std::string_view name) const {
  const std::vector<std::string>* values = FindOrNull(values_, name);
  // `front` needs a value to be there: `Set` and `Add` leave at least one under a name, and
  // `Remove` erases the entry itself.
  return values == nullptr ? "" : values->front();
}

void Values::Set(std::string_view name, std::string_view value) {
  values_[std::string(name)] = {std::string(value)};
}

void Values::Add(std::string_view name, std::string_view value) {
  values_[std::string(name)].emplace_back(value);
}

void Values::Remove(std::string_view name) { values_.erase(std::string(name)); }

std::string Values::Encode() const {
  std::vector<std::string> pairs;
  for (const auto& [name, values] : values_) {
    for (const std::string& value : values) pairs.push_back(QueryEscape(name) + "=" + QueryEscape(value));
  }
  return Join(pairs, "&");
}

std::string URL::Hostname() const {
  const std::string_view name = CutPort(Host).Before;
  // Takes the brackets off an IPv6 address: "[::1]:80" gives "::1", the form that `JoinHostPort`
  // expects.
  return std::string(name.starts_with('[') && name.ends_with(']') ? name.substr(1, name.size() - 2) : name);
}

std::string URL::Port() const { return std::string(CutPort(Host).After); }

std::string URL::EscapedPath() const { return Spelling(Path, RawPath, kPathChars); }

bool URL::IsHttp() const { return IsOneOf(Scheme, {"http", "https"}) && !Host.empty(); }

std::string URL::Origin() const { return Scheme + "://" + Host; }

std::string URL::RequestTarget() const {
  // An HTTP request line needs some target, so an empty path becomes "/". The fragment is left
  // out.
  return FirstNonEmpty(Opaque, EscapedPath(), "/") + (RawQuery.empty() ? "" : "?" + RawQuery);
}

std::string URL::String() const {
  std::string text = Scheme.empty() ? "" : Scheme + ":";
  if (Opaque.empty()) {
    const std::string path = EscapedPath();
    if (!Host.empty() || User || (!Scheme.empty() && !path.empty())) text += RenderAuthority(*this);
    // A path set by hand without its slash would otherwise run into the host.
    if (!Host.empty() && !path.empty() && !path.starts_with('/')) text += '/';
    if (text.empty() && Cut(path, "/").Before.contains(':')) text += "./";  // Or it would read as a scheme.
    text += path;
  }
  text += Opaque;
  if (!RawQuery.empty()) text += "?" + RawQuery;
  if (!Fragment.empty()) text += "#" + Spelling(Fragment, RawFragment, kFragmentChars);
  return text;
}

URL URL::Resolve(const URL& reference) const {
  // Starts from the reference, so the fragment is the reference's own and that of the base is not
  // carried over.
  URL resolved = reference;
  resolved.Scheme = Or(reference.Scheme, Scheme);
  const bool stands_alone = !reference.Scheme.empty() || !reference.Host.empty() || reference.User;
  if (!stands_alone) {
    resolved.User = User;
    resolved.Host = Host;
    // An empty path means the same document: "#f" against "/a?x=1" keeps "x=1", and "?y" replaces
    // it. With a path of its own, the reference does not inherit the query.
    if (reference.Path.empty()) resolved.RawQuery = Or(reference.RawQuery, RawQuery);
  }
  // Cannot fail: both paths are escaped already.
  SetPath(resolved, ResolvePath(stands_alone ? "" : EscapedPath(), reference.EscapedPath())).Ignore();
  return resolved;
}

Result<URL> Parse(std::string_view text) {
  if (std::ranges::any_of(text, ascii::IsControl)) return Errorf("invalid control character in URL");
  if (text.starts_with(':')) return Errorf("missing protocol scheme");

  URL url;
  // The fragment goes first because it may contain "?", and the query next because it may contain
  // ":" or "/", which would mislead the search for scheme and host.
  const auto fragment = Cut(text, "#");
  url.Fragment = TRY(PathUnescape(fragment.After));
  url.RawFragment = fragment.After;

  const auto query = Cut(fragment.Before, "?");
  url.RawQuery = query.After;

  std::string_view rest = query.Before;
  if (const std::optional<size_t> colon = SchemeEnd(rest)) {
    url.Scheme = ascii::ToLower(rest.substr(0, *colon));
    rest.remove_prefix(*colon + 1);
  }
  TRY(ParseHierarchy(url, rest));
  return url;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // An IPv6 address needs brackets, or its last group would read as the port: "::1" and "80" give
  // "[::1]:80". The host must come without brackets, as they would be doubled.
  return host.contains(':') ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

}  // namespace qv::url
