/*
 * Runs the command bodies directly against a test shell, with a fake HTTP host in place of the
 * model's download server. The tests look at returned statuses, log lines, events to the page and
 * the requests the host received, so they cover what a command leaves undone as well as what it
 * does. Settings come from a test environment and a .env file, and Use puts the dictation state in
 * place before the commands run.
 */
#include "desktop/dictation/commands.h"

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "base/json.h"
#include "desktop/dictation/download.h"
#include "desktop/dictation/testing.h"
#include "os/file.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/matchers.h"

namespace qv::dictation {
namespace {

using qv::test::FailsWith;
using qv::test::Must;
using test::ShellDictationTest;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class DictationCommandsTest : public ShellDictationTest {};

TEST_F(DictationCommandsTest, StatusReadsTheFilesAndSettingsAfresh) {
  Use(Options({}));
  const std::string fresh = json::Encode(GetDictationStatus(app_));
  // Compares the beginning alone, as the language list goes on after it. The field order is part
  // of what is checked.
  EXPECT_TRUE(fresh.starts_with(
      R"({"state":"idle","model":"base","language":null,"device_language":"auto","languages":[{"code":"auto",)"))
      << fresh;
  EXPECT_THAT(fresh,
              HasSubstr(R"j({"id":"base","label":"Base (multilingual)","size_mb":141,"installed":false})j"));
  EXPECT_EQ(GetDictationStatus(app_).Languages.size(), 15U);

  // The environment's blank value counts as unset; the .env is read at each call.
  env_.Set("DICTATION_LANGUAGE", "  ");
  // With the environment's value blank, "fr" from the file wins; once the environment says " de ",
  // that goes before the file.
  WithEnv("DICTATION_LANGUAGE=fr\n");
  EXPECT_EQ(GetDictationStatus(app_).Language, "fr");
  EXPECT_EQ(SettingValue(app_, "DICTATION_LANGUAGE"), "fr");
  env_.Set("DICTATION_LANGUAGE", " de ");
  // The setting comes back with its spaces; they are dropped where the language is worked out.
  EXPECT_EQ(SettingValue(app_, "DICTATION_LANGUAGE"), " de ");
  EXPECT_EQ(GetDictationStatus(app_).Language, "de");

  Must(DictationSelectModel(app_, "small"));
  // The choice is saved before the model is installed: selecting does not download anything.
  Install(*models::FindModel("small"));
  const DictationStatus selected = GetDictationStatus(app_);
  EXPECT_EQ(selected.Model, "small");
  // The entries follow the catalogue's order, with "base" at 0 and "small" at 1.
  EXPECT_TRUE(selected.Models[1].Installed);
  EXPECT_FALSE(selected.Models[0].Installed);
  // Ids are compared with their case, and a refused one leaves the earlier choice in place.
  EXPECT_THAT(DictationSelectModel(app_, "Small"), FailsWith("unknown model Small"));
  EXPECT_EQ(GetDictationStatus(app_).Model, "small");
}

TEST_F(DictationCommandsTest, SelectingALanguageSavesItAndTellsTheTray) {
  int told = 0;
  DictationOptions options = Options({});
  options.LanguageChanged = [&] { ++told; };
  Use(std::move(options));
  // Case and outer spaces do not matter for a language, unlike for a model's id.
  Must(DictationSelectLanguage(app_, "FR "));
  EXPECT_EQ(told, 1);
  const DictationStatus status = GetDictationStatus(app_);
  EXPECT_EQ(status.Language, "fr");
  EXPECT_EQ(status.DeviceLanguage, "fr");
  EXPECT_THAT(DictationSelectLanguage(app_, "xx"), FailsWith(HasSubstr("unknown language xx")));
  // The count stays at 1, since a refused language must not reach the hook.
  EXPECT_EQ(told, 1);
  // "auto" can be saved but is no explicit language, so the effective one is null while the
  // device's choice reads "auto".
  Must(DictationSelectLanguage(app_, "auto"));
  EXPECT_EQ(GetDictationStatus(app_).Language, std::nullopt);
  EXPECT_EQ(GetDictationStatus(app_).DeviceLanguage, "auto");
}

TEST_F(DictationCommandsTest, DownloadingAModelAnswersThePage) {
  Use(Options({}));
  qv::test::HttpFake host;
  // The host answers 404 to the model request, so the download fails before it has a byte to
  // report.
  host.On("GET /", 404, "no such file");
  // A password in the address stays out of the log and the answer.
  const std::string base = host.URL();
  const std::string with_password = fmt::format("http://user:secret@{}", base.substr(7));
  // The spaces and the trailing slashes must go before the file name is added; the request
  // expected below has a single slash.
  env_.Set("DICTATION_MODEL_BASE_URL", " " + with_password + "// ");

  EXPECT_THAT(DictationDownloadModel(app_, "Base"), FailsWith("unknown model Base"));
  EXPECT_THAT(DictationDownloadModel(app_, ""), FailsWith("unknown model "));
  // An unknown id, and the empty one too, is refused before a request is made.
  EXPECT_EQ(host.Count(), 0U);

  const Status failed = DictationDownloadModel(app_, "base");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            fmt::format("The Base (multilingual) speech model could not be downloaded: "
                        "http://user:[redacted]@{}/ggml-base.bin answered 404 Not Found",
                        base.substr(7)));
  EXPECT_EQ(host.Count("GET /ggml-base.bin"), 1U);
  EXPECT_TRUE(log_.Contains(fmt::format(
      "[Dictation] Downloading the base speech model from http://user:[redacted]@{}", base.substr(7))))
      << log_.Text();
  EXPECT_TRUE(log_.Contains("[Dictation] Model download failed: ")) << log_.Text();
  EXPECT_FALSE(log_.Contains("secret")) << log_.Text();
  // The flag has to be down after a failure, or the next download would wait for one that no
  // longer runs.
  EXPECT_FALSE(state_->Downloading.load());

  // A start that must download first fails with the download's own text.
  EXPECT_THAT(DictationStart(app_, std::nullopt),
              FailsWith(::testing::StartsWith(
                  "model: The Base (multilingual) speech model could not be downloaded: ")));
  // The start failed before it claimed the slot, so dictation is not active.
  EXPECT_FALSE(DictationActive(*state_));

  // An installed model needs nothing.
  Install();
  // Counted after the two failures, so that the equality below shows that the installed model adds
  // no log line.
  const size_t lines = log_.Records().size();
  Must(DictationDownloadModel(app_, "base"));
  // The two requests are those of the failed download and of the failed start; this call adds
  // none.
  EXPECT_EQ(host.Count(), 2U);
  EXPECT_EQ(log_.Records().size(), lines);
  EXPECT_THAT(Events(kModelProgressEvent), IsEmpty());
}

TEST_F(DictationCommandsTest, ProgressIsReportedFromTheStartAndAtMostFourTimesASecond) {
  Use(Options({}));
  qv::test::HttpFake host;
  // Pieces a millisecond apart, which end short of the whole.
  std::vector<std::string> pieces(200, std::string(1000, 'x'));
  // The 200 pieces of 1000 bytes come to 200000 of the expected 147951465, so the download fails
  // as cut short and no report reaches the total.
  host.On("GET /", qv::test::InPieces(pieces));
  env_.Set("DICTATION_MODEL_BASE_URL", host.URL());
  // The time is measured because a slow machine may rightly see more events.
  const auto began = std::chrono::steady_clock::now();
  const Status failed = DictationDownloadModel(app_, "base");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_THAT(failed, FailsWith(HasSubstr("the connection closed at 200000 of 147951465 bytes")));
  const auto progress = Events(kModelProgressEvent);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), R"({"downloaded":0,"model":"base","total":147951465})");
  // Every report of the 200 pieces reached the callback; the page saw the first and one per 250 ms.
  EXPECT_LE(progress.size(), 1 + static_cast<size_t>(seconds * 4) + 1) << seconds;
}

TEST_F(DictationCommandsTest, OneDownloadAtATimeAndAWaiterFindsTheModelInstalled) {
  Use(Options({}));
  qv::test::HttpFake host;
  env_.Set("DICTATION_MODEL_BASE_URL", host.URL());
  // Another program holds the model's download, so the first call waits on its lock.
  const models::SpeechModel& base = models::DefaultModel();
  os::File lock =
      Must(os::File::Open(models::LockPath(Root(), base), os::Access::kWrite, os::Creation::kOpenOrCreate));
  ASSERT_TRUE(Must(lock.TryLock()));
  auto first = std::async(std::launch::async, [&] { return DictationDownloadModel(app_, "base"); });
  // The second call must not begin before the first holds the flag, or it could become the
  // downloader itself.
  ASSERT_TRUE(qv::test::Eventually([&] { return state_->Downloading.load(); }));
  auto second = std::async(std::launch::async, [&] { return DictationDownloadModel(app_, "base"); });
  // A timeout is the wanted result: the second call is still polling the flag.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  // The lock stays held to the end of the test, so the first call has to notice the installed
  // model while it waits for the lock.
  Install();
  Must(first.get());
  Must(second.get());
  EXPECT_EQ(host.Count(), 0U);
  EXPECT_FALSE(state_->Downloading.load());
  // Only the one that downloaded says so.
  const std::string text = log_.Text();
  size_t lines = 0;
  // Each search begins one character past the last hit, so a line is counted once and the loop
  // ends when nothing more is found.
  for (size_t at = 0; (at = text.find("[Dictation] Downloading the base", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 1U) << text;
  EXPECT_THAT(Events(kModelProgressEvent), IsEmpty());
}

TEST(DictationModelPrefixTest, OnlyLeadingPrefixesGo) {
  // The prefix is matched with its case and at the start only, as often as it is repeated; a text
  // that is nothing but the prefix becomes empty.
  for (const auto& [in, out] :
       std::vector<std::pair<std::string_view, std::string_view>>{{"model: The x", "The x"},
                                                                  {"model: model: The x", "The x"},
                                                                  {"The model: x", "The model: x"},
                                                                  {"model: ", ""},
                                                                  {"Model: x", "Model: x"}}) {
    EXPECT_EQ(WithoutModelPrefix(in), out) << in;
  }
}

}  // namespace
}  // namespace qv::dictation
