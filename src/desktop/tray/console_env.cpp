/*
 * Points the dictation keys of a console's .env file at the local service. The text is computed by
 * a function that touches no file; the rewrite wraps it in a lock, a read, a backup and an atomic
 * write, in that order. An error kind marks failures that already carry their message.
 */
#include "desktop/tray/console_env.h"

#include <fmt/format.h>

#include "base/text.h"
#include "desktop/startup/childenv.h"
#include "os/error.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"

namespace qv::tray {
namespace {

std::vector<std::string_view> EnvLines(std::string_view content) {
  // The views point into content, which must outlive them. One final line feed is dropped first,
  // so "A=1\n" is one line, not a line and a blank.
  std::vector<std::string_view> lines;
  if (content.empty()) return lines;
  for (const std::string_view line : Split(TrimSuffix(content, "\n"), "\n")) {
    lines.push_back(TrimSuffix(line, "\r"));
  }
  return lines;
}

// "  export K = v" is cut at the first "=" into "K " and matches K. "#K=v" yields the name "#K"
// and a line without "=" yields none, so both stay untouched.
bool SetsKey(std::string_view line, std::string_view key) {
  const std::string_view body = TrimPrefix(TrimLeft(line), "export ");
  const auto [name, value, found] = Cut(body, "=");
  return found && Trim(name) == key;
}

// Tells a failure inside the lock from a failure to get the lock; without it the message would be
// prefixed twice.
constexpr ErrorKind kErrCannotWrite{"cannot write"};

Error CannotWrite(std::string_view path, const Error& cause) {
  return Error(fmt::format("cannot write {}: {}", path, cause.Message())).WithKind(kErrCannotWrite);
}

}  // namespace

std::string ConsoleDictationEnvText(std::string_view content, uint16_t port) {
  std::vector<std::string> lines;
  for (const std::string_view line : EnvLines(content)) lines.emplace_back(line);
  for (const auto& [key, value] : startup::ConsoleDictationEnv(port)) {
    const std::string replacement = fmt::format("{}={}", key, value);
    bool found = false;
    // Readers take a key's last line, so every line of it is replaced, not just the first.
    for (std::string& line : lines) {
      if (!SetsKey(line, key)) continue;
      line = replacement;
      found = true;
    }
    if (!found) lines.push_back(replacement);
  }
  std::string text;
  for (const std::string& line : lines) text.append(line).push_back('\n');
  return text;
}

Status RewriteConsoleDictationEnv(const Context& ctx, const std::string& env_path, uint16_t port) {
  const Status done = atomicfile::WithLock(ctx, env_path, [&]() -> Status {
    const Result<std::string> old = os::ReadFile(env_path);
    // A missing file is no failure: the text is then built from nothing and no backup is made.
    if (!old && !old.Is(os::kErrNotExist)) return CannotWrite(env_path, old.error());
    if (old) {
      const auto info = os::Stat(env_path);
      if (!info) return CannotWrite(env_path, info.error());
      const std::string backup = env_path + ".bak";
      // Saved before the new text is written, so a failed backup leaves the env file untouched.
      if (Status saved = atomicfile::WriteMode(backup, *old, info->Perm); !saved) {
        return CannotWrite(backup, saved.error());
      }
    }
    const std::string text = ConsoleDictationEnvText(old ? std::string_view(*old) : "", port);
    if (Status written = atomicfile::Write(env_path, text, os::kPrivateFile); !written) {
      return CannotWrite(env_path, written.error());
    }
    return {};
  });
  // The lock itself could not be had: nothing was read or written.
  if (!done && !done.Is(kErrCannotWrite)) return CannotWrite(env_path, done.error());
  return done;
}

}  // namespace qv::tray
