#include "api/artifacts/routes.h"

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "api/testing.h"
#include "artifacts/store/blob_store.h"
#include "artifacts/store/registry.h"
#include "base/encoding.h"
#include "base/path.h"
#include "os/fs.h"
#include "runner/core/paths.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "vault/testing.h"

namespace qv::api::artifacts {
namespace {

namespace store = qv::artifacts::store;

class ArtifactRoutesTest : public test::RouteTest {
 protected:
  ArtifactRoutesTest() {
    config_.Set("ARTIFACT_DIR", blobs_.Path());
    config_.Set("SKILL_WORK_DIR", work_.Path());
  }

  int64_t File(int64_t task, std::string_view path, std::string_view data, bool primary = false) const {
    store::FSBlobStore blobs = store::FSBlobStore::Current();
    store::ArtifactRegistry registry(db_.Pool(), blobs);
    return test::Must(registry.Save(Context::Background(), {.TaskID = task,
                                                            .LogicalPath = std::string(path),
                                                            .Kind = "file",
                                                            .Title = std::string(path),
                                                            .Primary = primary,
                                                            .Data = std::string(data)}))
        .ArtifactID;
  }
  test::ApiResponse SaveFile(std::string_view path, std::string_view data, json::Object extra = {}) const {
    extra.Set("path", path);
    extra.Set("content_base64", Base64Encode(data));
    return api_.Post("/internal/tasks/AB-1/artifacts/save", json::Encode(extra));
  }
  std::string StoredBytes(std::string_view path) const {
    const std::string hash = db_.Get<std::string>(
        "SELECT sha256 FROM artifacts WHERE task_id = $1 AND logical_path = $2", task_, path);
    return test::Must(test::Must(store::FSBlobStore::Current().Open(hash))->ReadAll());
  }

  test::TempDir blobs_;
  test::TempDir work_;
  const int64_t task_ = db_.InsertTask({{"task_key", "AB-1"}});
  const test::ApiClient api_ = Serve(Register).WithoutToken();
};

TEST_F(ArtifactRoutesTest, ListsPrimaryArtifactsFirstAndOnlyTheNewestTasksLiveOnes) {
  File(task_, "b.md", "b");
  File(task_, "z.md", "z", /*primary=*/true);
  File(task_, "a.md", "a");
  const int64_t doomed = db_.InsertTask({{"task_key", "GONE-1"}});
  File(doomed, "x.md", "x");
  db_.Exec("DELETE FROM tasks WHERE id = $1", doomed);

  const json::Value list = api_.Get("/internal/tasks/AB-1/artifacts").JSON()["artifacts"];
  ASSERT_EQ(list.Items().size(), 3u);
  EXPECT_EQ(list[0]["logical_path"], "z.md");
  EXPECT_EQ(list[1]["logical_path"], "a.md");
  EXPECT_EQ(list[0]["primary"], true);
  EXPECT_EQ(list[0]["content_type"], "text/markdown; charset=utf-8");
  EXPECT_FALSE(list[0].Find("sha256"));
  EXPECT_EQ(api_.Get("/internal/tasks/GONE-1/artifacts").JSON(),
            (json::Object{{"artifacts", json::Array()}}));
  EXPECT_EQ(api_.Get("/internal/tasks/NONE/artifacts").JSON(), (json::Object{{"artifacts", json::Array()}}));
}

TEST_F(ArtifactRoutesTest, ReadsOneArtifactByItsTaskOrByItsIdAlone) {
  const int64_t id = File(task_, "r.md", "r");
  const int64_t foreign = File(db_.InsertTask({{"task_key", "B-2"}}), "f.md", "f");
  const json::Value got = api_.Get(fmt::format("/internal/tasks/AB-1/artifacts/{}", id)).JSON();
  EXPECT_EQ(got["id"], id);
  EXPECT_EQ(got["task_id"], task_);
  const json::Value by_id = api_.Get(fmt::format("/internal/artifacts/{}", id)).JSON();
  EXPECT_EQ(by_id["task_key"], "AB-1");
  EXPECT_EQ(by_id["artifact"], got);
  // The record's keys come in a fixed order, not sorted.
  const std::string body = api_.Get(fmt::format("/internal/artifacts/{}", id)).Body;
  EXPECT_TRUE(body.starts_with(
      fmt::format(R"({{"task_key":"AB-1","artifact":{{"id":{},"task_id":{},"logical_path")", id, task_)))
      << body;
  EXPECT_LT(body.find(R"("primary")"), body.find(R"("size")"));
  EXPECT_LT(body.find(R"("model")"), body.find(R"("updated_at")"));

  EXPECT_EQ(api_.Get(fmt::format("/internal/tasks/AB-1/artifacts/{}", foreign)).Refusal(),
            "404 artifact not found");
  for (const char* bad :
       {"/internal/artifacts/0", "/internal/artifacts/abc", "/internal/tasks/AB-1/artifacts/-4"}) {
    EXPECT_EQ(api_.Get(bad).Refusal(), "400 invalid artifact id") << bad;
  }
  db_.Exec("UPDATE artifacts SET deleted_at = NOW() WHERE id = $1", id);
  EXPECT_EQ(api_.Get(fmt::format("/internal/artifacts/{}", id)).Refusal(), "404 artifact not found");
}

TEST_F(ArtifactRoutesTest, ContentIsRedactedWholeBeforeThePreviewCutsIt) {
  // The secret straddles the preview's cut. The vault learnt it after the artifact was filed, so the stored
  // bytes still hold it.
  std::string text(204'790, 'x');
  text += "tok-1234567890-secret and more";
  const int64_t id = File(task_, "big.txt", text);
  test::ScopedSecrets secrets({{"global/API_TOKEN", "tok-1234567890-secret"}});
  const std::string content = fmt::format("/internal/tasks/AB-1/artifacts/{}/content", id);

  const json::Value preview = api_.Get(content + "?preview=1").JSON();
  EXPECT_EQ(preview["truncated"], true);
  EXPECT_EQ(preview["size"], std::ssize(text));
  EXPECT_EQ(preview["text"].String().size(), 204'800u);
  EXPECT_EQ(preview["text"].String().find("tok-"), std::string::npos);

  const test::ApiResponse raw = api_.Get(content + "?preview=true");
  EXPECT_EQ(raw.Headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(raw.Headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(raw.Body.find("tok-1234567890-secret"), std::string::npos);
  EXPECT_TRUE(raw.Body.ends_with(" and more"));
}

TEST_F(ArtifactRoutesTest, BinaryContentIsSentUnchangedAndAMissingBlobIsGone) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0tok-1234567890-secret", 28);
  test::ScopedSecrets secrets({{"global/API_TOKEN", "tok-1234567890-secret"}});
  const int64_t id = File(task_, "shot", png);
  const std::string content = fmt::format("/internal/tasks/AB-1/artifacts/{}/content", id);
  EXPECT_EQ(api_.Get(content + "?preview=1").JSON(),
            (json::Object{{"binary", true}, {"size", 28}, {"content_type", "image/png"}}));
  const test::ApiResponse raw = api_.Get(content);
  EXPECT_EQ(raw.Body, png);
  EXPECT_EQ(raw.Headers.Get("Content-Type"), "image/png");
  ASSERT_OK(store::FSBlobStore::Current().Delete(store::SumHex(png)));
  EXPECT_EQ(api_.Get(content).Refusal(), "410 artifact bytes are missing");
}

TEST_F(ArtifactRoutesTest, SaveFilesTheFileAndMirrorsTheResultFolder) {
  db_.Insert("task_runs", {{"task_id", task_}});
  const int64_t run = db_.Insert("task_runs", {{"task_id", task_}});
  const std::string folder = runner::ResultFolder("AB-1");
  ASSERT_OK(os::MkdirAll(folder));
  ASSERT_OK(os::WriteFile(path::Join(folder, "RESULT.md"), "# result"));
  ASSERT_OK(os::WriteFile(path::Join(folder, "notes.txt"), "the folder's notes"));
  ASSERT_OK(os::WriteFile(path::Join(folder, "id_rsa"), "-----BEGIN OPENSSH PRIVATE KEY-----"));
  ASSERT_OK(os::WriteFile(path::Join(folder, "cert.pem"), "pem"));

  const json::Value saved = SaveFile("notes.txt", "sent notes", {{"title", "Notes"}}).JSON();
  EXPECT_EQ(saved["created"], true);
  EXPECT_EQ(StoredBytes("notes.txt"), "sent notes");
  EXPECT_EQ(StoredBytes("RESULT.md"), "# result");
  EXPECT_EQ(db_.Count("artifacts WHERE task_id = $1", task_), 2);
  EXPECT_EQ(db_.Count("artifacts WHERE run_id = $1", run), 2);
  EXPECT_EQ(SaveFile("notes.txt", "sent notes").JSON()["created"], false);
  EXPECT_EQ(SaveFile("notes.txt", "sent notes").JSON()["artifact_id"], saved["artifact_id"]);
}

// Saves on a clock an hour ahead of the files' times, so that none of them looks freshly written and each is
// taken for unchanged whenever its stamps allow.
class ArtifactMirrorTest : public ArtifactRoutesTest {
 protected:
  ArtifactMirrorTest() { EXPECT_OK(os::MkdirAll(folder_)); }

  std::string Write(std::string_view name, std::string_view data) const {
    const std::string file = path::Join(folder_, name);
    EXPECT_OK(os::WriteFile(file, data));
    return file;
  }
  void Save() const {
    const json::Object body{{"path", "sent.txt"}, {"content_base64", Base64Encode("sent")}};
    EXPECT_EQ(ahead_.Post("/internal/tasks/AB-1/artifacts/save", json::Encode(body)).Status, 200);
  }

  const std::string folder_ = runner::ResultFolder("AB-1");
  test::FakeClock clock_{Clock::System().Now() + 1h};
  const test::ApiClient ahead_ = Serve(Register, Context::Background(clock_)).WithoutToken();
};

TEST_F(ArtifactMirrorTest, AFileRewrittenSinceItsLastSaveIsReadAgain) {
  const std::pair<std::string, std::function<void(const std::string&)>> rewrites[] = {
      {"same size, its modification time put back",
       [](const std::string& file) {
         const Time before = test::Must(os::Stat(file)).ModTime;
         // The file system's clock moves in ticks of up to 10 ms.
         std::this_thread::sleep_for(20ms);
         ASSERT_OK(os::WriteFile(file, "v2"));
         ASSERT_OK(os::SetModTime(file, before));
       }},
      {"replaced by another file of the same size",
       [](const std::string& file) {
         ASSERT_OK(os::WriteFile(file + ".new", "v2"));
         ASSERT_OK(os::Rename(file + ".new", file));
       }},
  };
  for (const auto& [name, rewrite] : rewrites) {
    SCOPED_TRACE(name);
    const std::string file = Write("notes.txt", "v1");
    Save();
    EXPECT_EQ(StoredBytes("notes.txt"), "v1");
    rewrite(file);
    Save();
    EXPECT_EQ(StoredBytes("notes.txt"), "v2");
  }
}

// The same bytes hide a value once the vault knows it, so an unchanged file is filed again.
TEST_F(ArtifactMirrorTest, AnUnchangedFileIsMaskedByTheValuesLearntSince) {
  test::ScopedSecrets secrets;
  Write("notes.txt", "token kq8Zr1LmNw4Tq2");
  Save();
  EXPECT_EQ(StoredBytes("notes.txt"), "token kq8Zr1LmNw4Tq2");
  secrets.Add("global/TOKEN", "kq8Zr1LmNw4Tq2");
  Save();
  EXPECT_EQ(StoredBytes("notes.txt"), "token [global/TOKEN]");
}

TEST_F(ArtifactMirrorTest, AnUnchangedFileWhoseArtifactWasReplacedIsFiledAgain) {
  Write("RESULT.md", "# from the folder");
  Save();
  File(task_, "RESULT.md", "# filed by another");
  Save();
  EXPECT_EQ(StoredBytes("RESULT.md"), "# from the folder");
}

TEST_F(ArtifactRoutesTest, SaveTakesTheKindFromThePathUnlessGiven) {
  SaveFile("PLAN.md", "plan");
  SaveFile("report.csv", "a,b");
  SaveFile("out.txt", "o", {{"kind", "log"}});
  EXPECT_EQ(db_.All<std::string>("SELECT kind FROM artifacts ORDER BY logical_path"),
            (std::vector<std::string>{"plan", "log", "data"}));
}

TEST_F(ArtifactRoutesTest, SaveRefusesWhatAnAgentMayNotFile) {
  const struct {
    json::Object Body;
    std::string Refusal;
  } cases[] = {
      {{{"path", ""}, {"content_base64", ""}}, "400 path is required"},
      {{{"path", "/etc/passwd"}, {"content_base64", ""}},
       "400 path \"/etc/passwd\" must be relative to your working directory"},
      {{{"path", "C:\\x"}, {"content_base64", ""}},
       "400 path \"C:\\\\x\" must be relative to your working directory"},
      {{{"path", "a/../../b"}, {"content_base64", ""}}, "400 path \"a/../../b\" must not contain .."},
      {{{"path", ".ssh/id_rsa"}, {"content_base64", ""}},
       "400 .ssh/id_rsa looks like a credentials file and cannot be filed"},
      {{{"path", "a.txt"}, {"content_base64", "not base64!"}},
       "400 content_base64 must be base64 of at most 5 MB"},
      {{{"path", "a.txt"}, {"content_base64", "YQ"}}, "400 content_base64 must be base64 of at most 5 MB"},
      {{{"path", "a.txt"}, {"content_base64", ""}, {"kind", "final_message"}},
       "400 an agent cannot file a \"final_message\" artifact"},
      {{{"path", "a.txt"}, {"content_base64", ""}, {"kind", "image"}},
       "400 an agent cannot file a \"image\" artifact"},
      {{{"path", "a.txt"}, {"content_base64", 5}}, "400 invalid body"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_.Post("/internal/tasks/AB-1/artifacts/save", json::Encode(c.Body)).Refusal(), c.Refusal);
  }
  EXPECT_EQ(api_.Post("/internal/tasks/AB-1/artifacts/save", "{").Refusal(), "400 invalid body");
  EXPECT_EQ(
      api_.Post("/internal/tasks/NO-1/artifacts/save", R"({"path":"a.txt","content_base64":""})").Refusal(),
      "404 task not found");
  EXPECT_EQ(db_.Count("artifacts"), 0);
}

TEST_F(ArtifactRoutesTest, SaveTakesFiveMebibytesAndNoMore) {
  EXPECT_EQ(SaveFile("max.bin", std::string(5 << 20, 'm')).Status, 200);
  EXPECT_EQ(SaveFile("over.bin", std::string((5 << 20) + 1, 'o')).Refusal(),
            "400 content_base64 must be base64 of at most 5 MB");
}

// An artifact that cannot be looked up is not thereby gone: the client is told the read failed.
TEST_F(ArtifactRoutesTest, AFailedLookupIsAServerErrorNotAMissingArtifact) {
  const int64_t id = File(task_, "r.md", "r");
  db_.Exec("ALTER TABLE artifacts RENAME TO artifacts_away");
  for (const std::string& target :
       {fmt::format("/internal/artifacts/{}", id), fmt::format("/internal/tasks/AB-1/artifacts/{}", id),
        fmt::format("/internal/tasks/AB-1/artifacts/{}/content", id)}) {
    EXPECT_EQ(api_.Get(target).Refusal(), "500 could not read artifact") << target;
  }
  EXPECT_EQ(api_.Get("/internal/tasks/AB-1/artifacts").Refusal(), "500 could not list artifacts");
  EXPECT_TRUE(log_.Contains("artifact lookup failed")) << log_.Text();
  EXPECT_TRUE(log_.Contains("artifact list failed")) << log_.Text();

  // Once the table is back, the same artifact answers again.
  db_.Exec("ALTER TABLE artifacts_away RENAME TO artifacts");
  EXPECT_EQ(api_.Get(fmt::format("/internal/artifacts/{}", id)).Status, 200);
}

TEST_F(ArtifactRoutesTest, WithoutADatabaseEveryRouteIsUnavailable) {
  const test::ApiClient api = ServeWithoutDatabase(Register).WithoutToken();
  for (const char* target :
       {"/internal/artifacts/1", "/internal/tasks/AB-1/artifacts", "/internal/tasks/AB-1/artifacts/1",
        "/internal/tasks/AB-1/artifacts/1/content"}) {
    EXPECT_EQ(api.Get(target).Refusal(), "503 database unavailable") << target;
  }
  EXPECT_EQ(api.Post("/internal/tasks/AB-1/artifacts/save", "{}").Refusal(), "503 database unavailable");
}

}  // namespace
}  // namespace qv::api::artifacts
