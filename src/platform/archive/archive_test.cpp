/*
 * Writes small archives into strings, reads them back and compares, then repeats this with limits,
 * damaged bytes and failing sinks. Sample builds the common four-member archive, Gzip wraps bytes,
 * and Listing turns a reader into one line for each member. Several tests rely on Sample's exact
 * order and sizes, so a change there shifts their numbers.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/archive/gzip.h"
#include "platform/archive/reader.h"
#include "platform/archive/writer.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::archive {
namespace {

using test::FailsAs;
using test::FailsWith;
using test::IsOk;
using test::IsOkAnd;
using test::Must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kWideName = "docs/größe-日本.txt";

// By default the contents add up to 5 bytes, 3 of "big" and 2 of "hi", which the limit test counts
// on. "big" is stored uncompressed, so its text can be found and altered in the zip.
std::string Sample(Format format, std::string_view big = "big") {
  std::string bytes;
  Writer writer(format, ToString(bytes));
  Must(writer.Add({.Name = "docs/", .Type = os::FileType::kDirectory, .Perm = 0755}, ""));
  Must(writer.Add({.Name = "big"}, big, Compression::kStore));
  Must(writer.Add({.Name = std::string(kWideName), .Perm = 0700, .ModTime = FromUnixSeconds(1700000000)},
                  "hi"));
  // The name climbs out of the folder and the target is absolute; both have to come back as
  // stored.
  Must(writer.Add({.Name = "../link", .Type = os::FileType::kSymlink, .LinkTarget = "/etc"}, ""));
  Must(writer.Close());
  return bytes;
}

std::string Gzip(std::string_view content) {
  std::string bytes;
  GzipWriter gzip(ToString(bytes));
  Must(gzip.Write(content));
  Must(gzip.Close());
  return bytes;
}

// Takes the Result of opening, so that a failure to open and a failure halfway reach the test in
// the same way.
Result<std::vector<std::string>> Listing(Result<Reader> opened) {
  Reader reader = TRY(std::move(opened));
  std::vector<std::string> lines;
  while (const auto entry = TRY(reader.Next())) {
    const std::string content = TRY(reader.ReadAll());
    // Indexed by the enum's numeric value, so the letters must follow the order of os::FileType.
    const char type = "fdlo"[static_cast<int>(entry->Type)];
    lines.push_back(
        fmt::format("{} {:o} {} {}{}", type, entry->Perm, entry->Name, content.size(), entry->LinkTarget));
  }
  return lines;
}

TEST(ArchiveTest, ReadsBackWhatWasWritten) {
  const std::string big = crypto::RandomBytes(300'000);
  const std::string zip = Sample(Format::kZip, big);
  const std::string tar_gz = Gzip(Sample(Format::kTar, big));
  const test::TempDir dir;
  const std::string file = dir.Write("a.zip", zip);
  const auto all = IsOkAnd(ElementsAre("d 755 docs/ 0", "f 644 big 300000",
                                       fmt::format("f 700 {} 2", kWideName), "l 644 ../link 0/etc"));
  EXPECT_THAT(Listing(Reader::OpenZip(zip)), all);
  EXPECT_THAT(Listing(Reader::OpenZipFile(file)), all);
  EXPECT_THAT(Listing(Reader::OpenTar(Gunzip(FromBytes(tar_gz)))), all);

  Reader reader = Must(Reader::OpenZipFile(file));
  EXPECT_EQ(UnixSeconds(Must(reader.Find(kWideName)).ModTime), 1700000000);
  EXPECT_THAT(reader.ReadAll(), IsOkAnd("hi"));
  // Find only goes forward, and "big" lies before the member just read.
  EXPECT_THAT(reader.Find("big"), FailsAs(kErrNoMember));
}

// No Size is given, so the writer learns the length only as the content arrives.
TEST(ArchiveTest, StreamsAZipMemberOfUnknownSize) {
  const std::string payload = crypto::RandomBytes(200'000);
  std::string zip;
  Writer writer(Format::kZip, ToString(zip));
  ASSERT_OK(writer.Begin({.Name = "payload"}, Compression::kStore));
  ASSERT_OK(Copy(FromBytes(payload), writer.Content()));
  ASSERT_OK(writer.Close());

  Reader reader = Must(Reader::OpenZip(zip));
  ASSERT_OK(reader.Find("payload"));
  // Compared as a bool, so that a mismatch does not print 200,000 random bytes.
  EXPECT_TRUE(Must(reader.ReadAll()) == payload);
}

TEST(ArchiveTest, KeepsToItsLimits) {
  const std::string zip = Sample(Format::kZip);
  // Exactly at both limits: 4 members and 3 + 2 bytes. With 3 members the symlink is one too many;
  // with 4 bytes, "big" leaves 1 and "hi" needs 2.
  EXPECT_OK(Listing(Reader::OpenZip(zip, {.MaxMembers = 4, .MaxBytes = 5})));
  EXPECT_THAT(Listing(Reader::OpenZip(zip, {.MaxMembers = 3})), FailsAs(kErrTooManyMembers));
  EXPECT_THAT(Listing(Reader::OpenZip(zip, {.MaxBytes = 4})), FailsAs(kErrTooLarge));

  Reader reader = Must(Reader::OpenZip(zip));
  ASSERT_OK(reader.Find("big"));
  EXPECT_THAT(reader.ReadAll(2), FailsAs(kErrTooLarge));
}

TEST(ArchiveTest, RefusesDamage) {
  // "tampered" is as long as "original", so all offsets still hold and only the checksum can tell.
  // Cutting 30 bytes removes the 22-byte record at the end from which a zip is read.
  const std::string zip = Sample(Format::kZip, "original");
  for (const std::string& bad : {std::string(), std::string("no archive"), zip.substr(0, zip.size() - 30),
                                 ReplaceFirst(zip, "original", "tampered")}) {
    EXPECT_THAT(Listing(Reader::OpenZip(bad)), Not(IsOk())) << bad.size();
  }

  // The zeros lie after the tar's own end, so the gzip trailer is reached only if the reader goes
  // on to the end of its input.
  const std::string tar_gz = Gzip(Sample(Format::kTar) + std::string(200'000, '\0'));
  std::string wrong_sum = tar_gz;
  // The trailer is 4 bytes of checksum and 4 of length, so the sixth byte from the end belongs to
  // the checksum.
  wrong_sum[wrong_sum.size() - 6] ^= 1;
  for (const std::string& bad : {std::string(), zip, tar_gz.substr(0, tar_gz.size() - 3), wrong_sum}) {
    EXPECT_THAT(Listing(Reader::OpenTar(Gunzip(FromBytes(bad)))), FailsWith(HasSubstr("gzip: ")))
        << bad.size();
  }
}

// An empty member in the middle must not be taken for the end of the content.
TEST(ArchiveTest, GunzipJoinsMembersAndIgnoresPadding) {
  const std::string compressed = Gzip("one ") + Gzip("") + Gzip("two") + std::string(8, '\0');
  std::string content;
  ASSERT_OK(Copy(Gunzip(FromBytes(compressed)), ToString(content)));
  EXPECT_EQ(content, "one two");
}

TEST(ArchiveTest, WriterReportsWhatWouldSpoilTheArchive) {
  std::string bytes;
  {
    Writer cut(Format::kTar, ToString(bytes));
    ASSERT_OK(cut.Begin({.Name = "a", .Size = 3}));
    ASSERT_OK(cut.Write("ab"));
    EXPECT_THAT(cut.Close(), FailsWith("archive: \"a\" is not of its declared size"));
    EXPECT_THAT(cut.Write("cd"), Not(IsOk()));
  }
  // Not even the header of the unfinished member has reached the sink.
  EXPECT_EQ(bytes, "");

  Writer full(Format::kZip, [](std::string_view) -> Status { return Error("disk full"); });
  // Adding succeeds although the sink refuses everything; the error comes out at Close.
  ASSERT_OK(full.Add({.Name = "a"}, "abc"));
  EXPECT_THAT(full.Close(), FailsWith("disk full"));
}

}  // namespace
}  // namespace qv::archive
