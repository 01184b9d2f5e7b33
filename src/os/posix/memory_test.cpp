#include "os/memory.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "os/fs.h"
#include "os/posix/sanitizer.h"

namespace qv::os {
namespace {

// A sanitizer's own allocator serves every block, so its builds have no threshold to show.
#ifndef QV_SANITIZER_ALLOCATES
// Called through a pointer, so that the compiler cannot leave an allocation out.
void* (*volatile allocate)(size_t) = std::malloc;

size_t MappedBlocks() { return ::mallinfo2().hblks; }

TEST(ShareAllocatorArenasTest, ABlockOfOneMebibyteHasPagesOfItsOwnAfterALargerOneWasFreed) {
  ShareAllocatorArenas();
  // Left to itself the allocator would now serve blocks up to this size from its arenas.
  std::free(allocate(size_t{8} << 20));
  const size_t before = MappedBlocks();
  void* block = allocate(size_t{1} << 20);
  EXPECT_EQ(MappedBlocks(), before + 1);
  std::free(block);
  EXPECT_EQ(MappedBlocks(), before);
}
#endif

// The kB of the process's mappings of its own program file that are resident: those that it never writes,
// and those that it does.
struct ProgramResident {
  int64_t Unwritten = 0;
  int64_t Written = 0;
};

// Where the program's own segments begin, which tells their mappings from others of the same file, such as
// the one through which a reported crash names its functions.
uintptr_t ProgramLoadAddress() {
  uintptr_t address = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* program, size_t, void* found) {
        *static_cast<uintptr_t*>(found) = program->dlpi_addr;
        return 1;
      },
      &address);
  return address;
}

ProgramResident ResidentOfProgram() {
  const std::string program = ReadLink("/proc/self/exe").value();
  const uintptr_t loaded = ProgramLoadAddress();
  std::ifstream smaps("/proc/self/smaps");
  ProgramResident resident;
  int64_t* counted = nullptr;
  uintptr_t segments_end = 0;  // The end of the last mapping of the program's segments seen.
  for (std::string line; std::getline(smaps, line);) {
    const size_t space = line.find(' ');
    const size_t dash = line.find('-');
    if (space != std::string::npos && dash < space) {
      const uintptr_t start = std::stoull(line.substr(0, dash), nullptr, 16);
      const bool writable = line.size() > space + 2 && line[space + 2] == 'w';
      const bool segment = line.ends_with(" " + program) && (start == loaded || start == segments_end);
      if (segment) segments_end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      counted = segment ? (writable ? &resident.Written : &resident.Unwritten) : nullptr;
    } else if (counted != nullptr && line.starts_with("Rss:")) {
      *counted += std::stoll(line.substr(4));
    }
  }
  return resident;
}

// Reads a byte of each page of the segments that the program (for "") or the library whose file name begins
// with `library` never writes, so that all of them are resident whatever earlier work in the process let go
// of: what a test measures after letting go of them again then does not hang on which tests ran before it.
// A read of the program's constant data, which the address sanitizer may mark as the padding of its globals.
__attribute__((no_sanitize("address"))) void Touch(uintptr_t at) {
  static_cast<void>(*reinterpret_cast<const volatile unsigned char*>(at));
}

void MapEveryUnwrittenPage(std::string_view library) {
  ::dl_iterate_phdr(
      [](dl_phdr_info* object, size_t, void* wanted) {
        const std::string_view name = object->dlpi_name != nullptr ? object->dlpi_name : "";
        const std::string_view library = *static_cast<std::string_view*>(wanted);
        if (library.empty() ? !name.empty() : !name.contains(fmt::format("/{}", library))) return 0;
        const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (size_t i = 0; i < object->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = object->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
          const uintptr_t start = object->dlpi_addr + segment.p_vaddr;
          for (uintptr_t at = start; at < start + segment.p_memsz; at = (at / page + 1) * page) Touch(at);
        }
        return library.empty() ? 1 : 0;  // The program comes first.
      },
      &library);
}

std::vector<int> kept = {3, 1, 2};  // Written at start, in a page that the program writes.

TEST(ReleaseProgramPagesTest, LetsGoOfTheProgramsCodeAndKeepsWhatItWrote) {
  kept.push_back(0);
  std::ranges::sort(kept);
  const std::vector<int> written = kept;  // A run before this one in the process wrote it too.
  MapEveryUnwrittenPage("");
  const ProgramResident before = ResidentOfProgram();
  ASSERT_GT(before.Unwritten, 256);

  ReleaseProgramPages();
  const ProgramResident after = ResidentOfProgram();
  EXPECT_LT(after.Unwritten, before.Unwritten / 2);
  EXPECT_EQ(after.Written, before.Written);
  EXPECT_EQ(kept, written);
  EXPECT_GT(ResidentOfProgram().Unwritten, 0);  // Its code runs on, mapped again as it goes.
}

// The kB of the mappings of the library whose file name begins with `library` that are resident and not
// writable.
int64_t UnwrittenResidentOfLibrary(std::string_view library) {
  std::ifstream smaps("/proc/self/smaps");
  int64_t resident = 0;
  bool counted = false;
  for (std::string line; std::getline(smaps, line);) {
    const size_t space = line.find(' ');
    const size_t dash = line.find('-');
    if (space != std::string::npos && dash < space) {
      const bool writable = line.size() > space + 2 && line[space + 2] == 'w';
      counted = !writable && line.contains(fmt::format("/{}", library));
    } else if (counted && line.starts_with("Rss:")) {
      resident += std::stoll(line.substr(4));
    }
  }
  return resident;
}

TEST(ReleaseProgramPagesTest, LetsGoOfTheLibrariesCodeTooAndTheyRunOn) {
  MapEveryUnwrittenPage("libstdc++.so");
  const int64_t before = UnwrittenResidentOfLibrary("libstdc++.so");
  ASSERT_GT(before, 256);
  ReleaseProgramPages();
  EXPECT_LT(UnwrittenResidentOfLibrary("libstdc++.so"), before / 2);
  std::vector<std::string> words = {"c", "a", "b"};
  std::ranges::sort(words);
  EXPECT_EQ(words, (std::vector<std::string>{"a", "b", "c"}));
  const auto now = std::chrono::system_clock::now();  // Through the vDSO, which is left alone.
  EXPECT_GT(now.time_since_epoch().count(), 0);
}

// Constant data of the program, a page of which is patched while it runs, as a debugger that has since let
// go, a probe of the kernel's or code that patches itself would leave it: that page is the process's own.
alignas(65536) extern const unsigned char kPatchable[3 * 65536];
alignas(65536) const unsigned char kPatchable[3 * 65536] = {1};

TEST(ReleaseProgramPagesTest, KeepsAPageOfItsCodeThatWasPatched) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto* patched = const_cast<unsigned char*>(kPatchable) + 65536;
  ASSERT_EQ(::mprotect(patched, page, PROT_READ | PROT_WRITE), 0);
  *static_cast<volatile unsigned char*>(patched) = 7;
  ASSERT_EQ(::mprotect(patched, page, PROT_READ), 0);

  ReleaseProgramPages();
  EXPECT_EQ(*static_cast<const volatile unsigned char*>(patched), 7);
  EXPECT_EQ(*static_cast<const volatile unsigned char*>(kPatchable), 1);
}

}  // namespace
}  // namespace qv::os
