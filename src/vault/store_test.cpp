/*
 * Holds the file and database tiers to one contract, checks how a chain of the two spreads reads
 * and writes, and then tests the file bundle alone: its format, unreadable content, purging,
 * concurrent writers and a killed process. The helpers take a Store, so the same calls drive a
 * single tier or the chain. Failures are caused from outside the store under test, by a second
 * store with another key on the same path, a dropped table or raw text in the bundle.
 */
#include "vault/store.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "base/collections.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "os/fs.h"
#include "platform/proc/stream.h"
#include "support/database.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "vault/chain_store.h"
#include "vault/db_store.h"
#include "vault/file_store.h"

namespace qv::vault {
namespace {

using test::FailsAs;
using test::FailsWith;
using test::Must;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

const Context& Ctx() {
  static const Context ctx = Context::Background();
  return ctx;
}

// An empty backend asks for no particular tier and leaves the choice to the chain.
Result<Secret> Put(Store& store, std::string ref, std::string value, std::string backend = "") {
  return store.Put(Ctx(), {.Ref = ref, .Value = value, .Backend = backend});
}
// Reads quietly so that looking at a secret does not change the ReadCount under test. A missing
// secret fails here, as the optional is unwrapped.
Secret Get(Store& store, std::string_view ref) { return Must(store.Get(Ctx(), ref, Read::kQuiet)).value(); }
std::vector<std::string> Refs(Store& store, std::string_view prefix = "") {
  return Transform(Must(store.List(Ctx(), prefix)), &Secret::Ref);
}

class TiersTest : public testing::Test {
 protected:
  test::TempDir dir_;
  test::Database database_;
  std::shared_ptr<FileStore> file_ = std::make_shared<FileStore>(dir_.Path("bundle"), NewKeyring("key"));
  std::shared_ptr<DBStore> db_ = std::make_shared<DBStore>(&database_.Pool(), NewKeyring("key"));
  // The file tier comes first and so wins a read when both hold a secret; new secrets go to the
  // database. Declared last, since it is built from the members above.
  ChainStore chain_{{file_, db_}, kBackendDB};
};

TEST_F(TiersTest, BothKeepTheSameContract) {
  for (Store* store : std::vector<Store*>{file_.get(), db_.get()}) {
    SCOPED_TRACE(store->Backend());
    EXPECT_THAT(Put(*store, "global/X", ""),
                FailsWith(StartsWith("vault: refusing to store an empty value")));
    // The names are picked for the listing: in byte order 'A' comes before 'a' and '_' before 'x',
    // and the vault: prefix is dropped from the stored reference.
    for (const char* ref : {"global/a", "global/AxB", " vault:global/A_B", "env:prod/Z"}) {
      Must(Put(*store, ref, "one"));
    }
    EXPECT_THAT(Refs(*store), ElementsAre("env:prod/Z", "global/A_B", "global/AxB", "global/a"));
    // In an SQL LIKE pattern '_' matches any character, so an unescaped prefix would bring in
    // global/AxB too.
    EXPECT_THAT(Refs(*store, "global/A_"), ElementsAre("global/A_B"));
    EXPECT_EQ(Must(store->List(Ctx())).front().Value, "");

    ASSERT_OK(store->SetMetadata(Ctx(), "env:prod/Z", {{"label", "z"}}));
    const Secret first = Get(*store, "env:prod/Z");
    EXPECT_EQ(first.Metadata["label"].String(), "z");
    EXPECT_EQ(first.Environment, "prod");
    // Storing the same value again is no rotation, so RotatedAt stays unset until the value
    // differs.
    Must(Put(*store, "env:prod/Z", "one"));
    EXPECT_FALSE(Get(*store, "env:prod/Z").RotatedAt);
    // The explicit length keeps the zero byte, and 0xff is not valid UTF-8: a value is bytes, not
    // text.
    const std::string binary("t\0w\xff", 4);
    Must(Put(*store, "env:prod/Z", binary));
    const Secret rotated = Get(*store, "env:prod/Z");
    EXPECT_EQ(rotated.Value, binary);
    EXPECT_TRUE(rotated.RotatedAt);
    // The write carried no metadata and so removed the label, while the creation time survives.
    EXPECT_TRUE(rotated.Metadata.empty());
    EXPECT_EQ(rotated.CreatedAt, first.CreatedAt);

    EXPECT_OK(store->Delete(Ctx(), "env:prod/Z"));
    // The second delete finds nothing and still succeeds, whereas metadata cannot be set on a
    // missing secret.
    EXPECT_OK(store->Delete(Ctx(), "env:prod/Z"));
    EXPECT_THAT(store->SetMetadata(Ctx(), "env:prod/Z", {}), FailsAs(kErrNoSuchSecret));
  }
}

TEST_F(TiersTest, ChainRewritesASecretWhereItIs) {
  EXPECT_EQ(Must(Put(chain_, "global/NEW", "v")).Backend, "db");
  Must(Put(chain_, "global/BOOT", "v", "file"));
  // With no tier asked for, a rewrite stays in the file where the secret lives, although new
  // secrets go to the database. A second copy there would never be read.
  EXPECT_EQ(Must(Put(chain_, "global/BOOT", "w")).Backend, "file");
  EXPECT_THAT(Refs(*db_), ElementsAre("global/NEW"));
  EXPECT_THAT(Put(chain_, "global/X", "v", "tape"), FailsWith(R"(vault: no "tape" backend configured)"));

  // Naming a tier overrides that and leaves a copy in each. Reads still give the file's "w", and
  // the listing shows the reference once.
  Must(Put(chain_, "global/BOOT", "shadowed", "db"));
  EXPECT_EQ(Get(chain_, "global/BOOT").Value, "w");
  EXPECT_THAT(Refs(chain_), ElementsAre("global/BOOT", "global/NEW"));
  EXPECT_OK(chain_.SetMetadata(Ctx(), "global/NEW", {}));
  // Has to remove both copies, or the one in the database would come to light again.
  EXPECT_OK(chain_.Delete(Ctx(), "global/BOOT"));
  EXPECT_THAT(Refs(chain_), ElementsAre("global/NEW"));

  // A database tier without a pool is passed over: the write lands in the file, and the delete
  // succeeds.
  ChainStore offline({file_, std::make_shared<DBStore>(nullptr, NewKeyring("key"))}, kBackendDB);
  EXPECT_EQ(Must(Put(offline, "global/X", "v")).Backend, "file");
  EXPECT_OK(offline.Delete(Ctx(), "global/X"));
}

TEST_F(TiersTest, ChainPassesOverATierThatFails) {
  // Shares the bundle path with file_ but not the key, so its secret is there and cannot be opened
  // by the chain.
  FileStore lost(dir_.Path("bundle"), NewKeyring("lost"));
  Must(Put(lost, "global/X", "sealed for good"));
  const std::string bundle = dir_.Read("bundle");
  // No other tier has the secret, so the caller gets the failure and not a plain "missing".
  EXPECT_THAT(chain_.Get(Ctx(), "global/X", Read::kQuiet), FailsWith(StartsWith("vault: cannot decrypt")));
  // The new copy goes to the database and the sealed one in the file is left byte for byte, as its
  // key may yet turn up. Reads then get past the file's failure to the good copy.
  Must(Put(chain_, "global/X", "v"));
  EXPECT_EQ(Get(chain_, "global/X").Value, "v");
  EXPECT_EQ(dir_.Read("bundle"), bundle);

  database_.Exec("DROP TABLE vault_secrets");
  // The file tier has something to show, so the broken database is left out of the listing.
  EXPECT_THAT(Refs(chain_), ElementsAre("global/X"));
  // Here the file has no match, and an empty list would hide that the database was not read.
  EXPECT_FALSE(chain_.List(Ctx(), "env:"));
  // A failing database is not treated like an absent pool: the write fails rather than fall back
  // to the file.
  EXPECT_FALSE(Put(chain_, "global/Y", "v"));
}

TEST_F(TiersTest, OnlyCountedReadsAreCounted) {
  Must(Put(*db_, "global/X", "v"));
  // The cancel scope ends with this statement, before the count is flushed, and the read must be
  // counted even so. The rewrite below keeps the count, and the quiet read adds nothing, which
  // leaves 1.
  Must(chain_.Get(Ctx().WithCancel(), "global/X", Read::kCounted));
  Must(Put(chain_, "global/X", "w"));
  db_->FlushTouches();
  EXPECT_EQ(Get(chain_, "global/X").ReadCount, 1);
}

class FileStoreTest : public testing::Test {
 protected:
  // Each call makes a separate store on the same path, so stores from two calls meet only in the
  // file.
  FileStore Open(std::string_view key = "key") { return FileStore(dir_.Path("bundle"), NewKeyring(key)); }

  test::TempDir dir_;
};

TEST_F(FileStoreTest, WritesTheBundleFormat) {
  test::FakeClock clock;
  const Secret stored = Must(Open().Put(Context::Background(clock), {.Ref = "global/X", .Value = "abc"}));
  // The envelope is swapped for a fixed word and the clock is fake, so the rest can be compared as
  // exact text. Fields without a value, such as metadata, are not written.
  EXPECT_EQ(ReplaceAll(dir_.Read("bundle"), stored.ValueEnc, "SEALED"), R"({
  "version": 1,
  "secrets": {
    "global/X": {
      "scope": "global",
      "name": "X",
      "value_enc": "SEALED",
      "key_version": 1,
      "fingerprint": "ba7816bf8f01cfea",
      "created_at": "2026-03-02T12:00:00Z",
      "updated_at": "2026-03-02T12:00:00Z"
    }
  }
}
)");
  EXPECT_EQ(Must(os::Permissions(dir_.Path("bundle"))), os::kPrivateFile);
}

TEST_F(FileStoreTest, NeverOverwritesABundleItCannotRead) {
  FileStore store = Open();
  // A bundle of nothing but white space counts as an empty vault; broken JSON must stop the write,
  // since replacing it would lose whatever it held.
  dir_.Write("bundle", " \n");
  EXPECT_THAT(Refs(store), IsEmpty());
  dir_.Write("bundle", "{broken");
  EXPECT_THAT(Put(store, "global/X", "v"),
              FailsWith(StartsWith("vault: " + dir_.Path("bundle") + " is not a readable vault bundle: ")));
  EXPECT_EQ(dir_.Read("bundle"), "{broken");
}

TEST_F(FileStoreTest, PurgesOnlyWhatTheTestKeySealed) {
  FileStore foreign = Open("foreign"), leaky = Open(kTestKeyText), keyless = Open(""), real = Open();
  Must(Put(foreign, "global/FOREIGN", "v"));
  Must(Put(leaky, "global/LEAKED", "v"));
  // Neither the store with the test key nor the one without a key purges anything when it lists.
  EXPECT_EQ(Refs(leaky).size(), 2u);
  EXPECT_EQ(Refs(keyless).size(), 2u);
  // Listing with a real key drops what the test key sealed. The foreign secret stays, though this
  // key cannot open it either. The keyless listing then proves that the purge reached the file.
  EXPECT_THAT(Refs(real), ElementsAre("global/FOREIGN"));
  EXPECT_THAT(Refs(keyless), ElementsAre("global/FOREIGN"));
}

TEST_F(FileStoreTest, ConcurrentWritersLoseNothing) {
  ThreadGroup threads;
  for (int thread = 0; thread < 4; ++thread) {
    // Every thread opens its own store, so no lock inside one object can help. An update lost
    // between reading and rewriting the bundle would leave fewer than 4 * 5 = 20 secrets.
    threads.Spawn([this, thread] {
      FileStore store = Open();
      for (int i = 0; i < 5; ++i) EXPECT_OK(Put(store, fmt::format("global/K{}_{}", thread, i), "v"));
    });
  }
  threads.Join();
  EXPECT_EQ(Must(Open().List(Ctx(), "")).size(), 20u);
}

// bundle_writer stores secrets one by one and says so after each; it is killed part way, four times.
TEST_F(FileStoreTest, KeepsEveryAcknowledgedSecretThroughAKill) {
  constexpr std::string_view kAcknowledged = "stored ";
  proc::Env env = proc::Env::Current();
  for (const char* name : {"TMPDIR", "TMP"}) env.Set(name, dir_.Mkdir("tmp"));
  const proc::Argv argv = {test::ProgramPath("bundle_writer"), dir_.Path("bundle")};

  std::vector<std::string> acknowledged;
  for (const size_t kill_after : {3, 5, 8, 4}) {
    // Counts on from what earlier rounds acknowledged: after exactly 3, the second round kills at
    // 8.
    const size_t target = acknowledged.size() + kill_after;
    const auto child = Must(proc::RunStreamed(Ctx(), argv, 0, {.Env = env}));
    while (const auto line = child->C().Receive(Ctx())) {
      const auto report = CutPrefix(Trim(line->Text), kAcknowledged);
      if (!report) continue;
      const auto [pid, ref, found] = Cut(*report, " ");
      acknowledged.emplace_back(ref);
      // Tests for equality so that the kill is sent once. Lines already on their way still arrive
      // and are recorded, so the total may pass the target.
      if (acknowledged.size() == target) Must(proc::KillPid(ParseInt(pid).value()));
    }
    // Fewer would mean that the program ended before it could be killed.
    ASSERT_GE(acknowledged.size(), target);
  }
  FileStore store = Open();
  for (const std::string& ref : acknowledged) EXPECT_EQ(Get(store, ref).Value, "value of " + ref);
}

}  // namespace
}  // namespace qv::vault
