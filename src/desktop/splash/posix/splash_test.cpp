#include "desktop/splash/splash.h"

#include "base/json.h"
#include "desktop/frame/bundle.h"
#include "platform/proc/proc.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::splash {
namespace {

using ::testing::HasSubstr;

// Has no hash source of its own, so the 'sha256-' that the first test expects in the page's policy
// must have been added by ServeBundle.
constexpr std::string_view kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'";

TEST(SplashTest, ThePageAndItsScriptAreServedFromTheCompressedBundle) {
  const std::vector<EmbeddedFile> bundle = Bundle();
  // Stops the test here if a file is missing or an extra one was packed.
  ASSERT_EQ(bundle.size(), 2u);
  const auto page = frame::ServeBundle(bundle, kPolicy, "/index.html");
  ASSERT_OK(page);
  EXPECT_EQ(page->MediaType, "text/html");
  EXPECT_THAT(page->Body, HasSubstr("<h1>Starting Quorvantelisk</h1>"));
  // A relative src, which resolves to the "/splash.js" served below.
  EXPECT_THAT(page->Body, HasSubstr(R"(<script src="splash.js"></script>)"));
  // Markup and one inline style block, which the policy admits by its digest: no inline script.
  EXPECT_EQ(page->Body.find("<script>"), std::string::npos);
  EXPECT_THAT(page->ContentSecurityPolicy, HasSubstr("'sha256-"));
  const auto script = frame::ServeBundle(bundle, kPolicy, "/splash.js");
  ASSERT_OK(script);
  EXPECT_EQ(script->MediaType, "text/javascript");
  EXPECT_THAT(script->Body, HasSubstr(R"("shell://status")"));
  for (const EmbeddedFile& file : bundle) {
    // Stored compressed: smaller than what it decodes to.
    EXPECT_LT(file.Content.size(), frame::DecompressBrotli(file.Content)->size()) << file.Name;
  }
  // A path that names no file of the bundle must give a failed result rather than some default
  // page.
  EXPECT_FALSE(frame::ServeBundle(bundle, kPolicy, "/other.html"));
}

// Runs splash.js in Node.js against a stand-in of the page and of the frame's script interface, and shows it
// one status after another.
constexpr std::string_view kHarness = R"js(
const fs = require("fs");
const vm = require("vm");
const element = () => ({children: [], className: "", hidden: false, textContent: "",
                        addEventListener(type, handler) { this.click = handler; }});
const ids = {phases: element(), detail: element(), error: element(), message: element(), log: element(),
             retry: element(), logs: element(), "logs-problem": element()};
ids.phases.children = [element(), element(), element(), element()];
ids.error.hidden = true;
const calls = [];
let listener = null;
const api = {
  core: {invoke(command) {
    calls.push(command);
    return command === "open_logs" ? Promise.reject("Cannot open the logs folder /x: no opener")
                                   : Promise.resolve(null);
  }},
  event: {listen(name, handler) { listener = {name, handler}; return Promise.resolve(() => {}); }},
};
const window = {};
const timers = [];
vm.runInNewContext(fs.readFileSync(process.argv[2], "utf8"), {
  window, document: {getElementById: id => ids[id]}, setTimeout: f => timers.push(f), setInterval() {},
});
const out = {waiting: ids.detail.textContent};
window.__QUORVANTELISK__ = api;
timers.shift()();
out.listened = listener.name;
out.views = JSON.parse(process.argv[3]).map(status => {
  listener.handler({event: "shell://status", payload: status});
  return {looks: ids.phases.children.map(item => item.className), failed: !ids.error.hidden,
          message: ids.message.textContent, log: ids.log.textContent, detail: ids.detail.textContent};
});
ids.retry.click();
ids.logs.click();
out.calls = calls;
setImmediate(() => {
  out.logsProblem = ids["logs-problem"].textContent;
  console.log(JSON.stringify(out));
});
)js";

// The harness first runs the script with no interface on window, which makes it show its waiting
// text and set a timer. It then installs the interface and fires that timer by hand, so no real
// time passes. Only after that does it feed the statuses and click the two buttons.
TEST(SplashTest, TheStartPageFollowsTheStatus) {
  const test::TempDir dir;
  // Decoded to a plain file because the harness reads the script from a path.
  const std::string script =
      dir.Write("splash.js", frame::ServeBundle(Bundle(), kPolicy, "/splash.js")->Body);
  const std::string harness = dir.Write("harness.js", kHarness);
  // The checks below address these by position, counted from 0, so a new status belongs at the
  // end. Several leave out log_tail, degraded or restart_count, which the script has to accept as
  // absent.
  const std::string statuses = R"([
    {"state":"starting","phase":"migrating","message":null,"log_tail":[]},
    {"state":"attached","phase":null,"message":null},
    {"state":"crashed","phase":"web","message":"boom","log_tail":["a","b"]},
    {"state":"starting","phase":"restarting","message":"the worker ended"},
    {"state":"starting","phase":"worker","message":"  slow  "},
    {"state":"stopped","phase":null,"message":null},
    {"state":"starting","phase":"worker","message":null,"degraded":[
      "The database did not start (the db did not answer within 120s); the dashboard runs without it",
      "The database schema was not applied (x); the worker retries it when it starts."]},
    {"state":"running","phase":null,"message":null,"degraded":[
      "The database did not start (the db did not answer within 120s); the dashboard runs without it"]},
    {"state":"starting","phase":"worker","message":null,"degraded":[
      "Quorvantelisk started without its database: no PostgreSQL"]},
    {"state":"crashed","phase":"db-starting","message":"cannot write","log_tail":[],"degraded":[]},
    {"state":"crashed","phase":"web","message":"the web exited","restart_count":6,"degraded":[]}
  ])";
  // Node.js puts its own path and the harness first in process.argv, so the script's path arrives
  // as argv[2] and the statuses as argv[3].
  const auto ran = proc::Run(Context::Background(), {"node", harness, script, statuses});
  ASSERT_OK(ran);
  // An exception in the harness or in splash.js ends Node.js with a non-zero code, and its stderr
  // then tells where.
  ASSERT_EQ(ran->ExitCode, 0) << ran->Stderr;
  const auto out = json::Parse(ran->Stdout);
  ASSERT_OK(out);
  // Captured before the interface was installed.
  EXPECT_EQ((*out)["waiting"].AsString(), "Waiting for the app shell…");
  EXPECT_EQ((*out)["listened"].AsString(), "shell://status");
  // The script asks for the status by itself once it finds the interface; the other two calls come
  // from the clicks, in the order the harness makes them.
  EXPECT_EQ(json::Encode((*out)["calls"]), R"(["shell_status","retry_boot","open_logs"])");
  // Where the logs are, when the system could not open them.
  EXPECT_EQ((*out)["logsProblem"].AsString(), "Cannot open the logs folder /x: no opener");
  const json::Value& views = (*out)["views"];
  // "migrating" is the second of the four steps: the one before it is done, those after it stay
  // unmarked.
  EXPECT_EQ(json::Encode(views[0]),
            R"({"detail":"","failed":false,"log":"","looks":["done","active","",""],"message":""})");
  // An attached shell has no phase, yet all four steps count as done.
  EXPECT_EQ(json::Encode(views[1]["looks"]), R"(["done","done","done","done"])");
  EXPECT_EQ(views[1]["detail"].AsString(), "Opening the running Quorvantelisk…");
  // Without a restart_count the three steps before the failed one stay unmarked, unlike in the
  // last status, which has a count of 6. The log's lines are joined by a line feed.
  EXPECT_EQ(json::Encode(views[2]),
            R"({"detail":"","failed":true,"log":"a\nb","looks":["","","","failed"],"message":"boom"})");
  // "restarting" is none of the four steps, so no step is marked, and the failure mark of the
  // crash before it must be gone.
  EXPECT_EQ(json::Encode(views[3]["looks"]), R"(["","","",""])");
  EXPECT_EQ(views[3]["detail"].AsString(), "Restarting after a failure… the worker ended");
  // The message arrives with blanks around it and is shown trimmed.
  EXPECT_EQ(views[4]["detail"].AsString(), "slow");
  // With neither a phase nor a message the page falls back to a general text.
  EXPECT_EQ(views[5]["detail"].AsString(), "Preparing…");
  // A step that failed is marked so, and never ticked.
  EXPECT_EQ(json::Encode(views[6]["looks"]), R"(["failed","failed","active",""])");
  // The schema step that a database's failure passed over is never ticked.
  EXPECT_EQ(json::Encode(views[7]["looks"]), R"(["failed","skipped","done","done"])");
  // A differently worded note, that of a start without the database, must mark the first two steps
  // just as the note in the status before does.
  EXPECT_EQ(json::Encode(views[8]["looks"]), R"(["failed","skipped","active",""])");
  // A start that failed marks the step that failed, and ticks none that it may never have reached.
  EXPECT_EQ(json::Encode(views[9]["looks"]), R"(["failed","","",""])");
  // The crash that ends the restarts came after boots that ran every step before the one that failed.
  EXPECT_EQ(json::Encode(views[10]["looks"]), R"(["done","done","done","failed"])");
}

}  // namespace
}  // namespace qv::splash
