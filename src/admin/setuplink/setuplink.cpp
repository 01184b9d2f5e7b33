/*
 * Creates a random token, stores its hash and expiry in a file under the root directory, and
 * prints the link that carries the token. The file is written before the link is printed, so a
 * failed write ends the command without showing a link that could not work. Each run replaces that
 * one file, which is what retires the previous link.
 */
#include "admin/setuplink/setuplink.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "admin/dispatch/dispatch.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "os/file_info.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"
#include "platform/config/config.h"

namespace qv::admin::setuplink {
namespace {

constexpr std::string_view kUsage =
    "usage: quorvantelisk-admin setup-link [--port=N]\n"
    "\n"
    "Prints a one-time link to /welcome on the dashboard's port, valid 24 h, that\n"
    "lets whoever opens it choose the dashboard sign-in; a new link replaces the\n"
    "last. The port is --port, else WEB_PORT, else 3200.\n";

// The usage text and the closing message spell out 24 h by hand and must change along with this.
constexpr Duration kValidFor = std::chrono::hours(24);

// What is kept on disk: the token's hash, not the token, so the file alone cannot rebuild the
// link.
struct TokenFile {
  std::string ExpiresAt;
  std::string SHA256;
  static void Fields(auto& self, auto&& field) {
    field("expires_at", self.ExpiresAt);
    field("sha256", self.SHA256);
  }
};

}  // namespace

void RunSetupLink(const std::vector<std::string>& args) {
  const dispatch::Args flags = dispatch::SplitFlags(args);
  // A link to no port is refused before the file is replaced, so the last link still works.
  std::string port(Trim(flags.Value("port")));
  if (!port.empty()) {
    const std::optional<int64_t> number = ParseInt(port);
    if (!number || *number < 1 || *number > 65535) {
      dispatch::Fatalf("--port must be a port number from 1 to 65535, not {}", Quoted(port));
    }
  }
  // A blank --port counts as not given and falls through to WEB_PORT, then to 3200.
  if (port.empty()) port = Trim(config::Get("WEB_PORT"));
  if (port.empty()) port = "3200";
  const std::string token = crypto::RandomHex(32);
  // Drops fractions of a second: a link made at 12:00:00.9 expires at 12:00:00 the next day.
  const Time expires = std::chrono::time_point_cast<std::chrono::seconds>(Clock::System().Now() + kValidFor);
  // The hash is taken over the hex text as it appears in the link, not over the bytes it encodes,
  // so a check must hash the same text.
  const TokenFile file{.ExpiresAt = FormatRFC3339(expires), .SHA256 = crypto::Sha256Hex(token)};
  const std::string path = path::Join(config::RootDir(), ".setup-token");
  const Status written = atomicfile::WriteMode(path, json::Encode(file) + "\n", os::kPrivateFile);
  if (!written) dispatch::Fatalf("could not write {}: {}", path, written.error());
  // The file may have existed with wider rights.
  os::Chmod(path, os::kPrivateFile).Ignore();

  // The link goes out through Outf and the note through Err, so a caller capturing the output gets
  // the link alone.
  dispatch::Outf("http://localhost:{}/welcome?token={}\n", port, token);
  dispatch::Err("one-time link, valid 24 h — it lets whoever opens it choose the dashboard sign-in\n");
}

dispatch::Help Help() { return {.Usage = kUsage, .Takes = {.Flags = {"port"}}}; }

}  // namespace qv::admin::setuplink
