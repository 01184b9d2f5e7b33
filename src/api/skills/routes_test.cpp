/*
 * Drives the skill routes through a test client, with a config folder, a database and a scripted
 * agent in place of the LLM. The fixture writes skills straight to disk, and the tests then
 * compare answers, files and rows. A skill written this way has no row until a request registers
 * it, which is why many tests call Sync first. Refusals are compared by their text, so a change of
 * wording in a handler shows up here.
 */
#include "api/skills/routes.h"

#include <string>
#include <string_view>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/testing.h"
#include "base/text.h"
#include "skills/format/testing.h"
#include "skills/package/testing.h"
#include "support/scripted_agent.h"
#include "vault/testing.h"

namespace qv::api::skills {
namespace {

using test::ApiResponse;
using test::Script;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The first skill of that name, or an empty value when the list has none. Returned as a copy,
// because `answer` ends with the call.
json::Value Entry(const ApiResponse& list, std::string_view name) {
  const json::Value answer = list.JSON();
  for (const json::Value& skill : answer["skills"].Items()) {
    if (skill["name"] == name) return skill;
  }
  return {};
}

class SkillRoutesTest : public test::RouteTest {
 protected:
  // `more` is raw front matter, so its lines have to bring their own line breaks. Writing the file
  // directly skips the scan of the routes, which is how a test gets a hostile skill onto the disk.
  void WriteLocal(const std::string& name, std::string_view more = {}, std::string_view body = "Do it.") {
    test::WriteSkill(config_.Root(), "skills/" + name, more, body);
  }
  // Presets belong to another library: the routes treat them as read-only, and a local skill of
  // the same name hides them.
  void WritePreset(const std::string& name, std::string_view body = "Do it.") {
    test::WriteSkill(config_.Root(), "share/skills/presets/" + name, "", body);
  }
  ApiResponse Put(const json::Object& skill) { return api_.Put("/internal/skills", json::Encode(skill)); }
  ApiResponse Sync() { return api_.Post("/internal/skills/sync"); }
  // Builds the form by hand, so that a test can send a wrong field or content that is no archive.
  // The boundary in the header and `edge` in the body have to match.
  ApiResponse Upload(std::string_view field, std::string_view file, std::string_view content) {
    return api_.WithHeader("Content-Type", "multipart/form-data; boundary=edge")
        .Post(
            "/internal/skills/import",
            fmt::format("--edge\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n\r\n{}\r\n"
                        "--edge--\r\n",
                        field, file, content));
  }
  // A finished task with a fixed title, so tasks added without `more` count as alike. Merge comes
  // last and lets `more` replace any of these columns.
  int64_t AddTask(std::string_view key, const json::Object& more = {}) {
    json::Object columns{{"task_key", key}, {"title", "Bump parser version"}, {"status", "done"}};
    columns.Merge(more);
    return db_.InsertTask(columns);
  }

  // Uses the fixture's database; a test that needs none makes a client of its own.
  test::ApiClient api_ = Serve(Register);
};

TEST_F(SkillRoutesTest, OnlyReadingIsOpen) {
  Router router;
  Register(router, deps_);
  for (const Router::Route& route : router.Routes()) {
    // Goes by the registered table and not by a list kept here, so a route added later is checked
    // as well.
    EXPECT_EQ(route.Access, route.Pattern.Text().starts_with("GET ") ? Access::kOpen : Access::kToken)
        << route.Pattern.Text();
  }
}

TEST_F(SkillRoutesTest, ListsRowsThenUnregisteredSkillsWithBodiesRedacted) {
  const test::ScopedSecrets secrets({{"global/KEY", "s3cr3t-value"}});
  // This skill has a row but no files. The one written below is the opposite, and its preset
  // namesake is hidden by it, so one answer shows all three states.
  db_.Insert("skills", {{"name", "gone"},
                        {"body", "Was s3cr3t-value."},
                        {"vendors", "openai,pi"},
                        {"origin", json::Object{{"license", "MIT"}}},
                        {"eval_pass_rate", 66.67}});
  // The secret sits in the description, the metadata, a parameter default and the body, so one
  // search through the whole answer covers them all.
  WriteLocal("fresh",
             "requires: gone\ndescription: s3cr3t-value\nmetadata: s3cr3t-value\n"
             "parameters:\n- name: key\n  default: s3cr3t-value\n",
             "Use s3cr3t-value.");
  WritePreset("fresh");

  const ApiResponse list = api_.Get("/internal/skills");
  EXPECT_THAT(list.Body, Not(HasSubstr("s3cr3t")));
  const json::Value answer = list.JSON();
  const json::Value& gone = answer["skills"][0];
  EXPECT_EQ(gone["qualified_name"], "local:gone");
  EXPECT_EQ(gone["license"], "MIT");
  // Shown from its row, which leaves no file to take a hash of.
  EXPECT_EQ(gone["sha256"], "");
  EXPECT_EQ(gone["eval_pass_rate"], 66.67);
  EXPECT_THAT(gone["vendors"].Strings(), ElementsAre("openai", "pi"));
  // There are files but no row yet, hence the id 0.
  EXPECT_EQ(answer["skills"][1]["id"], 0);
  EXPECT_EQ(answer["skills"][1]["body"], "Use [global/KEY].");
  EXPECT_EQ(answer["shadowed"][0]["source"], "preset");

  const ApiResponse read = api_.Get("/internal/skills/Fresh");
  EXPECT_THAT(read.Body, Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(read.JSON()["skill"]["requires"].Strings(), ElementsAre("gone"));
  // The qualified name reaches the preset that the local skill hides, and upper case does not
  // matter in either half.
  EXPECT_EQ(api_.Get("/internal/skills/Preset:Fresh").JSON()["skill"]["read_only"], true);
  // The list can show this skill from its row, but reading it needs the files.
  EXPECT_EQ(api_.Get("/internal/skills/gone").Refusal(), "404 skill \"gone\" not found");
}

TEST_F(SkillRoutesTest, WorksOnDiskWithoutADatabase) {
  const test::ApiClient api = ServeWithoutDatabase(Register);
  WriteLocal("a");
  // Ids are positions here: `b` comes second after `a`, and moves up to 1 once `a` is deleted.
  EXPECT_EQ(Entry(api.Put("/internal/skills", R"({"name": "b", "body": "Do it."})"), "b")["id"], 2);
  EXPECT_EQ(Entry(api.Delete("/internal/skills/a"), "b")["id"], 1);
  // One day over the limit, so the default of 30 is used.
  EXPECT_EQ(api.Get("/internal/skills/stats?days=366").Body, "{\"days\":30,\"skills\":[]}\n");
  EXPECT_EQ(api.Get("/internal/tasks/A-1/skill-suggestion").Body, "{\"offer\":false}\n");
  // The request has no body either, but the database is checked first, so that is the refusal to
  // expect.
  EXPECT_EQ(api.Post("/internal/skills/enabled").Refusal(), "503 skill libraries need the database");
}

TEST_F(SkillRoutesTest, PutKeepsWhatARequestCannotCarry) {
  // Lies in a subfolder and has front matter that the request has no field for, `owner` among it.
  // The edit has to keep both.
  WriteLocal("team/review-pr", "license: MIT\ncompatibility: git\nallowed-tools: Bash\nowner: ann\n");
  // Sent with stray blanks and upper case on purpose. The `license` is no field of the body, so it
  // must not replace the one in the file.
  const json::Value skill = Entry(Put({{"name", " Review-PR "},
                                       {"description", " New. "},
                                       {"vendors", json::Array{" OpenAI ", " "}},
                                       {"parameters", json::Array{json::Object{{"name", " "}}}},
                                       {"license", "ignored"},
                                       {"body", "Second."}}),
                                  "review-pr");
  EXPECT_EQ(skill["license"], "MIT");
  EXPECT_EQ(skill["compatibility"], "git");
  EXPECT_EQ(skill["description"], "New.");
  EXPECT_EQ(skill["scan_status"], "ok");
  // Its only parameter had a blank name and was dropped.
  EXPECT_EQ(skill["parameters"], json::Array());
  EXPECT_THAT(skill["vendors"].Strings(), ElementsAre("openai"));
  EXPECT_THAT(skill["allowed_tools"].Strings(), ElementsAre("Bash"));
  EXPECT_THAT(config_.Root().Read("skills/team/review-pr/SKILL.md"), HasSubstr("owner: ann"));
  // No version was sent, so the row gets the default. The path shows that the skill stayed in its
  // subfolder.
  EXPECT_EQ(db_.Count("skills WHERE version = '1' AND rel_path = 'team/review-pr'"), 1);
}

TEST_F(SkillRoutesTest, PutAndDeleteRefuse) {
  WritePreset("shipped");
  // The cases fail at ever later steps: size, name, body, library, save and row. The last one gets
  // past the save, so its error starts with the file already written.
  const std::pair<json::Object, std::string> cases[] = {
      {{{"name", "a"}, {"body", Repeat("x", 1 << 20)}},
       "413 request body too large: a body may hold at most 1 MiB"},
      {{{"name", "../a"}, {"body", "x"}}, "400 invalid skill name: use"},
      {{{"name", "a"}, {"body", " "}}, "400 a skill needs a body"},
      {{{"name", "shipped"}, {"body", "x"}}, "409 skill \"shipped\" comes from the \"preset\" library"},
      {{{"name", "presets"}, {"body", "x"}}, "409 skill name taken by a folder"},
      {{{"name", "b"}, {"body", "x"}, {"domain", Repeat("d", 17)}}, "500 skill written to "},
  };
  for (const auto& [body, refusal] : cases) EXPECT_THAT(Put(body).Refusal(), StartsWith(refusal));
  EXPECT_EQ(Put({{"name", "a"}, {"body", test::kHostileBody}}).JSON()["scan"]["status"], "blocked");
  // The scan comes before the save, so a blocked skill must not leave even a folder.
  EXPECT_FALSE(config_.Root().Exists("skills/a"));

  EXPECT_EQ(api_.Delete("/internal/skills/shipped").Status, 409);
  // The encoded slash stays inside the one path segment, so the route matches and the handler
  // itself has to refuse the name.
  EXPECT_EQ(api_.Delete("/internal/skills/..%2Fa").Refusal(), "400 invalid skill name");
  // A row without files is enough for the first delete to succeed. The second finds neither and
  // gets 404.
  db_.Insert("skills", {{"name", "a"}});
  EXPECT_EQ(api_.Delete("/internal/skills/a").Status, 200);
  EXPECT_EQ(api_.Delete("/internal/skills/a").Refusal(), "404 no local skill named \"a\"");
}

TEST_F(SkillRoutesTest, ABlockedSkillCannotBeEnabled) {
  WriteLocal("a");
  WriteLocal("b", "", test::kHostileBody);
  ASSERT_EQ(Sync().Status, 200);
  const auto set = [&](std::string_view body) { return api_.Post("/internal/skills/enabled", body); };
  // `enabled` is left out and so false. A blocked skill can still be switched off, and `c d` is no
  // valid name and is dropped, which leaves two.
  EXPECT_EQ(set(R"({"names": ["a", "b", "c d"]})").Body, "{\"updated\":2,\"refused_blocked\":null}\n");
  // One blocked name does not hold up the others: `a` is switched on and `b` is reported.
  EXPECT_EQ(set(R"({"names": [" A ", "b"], "enabled": true})").Body,
            "{\"updated\":1,\"refused_blocked\":[\"b\"]}\n");
  EXPECT_EQ(set(R"({"names": []})").Refusal(), "400 send {names: [...], enabled: true|false}");
}

TEST_F(SkillRoutesTest, StatsCountTasksWithinTheWindow) {
  // The first task used `b` twice and the second once, so `b` has three invocations but two tasks.
  db_.Exec(R"(INSERT INTO skill_invocations (task_id, skill_name, source, outcome, tokens_total, created_at)
              VALUES ($1, 'b', 'called', 'success', 100, now()), ($1, 'b', 'auto', 'success', NULL, now()),
                     ($2, 'b', 'called', 'failed', 300, now()), ($2, 'a', 'attached', NULL, NULL, now()),
                     ($2, 'old', 'called', NULL, NULL, now() - interval '8 days'))",
           db_.InsertTask(), db_.InsertTask());
  const json::Value stats = api_.Get("/internal/skills/stats?days=7").JSON()["skills"];
  // `old` was last used eight days ago, outside the window of seven, which leaves `b` and `a`.
  ASSERT_EQ(stats.Items().size(), 2U);
  EXPECT_EQ(stats[0]["tasks"], 2);
  EXPECT_EQ(json::Encode(stats[0]["by_source"]), R"({"attached":0,"auto":1,"called":2,"dependency":0})");
  // Counted by task: one of two succeeded. By invocation it would be two of three.
  EXPECT_EQ(stats[0]["success_rate"], 0.5);
  // Halfway between 100 and 300; the invocation without a token count does not pull it down.
  EXPECT_EQ(stats[0]["median_tokens"], 200);
  // No outcome is known for `a`, which has to show as null and not as a rate of 0.
  EXPECT_TRUE(stats[1]["success_rate"].IsNull());
}

TEST_F(SkillRoutesTest, OnlyAPostedExportIsRecordedAndItsArchiveImportsUnderAFreeName) {
  WriteLocal("foo_bar", "version: 2\n");
  Sync();
  const auto version_check = [&] {
    // Relies on the order of the checklist, where the seventh entry is the one about the version.
    return api_.Get("/internal/skills/foo_bar/publish-check").JSON()["checks"][6];
  };
  const ApiResponse zip = api_.Get("/internal/skills/Foo_Bar/export");
  EXPECT_EQ(zip.Headers.Get("Content-Disposition"), "attachment; filename=\"foo_bar.zip\"");
  // The export before this was a GET and left no record, so version 2 still passes as new.
  EXPECT_EQ(version_check()["pass"], true);
  EXPECT_EQ(api_.Post("/internal/skills/foo_bar/export").Headers.Get("Content-Type"), "application/zip");
  // The POST was recorded, so the same version now counts as already exported.
  EXPECT_EQ(version_check()["detail"], "still version 2");

  // The archive brings the name of a skill that is still there, so the import has to take another.
  const json::Value imported = Upload("file", "foo_bar.zip", zip.Body).JSON()["imported"];
  EXPECT_EQ(imported["renamed"], true);
  // Being untrusted does not by itself switch an import off.
  EXPECT_EQ(db_.Count("skills WHERE enabled AND name = $1", imported["name"].String()), 1);
}

TEST_F(SkillRoutesTest, NoExportCarriesASecret) {
  const test::ScopedSecrets secrets({{"global/KEY", "s3cr3t-value"}});
  WriteLocal("a", "", "Use s3cr3t-value.");
  EXPECT_EQ(api_.Get("/internal/skills/a/export").Refusal(),
            "409 SKILL.md contains a value from the secrets store — remove it before exporting");

  // Writes SKILL.md anew without the secret, so the next refusal can come only from the script.
  WriteLocal("a");
  std::string wide;
  // A zero byte after each character makes this UTF-16LE, in which a search for the plain bytes
  // would find nothing.
  for (const char c : std::string_view("s3cr3t-value")) wide += {c, '\0'};
  config_.Root().Write("skills/a/run.ps1", wide);
  EXPECT_THAT(api_.Post("/internal/skills/a/export").Refusal(), StartsWith("409 run.ps1 contains"));
}

TEST_F(SkillRoutesTest, AnImportIsUntrusted) {
  // A suspect skill is let in, but registered as disabled. The Sync that follows must not switch
  // it on.
  EXPECT_EQ(Upload("file", "a.zip", test::SkillZip("a", test::kSuspectBody)).Status, 200);
  EXPECT_EQ(Entry(Sync(), "a")["enabled"], false);
  EXPECT_EQ(Upload("file", "b.zip", test::SkillZip("b", test::kHostileBody)).JSON()["scan"]["status"],
            "blocked");
  // No archive at all, yet the answer keeps the shape of a scan refusal, with an empty report.
  EXPECT_EQ(json::Encode(Upload("file", "c.zip", "junk").JSON()["scan"]),
            R"({"bytes":0,"files":0,"findings":[],"status":""})");
  EXPECT_EQ(Upload("other", "a.md", "x").Refusal(), "400 multipart field `file` is missing");
  // Without a multipart body the form cannot even be read, so this fails a step before the missing
  // field above.
  EXPECT_EQ(api_.Post("/internal/skills/import", "{}").Refusal(),
            "400 upload one file as multipart field `file` (≤10 MB)");
}

TEST_F(SkillRoutesTest, ADuplicateTakesOverTheRowAndLaundersNothing) {
  WritePreset("plain");
  WritePreset("suspect", test::kSuspectBody);
  WritePreset("hostile", test::kHostileBody);
  // The presets need rows first, so that the copy can be shown to take over the row of `plain` and
  // keep its id.
  const json::Value id = Entry(Sync(), "plain")["id"];
  const auto duplicate = [&](const std::string& name, std::string_view body = {}) {
    return api_.Post("/internal/skills/" + name + "/duplicate", body);
  };
  const json::Value copy = Entry(duplicate("plain"), "plain");
  EXPECT_EQ(copy["id"], id);
  EXPECT_EQ(copy["source"], "local");
  // The first copy hid a preset; this one meets a local skill of that name.
  EXPECT_EQ(duplicate("plain").Refusal(), "409 a local skill named \"plain\" already exists");
  // The target alone brings the refusal, although the original is an ordinary preset.
  EXPECT_TRUE(duplicate("plain", R"({"name": "task-verify"})").JSON().Has("hint"));
  EXPECT_THAT(duplicate("hostile").Refusal(), StartsWith("400 duplicate refused — "));

  // The original is still enabled, so its copy is too, even with a suspect body.
  EXPECT_EQ(Entry(duplicate("suspect", R"({"name": "x"})"), "x")["enabled"], true);
  // Switches the original off as well, and a new copy must not bring it back enabled.
  db_.Exec("UPDATE skills SET enabled = false");
  EXPECT_EQ(Entry(duplicate("suspect", R"({"name": "y"})"), "y")["enabled"], false);
}

TEST_F(SkillRoutesTest, AnEvalStoresItsRateUnlessItFails) {
  test::ScriptedAgent agent;
  agent.PutOnPath();
  // The first question fails and ends the whole first eval. All questions after it are answered
  // with YES.
  agent.Once(Script().ClaudeFails("down")).Always(Script().ClaudeSucceeds("YES"));
  WriteLocal("a");
  // Two cases expect a trigger and the third does not, as it leaves the flag out. An agent that
  // says YES each time gets two of three right.
  config_.Root().Write("skills/a/evals/triggers.json",
                       R"([{"should_trigger": true}, {"should_trigger": true}, {"prompt": "other"}])");
  Sync();
  EXPECT_THAT(api_.Post("/internal/skills/a/eval").Refusal(),
              StartsWith("502 the eval could not reach the System LLM: "));
  EXPECT_EQ(db_.Count("skills WHERE eval_run_at IS NOT NULL"), 0);
  // The answer has the full value, while the row, read back below, holds it rounded to two places.
  EXPECT_EQ(api_.Post("/internal/skills/a/eval").JSON()["pass_rate"], 200.0 / 3);
  EXPECT_EQ(Entry(api_.Get("/internal/skills"), "a")["eval_pass_rate"], 66.67);
}

TEST_F(SkillRoutesTest, TheThirdLikeTaskIsOfferedUntilDismissed) {
  const auto suggest = [&] { return api_.Get("/internal/tasks/A-1/skill-suggestion").JSON(); };
  AddTask("A-1");
  // Counts as like A-1 despite other words, order and case in the title.
  AddTask("A-2", {{"title", "Fix the VERSION bump for parser"}});
  // None of the three B tasks counts towards the offer: one failed, one belongs to another
  // repository and one is years old.
  AddTask("B-1", {{"status", "failed"}});
  AddTask("B-2", {{"repo_id", db_.InsertRepo()}});
  AddTask("B-3", {{"created_at", "2001-01-01"}});
  EXPECT_EQ(json::Encode(suggest()), R"({"count":2,"offer":false})");

  // The status `test` counts as finished, so this is the third like task and opens the offer.
  AddTask("A-3", {{"status", "test"}});
  const json::Value offer = suggest();
  EXPECT_THAT(offer["task_keys"].Strings(), ElementsAre("A-1", "A-2", "A-3"));
  EXPECT_EQ(api_.Post("/internal/skill-suggestions/short/dismiss").Refusal(), "400 invalid signature");
  EXPECT_EQ(api_.Post("/internal/skill-suggestions/" + offer["signature"].String() + "/dismiss").Status, 200);
  // The three tasks are still there, but a settled suggestion takes precedence over the count.
  EXPECT_EQ(suggest()["status"], "dismissed");
}

TEST_F(SkillRoutesTest, ADraftGetsAFreeNameAndEndsTheOffer) {
  test::ScriptedAgent agent;
  agent.PutOnPath();
  // Used up in this order, one for each call that reaches the model. The three refused tasks below
  // must therefore be turned away before the model is asked, or the later answers would not match.
  agent.Once(Script().ClaudeSucceeds("REFUSE: trivial"))
      .Once(Script().ClaudeSucceeds("Sorry."))
      .Once(Script().ClaudeSucceeds(test::SkillText("bump")));
  // A name counts as taken in any library: here `bump` is local and `bump-2` a preset, which
  // leaves `bump-3`.
  WriteLocal("bump");
  WritePreset("bump-2");
  AddTask("A-1");
  AddTask("A-2", {{"status", "running"}});
  AddTask("A-3", {{"task_type", "script"}});
  const auto draft = [&](const std::string& key) {
    return api_.Post("/internal/tasks/" + key + "/skill-draft");
  };
  EXPECT_EQ(draft("A-9").Refusal(), "404 task not found");
  EXPECT_EQ(draft("A-2").Refusal(), "409 only a task that finished successfully can become a skill");
  EXPECT_EQ(draft("A-3").Refusal(), "409 a script task cannot become a skill");
  EXPECT_EQ(draft("A-1").Body, "{\"refused\":\"trivial\"}\n");
  EXPECT_EQ(draft("A-1").Refusal(), "502 the model did not answer a SKILL.md");
  // Neither a refusal by the model nor an unusable answer may settle the suggestion.
  EXPECT_EQ(db_.Count("skill_suggestions"), 0);

  EXPECT_THAT(draft("A-1").JSON()["draft"]["skill_md"].String(), HasSubstr("name: bump-3\n"));
  // The draft is only proposed, so nothing may be on disk yet.
  EXPECT_FALSE(config_.Root().Exists("skills/bump-3"));
  // A single task would not bring an offer, but a draft made from it is recorded all the same.
  EXPECT_EQ(api_.Get("/internal/tasks/A-1/skill-suggestion").JSON()["status"], "accepted");
}

}  // namespace
}  // namespace qv::api::skills
