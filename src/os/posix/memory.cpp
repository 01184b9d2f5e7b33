#include "os/memory.h"

#include <charconv>
#include <fstream>
#include <string>

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "os/posix/sanitizer.h"

namespace qv::os {

// Under a sanitizer glibc's heap is first set up by a trim, and glibc does that without a lock: two
// threads trimming at once then read a half-made heap. That heap holds nothing to give back anyway.
void ReleaseFreeMemory() {
#ifndef QV_SANITIZER_ALLOCATES
  ::malloc_trim(0);
#endif
}

std::optional<uint64_t> AvailableMemory() {
  // The kernel's own estimate, which counts the page cache that it would drop.
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    constexpr std::string_view kField = "MemAvailable:";
    if (!line.starts_with(kField)) continue;
    const size_t digits = line.find_first_not_of(' ', kField.size());
    uint64_t kib = 0;
    if (digits == std::string::npos ||
        std::from_chars(line.data() + digits, line.data() + line.size(), kib).ec != std::errc()) {
      return std::nullopt;
    }
    return kib * 1024;
  }
  return std::nullopt;
}

namespace {

// The value of a field of /proc/self/status, such as "TracerPid:", or "" without it.
std::string StatusField(std::string_view name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(name)) continue;
    const size_t value = line.find_first_not_of(" \t", name.size());
    return value == std::string::npos ? "" : line.substr(value);
  }
  return {};
}

// The program's segments that it never writes: only the whole pages within each, since a page that it
// shares with a segment that is written holds pages of the process's own.
int ReleaseUnwrittenSegments(dl_phdr_info* program, size_t, void*) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (size_t i = 0; i < program->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = program->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    const uintptr_t start = program->dlpi_addr + segment.p_vaddr;
    const uintptr_t first = (start + page - 1) / page * page;
    const uintptr_t end = (start + segment.p_memsz) / page * page;
    // A mapping of the file that was never written: dropping its pages loses nothing.
    if (first < end) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
  }
  return 1;  // The first object is the program; the libraries are left alone.
}

}  // namespace

void ReleaseProgramPages() {
  if (StatusField("TracerPid:") != "0") return;
  ::dl_iterate_phdr(ReleaseUnwrittenSegments, nullptr);
}

void ShareAllocatorArenas() {
#ifndef QV_SANITIZER_ALLOCATES
  // With the worker at eight tasks at a time, two held less than four or than one for each thread, and its
  // tasks ran as fast.
  constexpr int kSharedArenas = 2;
  ::mallopt(M_ARENA_MAX, kSharedArenas);
  // The allocator raises its threshold to the size of each large block that it gives back, up to 32 MiB, so
  // that after one large git output or answer body every later one comes from the arenas, where a small
  // block still in use among them keeps their pages. Setting it keeps it where it starts.
  constexpr int kOwnMappingFrom = 128 << 10;
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
#endif
}

}  // namespace qv::os
