/*
 * Keeps the call stack of each thread's latest C++ throw for a later report. A vectored handler,
 * registered once for the process, runs on the throwing thread before the stack unwinds and fills
 * that thread's own buffer. LastThrowStack returns a view of this buffer, which the thread's next
 * throw overwrites.
 */
#include "os/throw_stack.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "os/windows/win32.h"

namespace qv::os::internal {
namespace {

// The structured exception that carries a C++ throw of this compiler: "GCC" behind a user flag.
constexpr DWORD kCxxThrowCode = 0x20474343;

thread_local std::array<void*, kMaxStackFrames> last_throw;
thread_local size_t last_throw_depth = 0;

LONG CALLBACK RecordThrow(EXCEPTION_POINTERS* exception) {
  if (exception->ExceptionRecord->ExceptionCode == kCxxThrowCode) {
    last_throw_depth = ::RtlCaptureStackBackTrace(1, kMaxStackFrames, last_throw.data(), nullptr);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void WatchThrows() {
  [[maybe_unused]] static void* const handler = ::AddVectoredExceptionHandler(0, RecordThrow);
  // Clears the record of the calling thread only.
  last_throw_depth = 0;
}

std::span<void* const> LastThrowStack() { return std::span(last_throw).first(last_throw_depth); }

std::string DescribeFrame(const void* address) {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCWSTR>(address), &module);
  // A frame of the main program becomes an offset that does not depend on where it was loaded:
  // base 0x140000000 and address 0x140001234 give "[+0x1234]".
  if (module != ::GetModuleHandleW(nullptr)) return fmt::format("{}", address);
  return fmt::format("[+{:#x}]", reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(module));
}

}  // namespace qv::os::internal
