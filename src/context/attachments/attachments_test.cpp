/*
 * Feeds handmade HTML to an extractor and checks both the notes that come back and the files that
 * are written. The fixture keeps one extractor for a whole test, so image numbers, known digests
 * and paths carry over from one Replace to the next and the order of calls matters. Image and Link
 * build the tags, and Saved gives the path at which a file is expected.
 */
#include "context/attachments/attachments.h"

#include <gmock/gmock.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"

namespace qv::attachments {
namespace {

using test::Must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Its text is "a & b", a tab, a blank, a break and two paragraph ends.
constexpr std::string_view kDocx =
    "UEsDBBQAAAAIAFVfml1dbno4RQAAAF0AAAARAAAAd29yZC9kb2N1bWVudC54bWyzKbdKUajIzckrtiq3VSotyrMqV7KzKbcqsMvLB1Il"
    "dokKaom5BdYKSTb6IC5ILDFJH0zbKcDFkoqAQvogbSC9EHaKHQBQSwECFAMUAAAACABVX5pdXW56OEUAAABdAAAAEQAAAAAAAAAAAAAA"
    "gAEAAAAAd29yZC9kb2N1bWVudC54bWxQSwUGAAAAAAEAAQA/AAAAdAAAAAAA";

std::string Image(std::string_view data, std::string_view type = "png") {
  return fmt::format(R"(<IMG alt="x" src='data:image/{};base64,{} ' width=1>)", type, Base64Encode(data));
}

// The label holds an image of its own, which goes with the link: were it saved apart, the refused
// big file would still leave a folder behind.
std::string Link(std::string_view name, std::string_view data) {
  return fmt::format(R"(<a data-file-attachment download="{}" href="data:;base64,{}">{}</a>)", name,
                     Base64Encode(data), Image("icon"));
}

class AttachmentsTest : public ::testing::Test {
 protected:
  std::string Replace(std::string_view html) { return extractor_.Replace(Context::Background(), html); }
  std::string Saved(std::string_view name) const { return path::Join(Dir("K"), name); }

  // Declared before the extractor because members are built in this order and Dir("K") resolves
  // under the root of this configuration.
  test::ScopedConfig config_;
  Extractor extractor_{Dir("K")};
};

TEST_F(AttachmentsTest, SavesEachImageOnceUpToTwenty) {
  const std::string file = Saved(ImageName(1, crypto::Sha256Hex("one"), "jpg"));
  const std::string note = Replace(Image("one", "JPEG"));
  EXPECT_THAT(note, ::testing::StartsWith("[Attached image 1: " + file + " — part of the task;"));
  EXPECT_EQ(Must(os::ReadFile(file)), "one");
  for (int i = 2; i <= 20; ++i) Replace(Image(std::to_string(i)));
  // The limit applies to new digests only: 21 is refused, while "one" gets its first note again,
  // .jpg name included, though it is now declared as png.
  EXPECT_EQ(Replace("<p>" + Image("21") + Image("one") + "</p>"),
            "<p>[An image was pasted here; only the first 20 images are attached.]" + note + "</p>");
  EXPECT_EQ(extractor_.Images().size(), 20u);
}

TEST_F(AttachmentsTest, SaysWhyNothingWasSaved) {
  // 20 << 20 is 20971520, so one byte more is refused and still reads as 20 MB. The URL-safe
  // characters - and _ leave the tag as it was.
  for (const auto& [html, note] : std::vector<std::pair<std::string, std::string>>{
           {Image("x", "svg+xml"), "An image (image/svg+xml) was pasted here; that type cannot"},
           {Image(""), "its data is unreadable"},
           {Image(std::string((20 << 20) + 1, 'x')), "An image of 20 MB"},
           {"<img src='data:image/png;base64,a-b_'>", "base64,a-b_"},
           {"<a data-file-attachment download=\"&lt;b&gt;\"></a>",
            "A file (&lt;b&gt;) was attached here but its data is missing"},
           {"<a data-file-attachment href='data:;base64,abc'></a>",
            "A file (file) was attached here but its data is unreadable"},
           {Link("big", std::string((25 << 20) + 1, 'x')), "A file (big, 25 MB)"}}) {
    EXPECT_THAT(Cap(Replace(html), 200), HasSubstr(note));
  }
  EXPECT_FALSE(os::Exists(Dir("K")));
}

TEST_F(AttachmentsTest, NoKeyOrNameLeadsOutOfTheFolder) {
  const std::string digest = "-" + crypto::Sha256Hex("x").substr(0, 8);
  // A name keeps its last path component, and the digest goes in before the last dot. The run é:€
  // becomes a single "_", ".." becomes "file", and 146 letters are cut to 96.
  for (const auto& [name, saved] : std::vector<std::pair<std::string, std::string>>{
           {"../../a b.tar.gz", "a b.tar" + digest + ".gz"},
           {"C:\\dir\\é:€.txt", "_" + digest + ".txt"},
           {"..", "file" + digest},
           {Repeat("n", 146) + ".csv", Repeat("n", 96) + digest + ".csv"}}) {
    EXPECT_EQ(Replace(Link(name, "x")),
              fmt::format("[Attached file {}: {} — part of the task; open it with your file-reading tool.]",
                          Quoted(name), Saved(saved)));
  }
  for (const char* key : {"../K", "a\\b", "/K", "..", ""}) {
    Extractor extractor(Dir(key));
    extractor.Replace(Context::Background(), Image("x"));
    // Two steps up from the file is the parent of its folder, so each key, the empty one too, must
    // give a folder directly in logs.
    EXPECT_EQ(path::Dir(path::Dir(extractor.Paths().at(0))), config_.Root().Path("logs")) << key;
  }
}

TEST_F(AttachmentsTest, CopiesTheTextOfDocuments) {
  test::ScriptedAgent converter;
  converter.Install("antiword");
  converter.PutOnPath();
  converter.Always(test::Script().Print("converted"));
  for (const auto& [link, text] : std::vector<std::pair<std::string, std::string>>{
           {Link("a.DOCX", Must(Base64Decode(kDocx))), "a & b\t \n\n\n"},
           {Link("a.doc", "x"), "converted"}}) {
    ASSERT_THAT(Replace(link), HasSubstr(" — its text is also in "));
    EXPECT_EQ(Must(os::ReadFile(extractor_.Paths().back())), text);
  }
  // The same name and bytes give the same path, where TextCopy finds the copy from before; another
  // conversion would make the count 2.
  Replace(Link("a.doc", "x"));
  EXPECT_EQ(converter.Calls().size(), 1u);
  EXPECT_THAT(Replace(Link("broken.docx", "x") + Link("a.pdf", "x")), ::testing::Not(HasSubstr("its text")));
}

using AttachmentsUnixTest = AttachmentsTest;

TEST_F(AttachmentsUnixTest, ReplacesATruncatedFileAndALink) {
  const std::string outside = config_.Root().Write("outside", "old");
  Must(os::MkdirAll(Dir("K")));
  Must(os::WriteFile(Saved(ImageName(1, crypto::Sha256Hex("one"), "png")), "o"));
  Must(os::Symlink(outside, Saved(ImageName(2, crypto::Sha256Hex("two"), "png"))));
  Replace(Image("one") + Image("two"));
  EXPECT_THAT(Transform(extractor_.Paths(), [](const std::string& file) { return Must(os::ReadFile(file)); }),
              ElementsAre("one", "two"));
  // The link itself was replaced; writing through it would have changed this file.
  EXPECT_EQ(Must(os::ReadFile(outside)), "old");
}

}  // namespace
}  // namespace qv::attachments
