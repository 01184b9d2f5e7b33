#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Whether a process id still belongs to the program that the shell expects: a process id alone never
// identifies a process, so its program name and start time are compared too.
namespace qv::process {

struct ProcessInfo {
  // The executable's file name without ".exe" in any case ("C:\Apps\Node.EXE" gives "Node").
  std::string Name;
  std::optional<std::string> Exe;
  // Seconds since the epoch; 0 when not known.
  uint64_t StartTime = 0;
  uint32_t Pid = 0;
  // The process runs under the shell's own account; false when either owner is unknown.
  bool SameUser = false;

  bool operator==(const ProcessInfo&) const = default;
};

// The running process with this id, or nothing. Reads only that process and the shell's own.
std::optional<ProcessInfo> ProcessInfoOf(uint32_t pid);

// `name` begins with `prefix`, both lower-cased in ASCII; an empty prefix always matches.
bool NameStartsWith(std::string_view name, std::string_view prefix);

// Whether the process's name is `program`'s as the process table keeps it: cut at the table's limit, which
// is all there is of a process of the shell's user that hides its program's path (Linux keeps 15 bytes);
// another user's process never counts. ASCII case is ignored.
bool CutNameOf(const ProcessInfo& info, std::string_view program);

// The program name of an executable path: its file name after the last "/" or "\" without ".exe".
std::string ProgramName(std::string_view path);

// The processes that listen on the TCP port, by pid and each once. A process that cannot be read keeps its
// pid under the name "unknown process". A failed listing is logged and gives an empty list.
std::vector<ProcessInfo> ListenersOn(uint16_t port);

// Whether no other user's program listens on the port, so that what answers there is the shell's user's own,
// or nothing. A listing that fails is logged and counts as another user's. The shell sends nothing of its own
// to a port that another user holds: no call, no token and no sign-in ticket.
bool NoOtherUserOn(uint16_t port);

// Who holds the port, for a message: the listeners by name and pid, else "a program of another user" where
// one of another user listens, else "another program".
std::string PortHolders(uint16_t port, const std::vector<ProcessInfo>& listeners);

}  // namespace qv::process
