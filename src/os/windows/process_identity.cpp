#include "os/process_identity.h"

#include <algorithm>
#include <vector>

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include "os/windows/win32.h"
#include <iphlpapi.h>
#include <sddl.h>
#include <tlhelp32.h>
// clang-format on

#include "os/error.h"

namespace qv::os {
namespace {

// FILETIME counts 100 ns steps from 1601; the Unix epoch is this many seconds later.
constexpr uint64_t kEpochOffset = 11644473600;

uint64_t FileTimeSeconds(const FILETIME& time) {
  const uint64_t steps = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  const uint64_t seconds = steps / 10'000'000;
  return seconds > kEpochOffset ? seconds - kEpochOffset : 0;
}

std::optional<std::string> OwnerOf(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return std::nullopt;
  const Handle token = Own(raw_token);
  DWORD size = 0;
  GetTokenInformation(raw_token, TokenUser, nullptr, 0, &size);
  std::vector<std::byte> buffer(size);
  if (size == 0 || !GetTokenInformation(raw_token, TokenUser, buffer.data(), size, &size))
    return std::nullopt;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) return std::nullopt;
  const LocalPtr<wchar_t> owned(text);
  return FromWide(text);
}

// What the snapshot does not tell: path, start time and owner, as far as this user may see them.
void AddDetails(ProcessIdentity& identity) {
  const Handle process =
      Own(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(identity.ID)));
  if (!process) return;
  const std::wstring path = QueryText([&](wchar_t* buffer, DWORD capacity) -> DWORD {
    DWORD length = capacity;
    if (QueryFullProcessImageNameW(Raw(process), 0, buffer, &length)) return length;
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? capacity : 0;
  });
  if (!path.empty()) identity.Executable = FromWide(path);
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(Raw(process), &created, &exited, &kernel, &user))
    identity.StartTime = FileTimeSeconds(created);
  identity.Owner = OwnerOf(Raw(process));
}

std::vector<ProcessIdentity> Snapshot() {
  std::vector<ProcessIdentity> processes;
  const Handle snapshot = Own(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{.dwSize = sizeof entry};
  for (bool more = snapshot && Process32FirstW(Raw(snapshot), &entry); more;
       more = Process32NextW(Raw(snapshot), &entry)) {
    processes.push_back(
        {.ID = entry.th32ProcessID, .Parent = entry.th32ParentProcessID, .Name = FromWide(entry.szExeFile)});
  }
  return processes;
}

template <class Table, class Row>
Status AddListeners(ULONG family, uint16_t port, std::vector<Pid>& pids) {
  std::vector<std::byte> buffer(sizeof(Table));
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD code =
        GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (code == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size);
      continue;
    }
    if (code != NO_ERROR) return SystemError(static_cast<int>(code), "GetExtendedTcpTable");
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    const Row* rows = table->table;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      if (ntohs(static_cast<u_short>(rows[i].dwLocalPort)) == port) pids.push_back(rows[i].dwOwningPid);
    }
    return {};
  }
  return SystemError(ERROR_INSUFFICIENT_BUFFER, "GetExtendedTcpTable");
}

}  // namespace

Pid OwnPid() { return GetCurrentProcessId(); }

std::optional<ProcessIdentity> DescribeProcess(Pid pid) {
  if (pid <= 0) return std::nullopt;
  // A process is only known to run while the snapshot lists it: an open handle also reaches one that ended.
  std::vector<ProcessIdentity> processes = Snapshot();
  const auto found = std::ranges::find(processes, pid, &ProcessIdentity::ID);
  if (found == processes.end()) return std::nullopt;
  ProcessIdentity identity = std::move(*found);
  AddDetails(identity);
  return identity;
}

std::vector<ProcessIdentity> DescribeAllProcesses() {
  std::vector<ProcessIdentity> processes = Snapshot();
  for (ProcessIdentity& identity : processes) {
    const Handle process =
        Own(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(identity.ID)));
    FILETIME created{}, exited{}, kernel{}, user{};
    if (process && GetProcessTimes(Raw(process), &created, &exited, &kernel, &user)) {
      identity.StartTime = FileTimeSeconds(created);
    }
  }
  return processes;
}

Result<std::vector<Pid>> ListenersOn(uint16_t port) {
  std::vector<Pid> pids;
  TRY((AddListeners<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(AF_INET, port, pids)));
  TRY((AddListeners<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(AF_INET6, port, pids)));
  std::ranges::sort(pids);
  pids.erase(std::ranges::unique(pids).begin(), pids.end());
  return pids;
}

// The system's tables name the owning process of every socket, and a process of the user hides nothing of it
// from the user's others.
bool HidesDescriptors(Pid) { return false; }

std::optional<std::vector<std::string>> CommandLineOf(Pid) { return std::nullopt; }

Result<bool> UnseenOwnListenerOn(uint16_t) { return false; }

Result<PortOwners> PortOwnersOf(uint16_t port) {
  PortOwners owners;
  const std::optional<std::string> own = OwnerOf(GetCurrentProcess());
  for (const Pid pid : TRY(ListenersOn(port))) {
    // Wine's tables name no process: such a socket's owner is not known.
    if (pid == 0) continue;
    const Handle process =
        Own(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    // A process whose owner this user may not read is another account's, or the system's.
    const std::optional<std::string> owner = process ? OwnerOf(Raw(process)) : std::nullopt;
    if (owner && own && *owner == *own) {
      owners.Own = true;
    } else {
      owners.Others = true;
    }
  }
  return owners;
}

}  // namespace qv::os
