#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/process_table.h"
#include "os/system.h"

// What tells one running process from a later one that the system gave the same id.
namespace qv::os {

struct ProcessIdentity {
  Pid ID = 0;
  // 0 when the system names none.
  Pid Parent = 0;
  // The program's file name as the process table gives it, for when Executable is unknown; the table may
  // cut it short (kProcessNameLimit).
  std::string Name;
  // The program's full path; absent when the system does not tell it, as for others' processes.
  std::optional<std::string> Executable;
  // Seconds since the Unix epoch; 0 when not known.
  uint64_t StartTime = 0;
  // The owning account in the system's own text (a user id, a security identifier); absent when unknown.
  std::optional<std::string> Owner;
};

// The most bytes of a program's name that the process table keeps, 0 where it keeps them all: Linux cuts
// "quorvantelisk-worker" to "quorvantelisk-w".
inline constexpr size_t kProcessNameLimit = kWindows ? 0 : 15;

// This process's own id.
Pid OwnPid();

// The process with this id, or nothing when it does not run or cannot be read. Reads that one process alone.
std::optional<ProcessIdentity> DescribeProcess(Pid pid);

// Every process that runs at this moment, with its parent and start time; names and paths may be missing.
std::vector<ProcessIdentity> DescribeAllProcesses();

// The processes that listen on this TCP port, over IPv4 or IPv6, by id in ascending order and each once.
// Fails when the system's socket tables cannot be read. Where the system hides other users' sockets'
// owners, those processes are missing.
Result<std::vector<Pid>> ListenersOn(uint16_t port);

// Whether the process runs as this process's user but keeps its descriptors and its program's path from the
// user's other processes, as one that made itself non-dumpable does (the administrator still reads them).
// Which sockets it holds then cannot be told. Always false on Windows, which names every socket's owner.
bool HidesDescriptors(Pid pid);

// The arguments that the process was started with, as it keeps them; any process may read them, also those of
// one that hides its descriptors. Nothing when they cannot be read, and always on Windows, which does not
// tell them.
std::optional<std::vector<std::string>> CommandLineOf(Pid pid);

// Whether a socket of this process's user listens on the TCP port that no process whose descriptors can be
// read holds: the socket of a process of the user that hides its descriptors, as ListenersOn cannot find
// it. Fails when the system's socket tables cannot be read; always false on Windows.
Result<bool> UnseenOwnListenerOn(uint16_t port);

// Whose sockets listen on a TCP port, over IPv4 or IPv6.
struct PortOwners {
  // A socket of this process's user.
  bool Own = false;
  // A socket of another user, or of a process whose owner the system keeps from this user.
  bool Others = false;
  // Of those, one of a user that is neither this one nor the administrator, whose rights a program run
  // elevated for this user has. Never on Windows, which does not tell an elevated program's account from
  // another user's.
  bool Ordinary = false;
};

// Who holds the sockets that listen on the port, from the same tables as ListenersOn. Fails when they cannot
// be read. Where the system names no owner of a socket at all, as Wine's tables do, it counts as neither.
Result<PortOwners> PortOwnersOf(uint16_t port);

}  // namespace qv::os
