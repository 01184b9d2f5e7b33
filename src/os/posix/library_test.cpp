/*
 * Checks against the system's real loader what callers of Library see: typed functions, exact
 * failure messages, tables bound once, and unloading. The tables share one binding function that
 * counts its calls in a global, which tells a kept result from a repeated attempt. Whether a
 * library is still loaded is read from the kernel's list of mappings.
 */
#include "os/library.h"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "os/fs.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::os {
namespace {

using test::FailsWith;
using test::Must;
using test::TempDir;

TEST(LibraryTest, BindsAFunctionAsItsHeaderTypesIt) {
  const Library library = Must(Library::Load("libc.so.6"));
  const auto length = Must(QV_LIBRARY_FUNCTION(library, strlen));
  EXPECT_EQ(length("seven"), 5);
}

TEST(LibraryTest, FailuresSayWhichLibraryAndWhy) {
  const TempDir dir;
  // These 13 bytes are fewer than an ELF header, so the loader opens the file but rejects it as
  // too short.
  const std::string damaged = dir.Write("libdamaged.so.1", "not a library");
  const struct {
    std::string Name;
    std::string Message;
  } cases[] = {
      {"libqv-absent.so.1",
       "libqv-absent.so.1 could not be loaded: cannot open shared object file: No such "
       "file or directory"},
      {damaged, damaged + " could not be loaded: file too short"},
  };
  for (const auto& [name, message] : cases) {
    EXPECT_THAT(Library::Load(name), FailsWith(message)) << name;
  }
  const Library library = Must(Library::Load("libc.so.6"));
  EXPECT_THAT(library.Address("qv_absent_function"),
              FailsWith("libc.so.6 could not be loaded: it lacks qv_absent_function"));
}

struct StringFunctions {
  decltype(&strlen) Length = nullptr;
};

int binds = 0;

Result<StringFunctions> BindStringFunctions(std::string_view name) {
  // Counted before the load, so that a failed attempt counts too.
  ++binds;
  const Library library = TRY(Library::Load(name));
  return StringFunctions{.Length = TRY(QV_LIBRARY_FUNCTION(library, strlen))};
}

Result<StringFunctions> BindFromLibc() { return BindStringFunctions("libc.so.6"); }
Result<StringFunctions> BindFromAbsent() { return BindStringFunctions("libqv-absent.so.1"); }

TEST(LibraryTest, BoundTablesAreBoundOnceAndKeepTheirFailure) {
  using Present = Bound<BindFromLibc>;
  using Absent = Bound<BindFromAbsent>;
  for (int call = 0; call < 3; ++call) {
    ASSERT_TRUE(Present::Get()) << Present::Get().error();
    EXPECT_EQ(Present::Native().Length("seven"), 5);
    EXPECT_EQ(&Present::Native(), &*Present::Get());
    EXPECT_THAT(Absent::Get(), FailsWith("libqv-absent.so.1 could not be loaded: cannot open shared object "
                                         "file: No such file or directory"));
  }
  // Three rounds asked for both tables, yet the count is 1 for libc plus 1 for the absent library.
  EXPECT_EQ(binds, 2);
}

bool IsMapped(std::string_view file_name) {
  // The slash pins the start of the file name; its end stays open, so a longer version suffix
  // matches too.
  return Must(ReadFile("/proc/self/maps")).contains(fmt::format("/{}", file_name));
}

TEST(LibraryTest, TheLastUnloadLetsTheLibraryGo) {
  constexpr std::string_view kName = "libbrotlicommon.so.1";
  ASSERT_FALSE(IsMapped(kName)) << "the test program must not link it";
  Library first = Must(Library::Load(kName));
  // The loader counts loads of one library: the first unload takes the count from 2 to 1, the
  // second to 0.
  Library second = Must(Library::Load(kName));
  std::move(first).Unload();
  EXPECT_TRUE(IsMapped(kName));
  std::move(second).Unload();
  EXPECT_FALSE(IsMapped(kName));
}

}  // namespace
}  // namespace qv::os
