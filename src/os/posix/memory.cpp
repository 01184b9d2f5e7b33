#include "os/memory.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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

// Whether the page whose entry of /proc/self/pagemap is `entry` still holds only what the file does: one
// that is mapped from the file, or one that is not mapped and was never swapped out. A page that was written
// since (a breakpoint, a probe of the kernel's, a relocation, a patch) is the process's own, and dropping it
// would run the file's bytes again.
bool HoldsOnlyTheFile(uint64_t entry) {
  constexpr uint64_t kPresent = uint64_t{1} << 63;
  constexpr uint64_t kSwapped = uint64_t{1} << 62;
  constexpr uint64_t kFilePage = uint64_t{1} << 61;
  return (entry & kPresent) != 0 ? (entry & kFilePage) != 0 : (entry & kSwapped) == 0;
}

// Drops the pages from `first` to `end` that hold only the file, in runs.
void ReleaseFilePages(int pagemap, uintptr_t first, uintptr_t end, uintptr_t page) {
  std::vector<uint64_t> entries(512);
  uintptr_t run = first;  // The start of the run of pages to drop that ends at `at`.
  for (uintptr_t at = first; at < end;) {
    const size_t count = std::min<size_t>(entries.size(), (end - at) / page);
    const auto offset = static_cast<off_t>(at / page * sizeof(uint64_t));
    if (::pread(pagemap, entries.data(), count * sizeof(uint64_t), offset) !=
        static_cast<ssize_t>(count * sizeof(uint64_t))) {
      return;  // Without the kernel's word on them, the pages are kept.
    }
    for (size_t i = 0; i < count; ++i, at += page) {
      if (HoldsOnlyTheFile(entries[i])) continue;
      if (run < at) ::madvise(reinterpret_cast<void*>(run), at - run, MADV_DONTNEED);
      run = at + page;
    }
  }
  if (run < end) ::madvise(reinterpret_cast<void*>(run), end - run, MADV_DONTNEED);
}

// The segments that the program or a library never writes: only the whole pages within each, since a page
// that one shares with a segment that is written holds pages of the process's own. The kernel's own object,
// the vDSO, is not a file and is left alone.
int ReleaseUnwrittenSegments(dl_phdr_info* object, size_t, void* pagemap) {
  // The program has no name, and each library its path.
  const std::string_view name = object->dlpi_name != nullptr ? object->dlpi_name : "";
  if (!name.empty() && !name.starts_with('/')) return 0;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (size_t i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = object->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
    const uintptr_t start = object->dlpi_addr + segment.p_vaddr;
    const uintptr_t first = (start + page - 1) / page * page;
    const uintptr_t end = (start + segment.p_memsz) / page * page;
    // A private mapping of the file: a dropped page is read from the file again when it is next used.
    if (first < end) ReleaseFilePages(*static_cast<int*>(pagemap), first, end, page);
  }
  return 0;
}

}  // namespace

void ReleaseProgramPages() {
  if (StatusField("TracerPid:") != "0") return;
  int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return;
  ::dl_iterate_phdr(ReleaseUnwrittenSegments, &pagemap);
  ::close(pagemap);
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

// A process that is not dumpable has its entries in /proc owned by root and refuses to be traced by any
// process without the right to trace every process. An exec makes a child dumpable again.
void KeepMemoryPrivate() { ::prctl(PR_SET_DUMPABLE, 0); }

}  // namespace qv::os
