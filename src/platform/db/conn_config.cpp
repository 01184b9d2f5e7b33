/*
 * Reads a connection string into a map of libpq keywords and writes it out again for connecting.
 * Settings for the pool are taken out before libpq parses the rest, then join the same map under
 * their pool_ names, where Get finds them and ConnInfo skips them. Target works on a copy filled
 * up with libpq's defaults, so defaults never count as given.
 */
#include "platform/db/conn_config.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <libpq-fe.h>

#include "base/collections.h"
#include "base/regex.h"
#include "base/text.h"
#include "os/system.h"

namespace qv::db {
namespace {

using Values = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kPoolPrefix = "pool_";

// A name below a device, which no file can have.
constexpr std::string_view kNoFile = os::kWindows ? "NUL\\none" : "/dev/null/none";

// Takes ownership of `options`.
Values ToValues(PQconninfoOption* options) {
  const std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> owner(options, PQconninfoFree);
  Values values;
  for (const PQconninfoOption* option = options; option && option->keyword; ++option) {
    // Keywords without a value are left out, so that a later merge can fill them.
    if (option->val) values[option->keyword] = option->val;
  }
  return values;
}

// A connection string without the pool's settings, which libpq would refuse.
struct Sorted {
  std::string ForLibpq;
  Values ForPool;
};

// libpq ends the user information at the first "@", and would take the rest of such a password for the host.
std::string EscapeInnerAts(std::string_view address) {
  // The search starts after the "//" of the scheme. Without a path find gives npos, which min
  // turns into the whole length.
  const size_t path = std::min(address.find('/', address.find("//") + 2), address.size());
  // The last "@" before the path ends the user information: me:p@ss@[::1]/app becomes
  // me:p%40ss@[::1]/app. One in the path or the query is left alone.
  const auto [user_info, host, found] = CutLast(address.substr(0, path), "@");
  if (!found) return std::string(address);
  return fmt::format("{}@{}{}", ReplaceAll(user_info, "@", "%40"), host, address.substr(path));
}

Sorted SortURL(std::string_view url) {
  const auto [address, query, has_query] = Cut(url, "?");
  Sorted sorted{.ForLibpq = EscapeInnerAts(address)};
  std::vector<std::string_view> kept;
  for (const std::string_view pair : Split(query, "&")) {
    const auto [key, value, found] = Cut(pair, "=");
    if (key.starts_with(kPoolPrefix)) {
      sorted.ForPool[std::string(key)] = value;
    } else if (!pair.empty()) {
      kept.push_back(pair);
    }
  }
  // For "?pool_max_conns=5&sslmode=disable" only "?sslmode=disable" is put back; with nothing
  // kept, the "?" goes too.
  if (!kept.empty()) sorted.ForLibpq += "?" + Join(kept, "&");
  return sorted;
}

Sorted SortKeywords(std::string_view text) {
  // A value is either quoted, with backslash escapes, or runs to the next blank. Every pair is
  // matched whole, not just the pool's, so that in user='a pool_b=1' the inner text is consumed as
  // part of the value and not taken for a setting.
  static const Regex kPair(R"((?s)(\w+)\s*=\s*('(?:[^'\\]|\\.)*'|(?:[^\s\\]|\\.)*))");
  Sorted sorted;
  sorted.ForLibpq = kPair.ReplaceAllFunc(text, [&sorted](const auto& pair) {
    if (!pair[1].starts_with(kPoolPrefix)) return std::string(pair[0]);
    sorted.ForPool[std::string(pair[1])] = Trim(pair[2], "'");
    return std::string();
  });
  return sorted;
}

// libpq quotes the offending text, which may be the password or the whole string.
Error ParseError(const char* report) {
  const std::string_view message = report ? report : "out of memory";
  // This message has its first quote right after "missing", so the cut below would leave just that
  // word.
  if (message.starts_with("missing \"=\"")) {
    return Error("neither a postgresql:// URL nor keyword=value pairs");
  }
  // Keeps what precedes the first quote: invalid percent-encoded token: "..." is reported without
  // the colon and the token.
  return Error(std::string(Trim(Cut(message, "\"").Before, " :\n")));
}

}  // namespace

Result<ConnConfig> ConnConfig::Parse(std::string_view text) {
  // libpq reads a C string and would silently drop everything after the NUL.
  if (text.contains('\0')) return Error("connection string holds a NUL byte");
  const bool is_url = text.starts_with("postgresql://") || text.starts_with("postgres://");
  Sorted sorted = is_url ? SortURL(text) : SortKeywords(text);
  char* report = nullptr;
  PQconninfoOption* options = PQconninfoParse(sorted.ForLibpq.c_str(), &report);
  const std::unique_ptr<char, void (*)(void*)> report_owner(report, PQfreemem);
  if (options == nullptr) return ParseError(report);
  ConnConfig config;
  config.values_ = ToValues(options);
  config.values_.merge(sorted.ForPool);
  // Several hosts may each have a port, as in "5432,5433". Text that is not a number counts as 0
  // and is refused with the rest, and the message leaves the text out because a misread URL can
  // put the password here.
  for (const std::string& port : SplitTrimmed(config.Get("port"), ",")) {
    if (const int64_t number = ParseInt(port).value_or(0); number < 1 || number > 65535) {
      return Error("invalid port");
    }
  }
  return config;
}

ConnConfig& ConnConfig::Set(std::string_view keyword, std::string_view value) {
  values_[std::string(keyword)] = value;
  return *this;
}

ConnConfig& ConnConfig::AllowAmbientPassword() {
  ambient_password_ = true;
  return *this;
}

std::string ConnConfig::Get(std::string_view keyword) const { return FindOr(values_, keyword); }

Endpoint ConnConfig::Target() const {
  Values values = values_;
  // merge adds only missing keywords, so what was given wins over the PG* variables and built-in
  // defaults.
  values.merge(ToValues(PQconndefaults()));
  // libpq connects to hostaddr when both are given, so it comes first.
  Endpoint target{.Host = FirstNonEmpty(FindOr(values, "hostaddr"), FindOr(values, "host"),
                                        os::kWindows ? "localhost" : ""),
                  .Port = Or(FindOr(values, "port"), "5432"),
                  .User = FindOr(values, "user")};
  target.Database = Or(FindOr(values, "dbname"), target.User);
  if (values_.contains("service")) target.Host = "service=" + Get("service");
  return target;
}

std::string ConnConfig::ConnInfo() const {
  Values values = values_;
  // Set after the copy, so it overrides any encoding that was given.
  values["client_encoding"] = "UTF8";
  if (!ambient_password_) {
    // An empty password keeps PGPASSWORD out, but not the password file.
    values.try_emplace("password");
    values["passfile"] = kNoFile;
  }
  std::string info;
  for (const auto& [keyword, value] : values) {
    if (keyword.starts_with(kPoolPrefix)) continue;
    info += fmt::format("{}='{}' ", keyword, ReplaceEach(value, {{"\\", "\\\\"}, {"'", "\\'"}}));
  }
  return info;
}

}  // namespace qv::db
