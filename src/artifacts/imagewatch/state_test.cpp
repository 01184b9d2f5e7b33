/*
 * Tests how raw task parameters become a WatchState, which of them are refused and with what
 * message, how "~" expands, which names count as images, and what a saved state file loads as. The
 * fixture's Make runs NewWatchState with fixed task data, so a case supplies just the parameters
 * it is about. Real files in a temporary folder stand behind the folder checks, because the
 * outcome depends on what exists on disk.
 */
#include "artifacts/imagewatch/state.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "platform/config/testing.h"
#include "runner/core/paths.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::imagewatch {
namespace {

using test::FailsWith;
using test::Must;

class WatchStateTest : public ::testing::Test {
 protected:
  // The task key holds ".." and a space on purpose: a key used as it stands in a path could lead
  // out of the attachments root, which ReadsTheParameters checks.
  Result<WatchState> Make(StringMap<std::string> params) const {
    return NewWatchState(
        {.TaskID = 3, .TaskKey = "../IMG 2", .Params = std::move(params), .ResultDir = "/r"});
  }

  test::ScopedConfig config_;
  test::TempDir folder_;
};

TEST_F(WatchStateTest, ReadsTheParameters) {
  // Padding, a "/./" part and capitals go in; the clean folder path and the lower-case mode must
  // come out. With no max_hours given, the limit is 4.
  const WatchState state = Must(Make({{"folder", " " + folder_.Path() + "/./ "}, {"mode", " OCR "}}));
  EXPECT_EQ(state.Folder, folder_.Path());
  EXPECT_EQ(state.Mode, "ocr");
  EXPECT_EQ(state.MaxHours, 4);
  EXPECT_EQ(state.AttachDir, runner::AttachmentsFolder("../IMG 2"));
  EXPECT_TRUE(path::IsWithin(config_.Root().Path(), state.AttachDir)) << state.AttachDir;

  // Binary doubles hold all four values exactly, so comparing with EXPECT_EQ is sound.
  for (const auto& [given, hours] :
       std::vector<std::pair<std::string, double>>{{"0", 0}, {" 0.5 ", 0.5}, {"1e1", 10}, {"2.5E-1", 0.25}}) {
    EXPECT_EQ(Must(Make({{"folder", folder_.Path()}, {"max_hours", given}})).MaxHours, hours) << given;
  }
}

TEST_F(WatchStateTest, RefusesWhatCannotBeWatched) {
  const std::string file = folder_.Write("file.txt", "x");
  const std::string missing = folder_.Path("missing");
  struct Refusal {
    StringMap<std::string> Params;
    std::string Error;
  };
  // "inf" and "nan" have rows of their own because common number parsers accept them as doubles.
  // The mode error quotes "Fast" as it was given, not in lower case.
  for (const auto& [params, error] : std::vector<Refusal>{
           {{{"folder", "  "}}, "image2text: the folder parameter is empty"},
           {{{"folder", missing}}, "image2text: folder " + missing + " does not exist on this host"},
           {{{"folder", file}}, "image2text: folder " + file + " is not a directory"},
           {{{"folder", folder_.Path()}, {"mode", "Fast"}},
            R"(image2text: mode "Fast" is not auto, ocr or answer)"},
           {{{"folder", folder_.Path()}, {"max_hours", "-1"}},
            R"(image2text: max_hours "-1" is not a number of hours (0 = no limit))"},
           {{{"folder", folder_.Path()}, {"max_hours", "abc"}},
            R"(image2text: max_hours "abc" is not a number of hours (0 = no limit))"},
           {{{"folder", folder_.Path()}, {"max_hours", "inf"}},
            R"(image2text: max_hours "inf" is not a number of hours (0 = no limit))"},
           {{{"folder", folder_.Path()}, {"max_hours", "nan"}},
            R"(image2text: max_hours "nan" is not a number of hours (0 = no limit))"},
       }) {
    EXPECT_THAT(Make(params), FailsWith(error));
  }
}

TEST_F(WatchStateTest, ExpandsOnlyTheOwnHome) {
  test::ScopedEnv env;
  // Both variables are set so that the test holds whether the home folder is read from HOME or, as
  // on Windows, from USERPROFILE.
  env.Set("HOME", folder_.Path());
  env.Set("USERPROFILE", folder_.Path());
  folder_.Mkdir("Shots");
  EXPECT_EQ(ExpandHome("~"), folder_.Path());
  EXPECT_EQ(path::Clean(ExpandHome("~/Shots")), folder_.Path("Shots"));
  // Another user's home, a backslash after the tilde and a tilde inside a path all stay as they
  // are.
  for (const char* kept : {"~user/Shots", "~\\Shots", "/a/~/b"}) EXPECT_EQ(ExpandHome(kept), kept);
  EXPECT_EQ(Must(Make({{"folder", "~/Shots"}})).Folder, path::Clean(folder_.Path("Shots")));
}

TEST(ImageCandidate, KnowsImagesByTheirExtension) {
  for (const char* name : {"a.png", "photo.PNG", "Shot.JPG", "x.jpeg", "y.webp"}) {
    EXPECT_TRUE(ImageCandidate(name)) << name;
  }
  // Covers hidden files, unfinished downloads, a bare "png" without a dot, and a path whose
  // folder, not its last part, ends in .png.
  for (const char* name :
       {".hidden.png", "a.png.part", "a.PNG.TMP", "a.tmp", "a.gif", "png", "dir.png/x", ""}) {
    EXPECT_FALSE(ImageCandidate(name)) << name;
  }
  EXPECT_EQ(ImageFormat("Shot.JPEG"), "jpg");
}

TEST_F(WatchStateTest, LoadsWhatWasSaved) {
  // An empty folder gives an error, not a blank state. The file written next has null lists, which
  // must load as empty ones.
  EXPECT_FALSE(LoadWatchState(folder_.Path()));
  folder_.Write(".watch-state.json",
                R"({"task_key": "K", "baseline": null, "processed": null, "max_hours": 0.5})");
  const WatchState state = Must(LoadWatchState(folder_.Path()));
  EXPECT_EQ(state.TaskKey, "K");
  EXPECT_TRUE(state.Processed.empty());
  EXPECT_EQ(state.MaxHours, 0.5);
}

}  // namespace
}  // namespace qv::imagewatch
