/*
 * Keeps a record of the shell's child processes in a lock file and uses it to stop those that an
 * earlier run left behind. RecordChildren writes an owner line and one line per child;
 * ReclaimChildren reads them back, unless a live native launcher owns the file. Since the system
 * reuses pids, a recorded pid is never enough by itself: StillRuns also compares the program's
 * name and, where known, its start time before a process is killed. The database is not killed but
 * handed to the caller by its pid.
 */
#include "desktop/database/reclaim.h"

#include <array>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/path.h"
#include "base/text.h"
#include "desktop/frame/log.h"
#include "desktop/process/identity.h"
#include "desktop/process/tree.h"
#include "os/fs.h"
#include "os/process_identity.h"

namespace qv::database {
namespace {

// Applies to each process tree by itself, so stopping several children can take longer in total.
constexpr auto kStopLimit = std::chrono::seconds(10);
// Compared as prefixes by NativeOwner: a live process whose name starts with none of these is not
// taken for the launcher.
constexpr std::array<std::string_view, 7> kLauncherPrefixes = {
    "powershell", "pwsh", "quorvantelisk", "sh", "bash", "dash", "zsh"};

std::string Target() { return frame::Target("reclaim"); }

std::string LockPath(const startup::ShellContext& shell) {
  return path::Join(shell.Paths.RunDir, "children.lock");
}

// The name becomes the third word of a child's line, and StillRuns later compares it with the
// running process, so both uses depend on the same spelling.
std::string_view ProgramOf(supervisor::ChildKind kind) {
  switch (kind) {
    case supervisor::ChildKind::kDb:
      return "postgres";
    case supervisor::ChildKind::kWorker:
      return "quorvantelisk-worker";
    case supervisor::ChildKind::kWeb:
      return "node";
  }
  return "";
}

std::optional<uint32_t> ParsePid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Ten digits are enough for 4294967295, the largest 32-bit value, and cannot overflow the 64-bit
  // parse; 4294967296 passes here and is refused by the range test below.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos || text.size() > 10) {
    return std::nullopt;
  }
  const auto pid = ParseUint(text);
  if (!pid || *pid > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*pid);
}

std::vector<std::string_view> FileLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : Split(text, "\n")) {
    // Lets a file with Windows line ends read the same as one without.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

// "db 4711 postgres 99" gives kind db, pid 4711, program postgres and start 99. The fourth word
// may be absent or unreadable; the start is then 0, which StillRuns takes as unknown.
std::optional<LockedChild> ParseChild(std::string_view line) {
  const auto tokens = Fields(line);
  if (tokens.size() < 3) return std::nullopt;
  const auto pid = ParsePid(tokens[1]);
  if (!pid) return std::nullopt;
  LockedChild child{.Kind = std::string(tokens[0]), .Pid = *pid, .Program = std::string(tokens[2])};
  if (tokens.size() > 3) child.Start = ParseUint(tokens[3]).value_or(0);
  return child;
}

// "# owner desktop 4711" gives the word desktop and pid 4711. The "#" is cut off before splitting,
// so a space after it is optional.
std::optional<LockOwner> ParseOwner(std::string_view line) {
  if (!line.starts_with('#')) return std::nullopt;
  const auto tokens = Fields(line.substr(1));
  if (tokens.size() < 3 || tokens[0] != "owner") return std::nullopt;
  const auto pid = ParsePid(tokens[2]);
  if (!pid) return std::nullopt;
  return LockOwner{.Word = std::string(tokens[1]), .Pid = *pid};
}

// With equal lengths, a prefix match is a match of the whole name.
bool EqualAsciiFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && process::NameStartsWith(a, b);
}

}  // namespace

bool StillRuns(const LockedChild& child, const process::ProcessInfo& info) {
  if (child.Start != 0 && info.StartTime != 0) {
    // The smaller value is taken from the larger, because the unsigned difference would wrap
    // around the other way.
    const uint64_t apart =
        child.Start > info.StartTime ? child.Start - info.StartTime : info.StartTime - child.Start;
    // A difference of one is allowed: a recorded 100 matches 101 but not 102. As the time already
    // identifies the process, the name only has to begin with the program; without both times the
    // stricter test below wants the whole name or a cut form of it.
    return apart <= 1 &&
           (process::NameStartsWith(info.Name, child.Program) || process::CutNameOf(info, child.Program));
  }
  return EqualAsciiFold(info.Name, child.Program) || process::CutNameOf(info, child.Program);
}

ChildrenLock ParseChildrenLock(std::string_view text) {
  ChildrenLock lock;
  for (const std::string_view line : FileLines(text)) {
    // The first valid owner line wins. Each line is also tried as a child, which an owner line
    // fails because its second word is no pid.
    if (!lock.Owner) lock.Owner = ParseOwner(line);
    if (auto child = ParseChild(line)) lock.Children.push_back(std::move(*child));
  }
  return lock;
}

void RecordChildren(const startup::ShellContext& shell,
                    const std::map<supervisor::ChildKind, uint32_t>& children) {
  const std::string path = LockPath(shell);
  // With no children left the file goes away, so a later start finds nothing to reclaim.
  if (children.empty()) {
    os::Remove(path).Ignore();
    return;
  }
  std::string text = fmt::format("# owner desktop {}\n", os::OwnPid());
  for (const auto& [kind, pid] : children) {
    const auto info = process::ProcessInfoOf(pid);
    // A start time that cannot be had is left out of the line rather than written as 0, and the
    // reader arrives at 0 by itself.
    const uint64_t start = info ? info->StartTime : 0;
    text += start != 0 ? fmt::format("{} {} {} {}\n", supervisor::KindText(kind), pid, ProgramOf(kind), start)
                       : fmt::format("{} {} {}\n", supervisor::KindText(kind), pid, ProgramOf(kind));
  }
  os::MkdirAll(shell.Paths.RunDir).Ignore();
  // A failed write is only a warning; the children keep running, but the record does not match
  // them.
  if (Status written = os::WriteFile(path, text); !written) {
    frame::Warn(Target(), fmt::format("[Reclaim] Cannot write {}: {}", path, written.error().Message()));
  }
}

std::optional<uint32_t> NativeOwner(const std::string& path) {
  const auto text = os::ReadFile(path);
  if (!text) return std::nullopt;
  const std::optional<LockOwner> owner = ParseChildrenLock(*text).Owner;
  // An owner line with another word, such as the "desktop" that RecordChildren writes, does not
  // hold back reclaiming; neither does a launcher that has ended.
  if (!owner || owner->Word != "native" || !process::ProcessExists(owner->Pid)) return std::nullopt;
  const auto info = process::ProcessInfoOf(owner->Pid);
  if (info) {
    for (const std::string_view prefix : kLauncherPrefixes) {
      if (process::NameStartsWith(info->Name, prefix)) return owner->Pid;
    }
  }
  frame::Warn(Target(),
              fmt::format("[Reclaim] {} names the native launcher as pid {}, but that pid now runs {}; the "
                          "lock is stale",
                          path, owner->Pid, info ? info->Name : "something else"));
  return std::nullopt;
}

std::optional<uint32_t> ReclaimChildren(const Context& ctx, const startup::ShellContext& shell) {
  const std::string path = LockPath(shell);
  if (const auto launcher = NativeOwner(path)) {
    frame::Info(Target(),
                fmt::format("[Reclaim] The native launcher (pid {}) owns {}; leaving its children alone",
                            *launcher, path));
    return std::nullopt;
  }
  const auto text = os::ReadFile(path);
  if (!text) return std::nullopt;
  std::optional<uint32_t> db;
  for (const LockedChild& child : ParseChildrenLock(*text).Children) {
    if (child.Kind == "db") {
      // Killing the server's tree would deny it a clean shutdown, so its pid is only returned. It
      // is not checked here whether that pid still runs PostgreSQL, and of several such lines the
      // last one counts.
      db = child.Pid;
      continue;
    }
    const auto info = process::ProcessInfoOf(child.Pid);
    // Without this test a reused pid could cost an unrelated program its whole process tree.
    if (info && StillRuns(child, *info)) {
      frame::Info(Target(), fmt::format("[Reclaim] Stopping stale {} (pid {})", child.Kind, child.Pid));
      process::KillProcessTree(ctx, child.Pid, kStopLimit);
    } else {
      frame::Info(Target(), fmt::format("[Reclaim] Recorded {} pid {} is gone or reused; ignoring",
                                        child.Kind, child.Pid));
    }
  }
  return db;
}

std::vector<std::string> ExtraDegraded(const startup::ShellContext& shell) {
  std::vector<std::string> notes;
  // The lock is held until the function returns, so the notes cannot change during the copy; the
  // caller gets texts of its own.
  const auto startup_notes = shell.StartupNotes.Lock();
  for (const auto& [key, text] : *startup_notes) notes.push_back(text);
  return notes;
}

}  // namespace qv::database
