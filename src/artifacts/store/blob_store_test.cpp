/*
 * Runs the file-backed blob store on a temporary folder and checks both its answers and what lies
 * on disk. Most tests compute a hash with SumHex, hand it to Put with some bytes and then look at
 * the path that PathOf gives. Together they fix the layout, the refusal of wrong hashes and bytes,
 * and the access modes.
 */
#include "artifacts/store/blob_store.h"

#include <string>

#include <gtest/gtest.h>

#include "base/path.h"
#include "os/fs.h"
#include "os/system.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::artifacts::store {
namespace {

using test::FailsWith;
using test::IsOkAnd;

class FSBlobStoreTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Uses dir_ in its initializer, so dir_ has to be declared first.
  FSBlobStore store_{dir_.Path()};
};

TEST_F(FSBlobStoreTest, BlobsLieUnderTheirHashAndReadBack) {
  const std::string hash = SumHex("abc");
  EXPECT_EQ(hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_OK(store_.Put(hash, "abc"));
  // The first two digits, "ba", name the folder and the other 62 the file.
  EXPECT_EQ(dir_.Read("sha256/ba/7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), "abc");
  {
    // Closed before the delete: Windows keeps a file that is still open.
    auto reader = test::Must(store_.Open(hash));
    EXPECT_THAT(reader->ReadAll(), IsOkAnd(std::string("abc")));
  }
  EXPECT_THAT(store_.Stat(hash), IsOkAnd(3));
  ASSERT_OK(store_.Delete(hash));
  EXPECT_FALSE(os::Exists(test::Must(store_.PathOf(hash))));
  // The blob is gone by now, and deleting it again still succeeds. The two-digit folder stays
  // behind.
  EXPECT_OK(store_.Delete(hash));
  EXPECT_TRUE(os::IsDir(dir_.Path("sha256/" + hash.substr(0, 2))));
}

TEST_F(FSBlobStoreTest, AnExistingBlobIsNotWrittenAgain) {
  const std::string hash = SumHex("same");
  ASSERT_OK(store_.Put(hash, "same"));
  const std::string file = test::Must(store_.PathOf(hash));
  // Puts other bytes under the blob's name. If the second Put wrote anything, the marker would be
  // lost.
  ASSERT_OK(os::WriteFile(file, "marker"));
  EXPECT_OK(store_.Put(hash, "same"));
  EXPECT_EQ(dir_.Read(file.substr(dir_.Path().size() + 1)), "marker");
}

TEST_F(FSBlobStoreTest, TheStoreIsPrivateToItsUser) {
  // As an earlier version left it: folders and blobs that anyone may read.
  const std::string root = dir_.Mkdir("store");
  const FSBlobStore store(root);
  const std::string old_blob = test::Must(store.PathOf(SumHex("old")));
  ASSERT_OK(os::MkdirAll(path::Dir(old_blob), os::kPublicDir));
  ASSERT_OK(os::WriteFile(old_blob, "old", os::kPublicFile));
  ASSERT_OK(os::Chmod(root, os::kPublicDir));

  FSBlobStore writer(root);
  ASSERT_OK(writer.Put(SumHex("new"), "new"));
  // The first Put closes the root, "sha256" and its own two-digit folder. The old blob and its
  // folder are closed when their own hash is put, even though nothing is written then.
  ASSERT_OK(writer.Put(SumHex("old"), "old"));
  int files = 0;
  if (!os::kWindows) {
    EXPECT_THAT(os::Permissions(root), IsOkAnd(os::kPrivateDir));
  }
  ASSERT_OK(os::Walk(root, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
    if (entry.IsDir()) {
      // Windows keeps a folder's access list as it inherits it.
      if (!os::kWindows) {
        EXPECT_THAT(os::Permissions(entry.Path), IsOkAnd(os::kPrivateDir)) << entry.Relative;
      }
    } else {
      ++files;
      EXPECT_THAT(os::Permissions(entry.Path), IsOkAnd(os::kPrivateFile)) << entry.Relative;
    }
    return os::WalkStep::kContinue;
  }));
  // One old and one new blob; a temporary file left behind by Put would make it 3.
  EXPECT_EQ(files, 2);
}

TEST_F(FSBlobStoreTest, BytesThatDoNotMatchTheHashAreRefusedAndNothingIsWritten) {
  const std::string hash = SumHex("one");
  EXPECT_THAT(store_.Put(hash, "two"), FailsWith("artifact store: data does not hash to " + hash));
  // The bytes are checked before any folder is made, so a refused Put leaves no trace.
  EXPECT_FALSE(dir_.Exists("sha256"));
  EXPECT_FALSE(os::Exists(test::Must(store_.PathOf(hash))));
}

TEST_F(FSBlobStoreTest, BadHashesAndAMissingRootAreRefused) {
  const std::string good = SumHex("x");
  std::string upper = good;
  // Sets an upper-case letter whatever the first digit was. The other bad names have 63, 65 and no
  // digits.
  upper[0] = 'A';
  for (const std::string& bad : {upper, good.substr(1), good + "0", std::string()}) {
    EXPECT_THAT(store_.Put(bad, "x"), FailsWith("artifact store: bad hash \"" + bad + "\"")) << bad;
    EXPECT_THAT(store_.Delete(bad), FailsWith("artifact store: bad hash \"" + bad + "\""));
  }
  FSBlobStore unset{""};
  EXPECT_THAT(unset.Put(good, "x"), FailsWith("artifact store: ARTIFACT_DIR is not configured"));
  // The hash is checked before the root, so a bad hash is reported even when no root is set.
  EXPECT_THAT(unset.Put("bad", "x"), FailsWith("artifact store: bad hash \"bad\""));
}

TEST_F(FSBlobStoreTest, AMissingBlobCannotBeOpened) {
  EXPECT_FALSE(store_.Open(SumHex("never")).has_value());
}

}  // namespace
}  // namespace qv::artifacts::store
