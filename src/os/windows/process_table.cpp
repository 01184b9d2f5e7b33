#include "os/process_table.h"

// clang-format off
#include "os/windows/win32.h"
#include <tlhelp32.h>
#include <winternl.h>
// clang-format on

#include <algorithm>
#include <cstddef>
#include <map>
#include <string_view>
#include <utility>

#include "os/error.h"
#include "os/windows/spawn.h"

namespace qv::os {
namespace {

// ProcessCommandLineInformation, which Windows has had since 8.1 and Wine has not.
constexpr ULONG kCommandLineClass = 60;
constexpr auto kNotImplemented = static_cast<NTSTATUS>(0xC0000002);
constexpr auto kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);

constexpr DWORD kKillAccess = PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION;

Result<Handle> Open(Pid pid, DWORD access) {
  const bool valid = pid > 0 && std::in_range<DWORD>(pid);
  Handle process = Own(valid ? OpenProcess(access, FALSE, static_cast<DWORD>(pid)) : nullptr);
  if (process) return process;
  const int code = valid ? LastErrorCode() : ERROR_INVALID_PARAMETER;
  return SystemError(code, "OpenProcess", std::to_string(pid));
}

// Every process under the id of its parent.
std::multimap<Pid, Pid> ChildrenByParent() {
  std::multimap<Pid, Pid> children;
  const Handle snapshot = Own(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{.dwSize = sizeof entry};
  for (bool more = snapshot && Process32FirstW(Raw(snapshot), &entry); more;
       more = Process32NextW(Raw(snapshot), &entry)) {
    children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
  }
  return children;
}

NTSTATUS QueryProcess(const Handle& process, ULONG information_class, void* answer, size_t size) {
  using Query = NTSTATUS(NTAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return query(Raw(process), information_class, answer, static_cast<ULONG>(size), nullptr);
}

std::string CommandLineFromMemory(Pid pid) {
  const Result<Handle> process = Open(pid, PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ);
  const auto read = [&](const void* from, void* to, size_t size) {
    return ReadProcessMemory(Raw(*process), from, to, size, nullptr);
  };
  PROCESS_BASIC_INFORMATION basics{};
  PEB block{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!process || QueryProcess(*process, ProcessBasicInformation, &basics, sizeof basics) < 0 ||
      !read(basics.PebBaseAddress, &block, sizeof block) ||
      !read(block.ProcessParameters, &parameters, sizeof parameters)) {
    return {};
  }
  std::wstring text(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  return read(parameters.CommandLine.Buffer, text.data(), text.size() * sizeof(wchar_t)) ? FromWide(text)
                                                                                         : "";
}

// Reading other processes' memory alarms virus scanners, so it is left to systems that offer nothing else.
std::string CommandLineTextOf(Pid pid) {
  const Result<Handle> process = Open(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return {};
  // The answer is a counted string followed by its text, of at most 64 KiB.
  std::vector<std::byte> answer(sizeof(UNICODE_STRING) + (size_t{64} << 10));
  const NTSTATUS status = QueryProcess(*process, kCommandLineClass, answer.data(), answer.size());
  if (status == kNotImplemented || status == kInvalidInfoClass) return CommandLineFromMemory(pid);
  if (status < 0) return {};
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(answer.data());
  return FromWide({text->Buffer, text->Length / sizeof(wchar_t)});
}

// Where the environment's address and size stand in the process parameters of a 64-bit process, past the
// part that the system headers declare.
constexpr size_t kEnvironmentOffset = 0x80;
constexpr size_t kEnvironmentSizeOffset = 0x3F0;
constexpr size_t kMaxEnvironment = size_t{1} << 20;

std::vector<std::string> SplitEnvironmentBlock(std::wstring_view block) {
  std::vector<std::string> entries;
  for (size_t start = 0; start < block.size();) {
    const size_t end = std::min(block.find(L'\0', start), block.size());
    if (end == start) break;
    entries.push_back(FromWide(block.substr(start, end - start)));
    start = end + 1;
  }
  return entries;
}

std::vector<std::string> EnvironmentFromMemory(Pid pid) {
  static_assert(sizeof(void*) == 8, "the offsets are those of a 64-bit process");
  const Result<Handle> process = Open(pid, PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ);
  const auto read = [&](const void* from, void* to, size_t size) {
    return ReadProcessMemory(Raw(*process), from, to, size, nullptr) != 0;
  };
  PROCESS_BASIC_INFORMATION basics{};
  PEB block{};
  if (!process || QueryProcess(*process, ProcessBasicInformation, &basics, sizeof basics) < 0 ||
      !read(basics.PebBaseAddress, &block, sizeof block)) {
    return {};
  }
  const auto* parameters = reinterpret_cast<const std::byte*>(block.ProcessParameters);
  const std::byte* environment = nullptr;
  SIZE_T size = 0;
  if (!read(parameters + kEnvironmentOffset, &environment, sizeof environment) || environment == nullptr) {
    return {};
  }
  if (!read(parameters + kEnvironmentSizeOffset, &size, sizeof size) || size == 0 || size > kMaxEnvironment) {
    // Older systems and Wine leave the size out: read page by page up to the block's end.
    size = 0;
  }
  std::wstring text;
  if (size != 0) {
    text.resize(size / sizeof(wchar_t));
    if (!read(environment, text.data(), text.size() * sizeof(wchar_t))) return {};
    return SplitEnvironmentBlock(text);
  }
  constexpr size_t kPage = 4096;
  while (text.size() * sizeof(wchar_t) < kMaxEnvironment && !text.contains(std::wstring_view(L"\0\0", 2))) {
    std::wstring page(kPage / sizeof(wchar_t), L'\0');
    if (!read(environment + text.size() * sizeof(wchar_t), page.data(), kPage)) break;
    text += page;
  }
  return SplitEnvironmentBlock(text);
}

FILETIME CreationTime(const Handle& process) {
  FILETIME created{};
  FILETIME unused{};
  GetProcessTimes(Raw(process), &created, &unused, &unused, &unused);
  return created;
}

// A process keeps its dead parent's id, which a younger stranger may have been given since.
bool CouldBeChildOf(const Handle& child, const Handle& parent) {
  const FILETIME child_created = CreationTime(child);
  const FILETIME parent_created = CreationTime(parent);
  return CompareFileTime(&child_created, &parent_created) >= 0;
}

Status Terminate(const Handle& process) {
  if (!TerminateProcess(Raw(process), kKilledExitCode)) return LastError("TerminateProcess");
  return {};
}

// The parent is dead by now and starts nothing more, and its open handle keeps its id from being reused.
void KillDescendants(Pid pid, const Handle& parent) {
  const std::multimap<Pid, Pid> children = ChildrenByParent();
  for (auto [entry, end] = children.equal_range(pid); entry != end; ++entry) {
    if (entry->second == GetCurrentProcessId() || entry->second == pid) continue;
    const Result<Handle> child = Open(entry->second, kKillAccess);
    if (!child || !CouldBeChildOf(*child, parent)) continue;
    Terminate(*child).Ignore();
    KillDescendants(entry->second, *child);
  }
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> processes;
  for (const auto& [parent, pid] : ChildrenByParent()) {
    processes.push_back({.ID = pid, .CommandLine = CommandLineTextOf(pid)});
  }
  return processes;
}

std::vector<std::string> ProcessEnvironment(Pid pid) { return EnvironmentFromMemory(pid); }

bool ProcessAlive(Pid pid) {
  const Result<Handle> process = Open(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return process.Is(kErrPermission);
  DWORD exit_code = 0;
  return !GetExitCodeProcess(Raw(*process), &exit_code) || exit_code == STILL_ACTIVE;
}

Status KillProcess(Pid pid) { return Terminate(TRY(Open(pid, kKillAccess))); }

Status AskProcessToEnd(Pid pid) { return KillProcess(pid); }

Status KillProcessTree(Pid pid) {
  if (pid == GetCurrentProcessId()) return SystemError(ERROR_ACCESS_DENIED, "TerminateProcess");
  const Handle root = TRY(Open(pid, kKillAccess));
  const Status killed = Terminate(root);
  KillDescendants(pid, root);
  return killed;
}

}  // namespace qv::os
