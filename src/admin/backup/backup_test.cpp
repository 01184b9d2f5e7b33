/*
 * Checks the exact text of HumanSize around the unit boundaries, from zero up to tebibytes.
 */
#include "admin/backup/backup.h"

#include <gtest/gtest.h>

namespace qv::admin::backup {
namespace {

TEST(BackupSizeTest, ChoosesTheUnitByWholeNumberDivision) {
  struct Case {
    int64_t Bytes;
    std::string_view Text;
  };
  // 1048575 bytes stay in KiB, although one decimal rounds them up to 1024.0.
  for (const Case& c :
       {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KiB"}, Case{1536, "1.5 KiB"},
        Case{1048575, "1024.0 KiB"}, Case{1048576, "1.0 MiB"}, Case{int64_t{5} << 40, "5.0 TiB"}}) {
    EXPECT_EQ(HumanSize(c.Bytes), c.Text) << c.Bytes;
  }
}

}  // namespace
}  // namespace qv::admin::backup
