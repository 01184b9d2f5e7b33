/*
 * Prepares the standard streams and the arguments, and reads lines from a console or from
 * redirected input. The File objects for the streams are made at first use and never destroyed, so
 * they do not close the process's handles at exit. Each keeps the handle it found then, so
 * Stdout() follows a diversion only if its first call comes after DivertStdout.
 */
#include "os/stdio.h"

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>

#include "base/scope_exit.h"
#include "os/input_line.h"
#include "os/windows/win32.h"

// The system's headers need <windows.h> first.
#include <shellapi.h>

namespace qv::os {
namespace {

// The console's byte interface loses what its code page cannot express.
Result<std::string> ReadConsoleLine(HANDLE console) {
  // Reads one unit at a time, so that nothing after the line break is taken. The conversion waits
  // for the whole line because a surrogate pair arrives in two reads.
  std::wstring line;
  while (!line.ends_with(L'\n')) {
    wchar_t unit = 0;
    DWORD count = 0;
    if (!ReadConsoleW(console, &unit, 1, &count, nullptr)) return LastError("read", Stdin().Path());
    if (count == 0) break;
    line += unit;
  }
  // Ctrl+Z at the start of a line means the end of input, and is handled like a read that gave
  // nothing.
  constexpr wchar_t kCtrlZ = 0x1A;
  return FinishInputLine(line.starts_with(kCtrlZ) ? "" : FromWide(line));
}

}  // namespace

std::vector<std::string> StartProgram(int /*argc*/, char** /*argv*/) {
  // Binary mode keeps the CRT from translating line ends and from taking Ctrl+Z as the end of a
  // file.
  for (FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);

  // main()'s own arguments have been through the ANSI code page.
  int count = 0;
  const LocalPtr<wchar_t*> wide(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(FromWide(wide.get()[i]));
  return arguments;
}

File& Stdin() {
  static auto* const file = new File(Own(GetStdHandle(STD_INPUT_HANDLE)), "standard input");
  return *file;
}

File& Stdout() {
  static auto* const file = new File(Own(GetStdHandle(STD_OUTPUT_HANDLE)), "standard output");
  return *file;
}

File& Stderr() {
  static auto* const file = new File(Own(GetStdHandle(STD_ERROR_HANDLE)), "standard error");
  return *file;
}

Result<File*> DivertStdout() {
  // The CRT's descriptor 1 is given the error stream's handle; the original handle is kept by a duplicate.
  const int saved = _dup(_fileno(stdout));
  if (saved < 0) return LastError("duplicate", "standard output");
  // This closes the old handle of descriptor 1, so the duplicate has to exist first.
  if (_dup2(_fileno(stderr), _fileno(stdout)) != 0) {
    _close(saved);
    return LastError("redirect", "standard output");
  }
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  static auto* const file = new File(Own(reinterpret_cast<HANDLE>(_get_osfhandle(saved))), "standard output");
  return file;
}

bool IsTerminal(const File& file) {
  DWORD mode = 0;
  return GetConsoleMode(Raw(file.NativeHandle()), &mode) != 0;
}

Result<std::string> ReadInputLine(Echo echo) {
  HANDLE input = Raw(Stdin().NativeHandle());
  DWORD mode = 0;
  if (!GetConsoleMode(input, &mode)) return ReadOneLine(Stdin());
  if (echo == Echo::kOn) return ReadConsoleLine(input);

  if (!SetConsoleMode(input, mode & ~ENABLE_ECHO_INPUT)) return LastError("switch off echo");
  // The mode belongs to the console, not to this process, and would otherwise outlast the program.
  const ScopeExit restore([&] { SetConsoleMode(input, mode); });
  return ReadConsoleLine(input);
}

}  // namespace qv::os
