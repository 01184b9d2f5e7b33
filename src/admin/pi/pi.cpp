/*
 * Turns one command word into either a local listing or a single HTTP request to the worker. RunPi
 * checks the words first and describes the request as a Call; WorkerCall sends it and returns the
 * body or an error, and the body is then printed indented. The endpoints word takes the other
 * path: it opens the database itself and looks up each key through the vault, so it works without
 * a running worker. Failures go through dispatch::Must, Fatal or Exit, so the code after them can
 * rely on the value being there.
 */
#include "admin/pi/pi.h"

#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "admin/dispatch/dispatch.h"
#include "backends/vendors/pi/key.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/config/config.h"
#include "platform/db/db.h"
#include "platform/httpx/client.h"
#include "platform/settings/agents.h"
#include "platform/settings/store.h"
#include "vault/service.h"

namespace qv::admin::pi {
namespace {

constexpr std::string_view kUsage =
    "usage: quorvantelisk-admin pi <command>\n"
    "\n"
    "  status                 is Pi installed, which binary, is Node usable\n"
    "  endpoints              the saved endpoints, their models, and whether each\n"
    "                         endpoint's key resolves (never the key itself)\n"
    "  scan                   list the models every saved endpoint and local server\n"
    "                         (Ollama, LM Studio, llama.cpp, vLLM) answers with\n"
    "  import                 read this machine's Pi (~/.pi/agent): store its keys in\n"
    "                         the vault and print the endpoints it describes; add\n"
    "                         them on Settings → Pi (Import from Pi) to save; here,\n"
    "                         add them to the setting pi_endpoints\n"
    "  test <endpoint/model>  key-shape and GET /models preflight, then a real run\n"
    "\n"
    "Talks to the worker at WORKER_SELF_URL (or LISTEN_HOST:WORKER_PORT) and sends\n"
    "INTERNAL_API_TOKEN, both resolved like the worker resolves them.\n";

// 8 MiB, or 8,388,608 bytes: the most of an answer that WorkerCall keeps in memory.
constexpr size_t kAnswerLimit = size_t{8} << 20;

// Describes one worker request. Method and Path are views, so they must point at text that
// outlives the call; RunPi uses literals. A Body that is set, even to an empty object, is sent as
// JSON with a Content-Type, while nullopt sends neither.
struct Call {
  std::string_view Method;
  std::string_view Path;
  std::optional<json::Value> Body;
  Duration Limit;
};

// The part of the test answer that decides the exit code. OK is optional so that an answer that
// doesn't say is kept apart from one that says false.
struct TestResult {
  std::optional<bool> OK;
  std::string Detail;
  static void Fields(auto& self, auto&& field) {
    field("ok", self.OK);
    field("detail", self.Detail);
  }
};

// One request to the worker, under its own time limit rather than the command's.
Result<std::string> WorkerCall(const Context& ctx, std::string_view base, std::string_view token,
                               const Call& call) {
  const CancelScope limited = ctx.Detached().WithTimeout(call.Limit);
  httpx::Request request{.Method = std::string(call.Method),
                         .URL = std::string(base) + std::string(call.Path)};
  if (call.Body) {
    request.Body = json::Encode(*call.Body);
    request.Headers.Set("Content-Type", "application/json");
  }
  // With no token configured the header is left out rather than sent empty.
  if (!token.empty()) request.Headers.Set("X-Internal-Token", token);
  httpx::Client client;
  // The request goes straight to the worker; through a proxy, the token header would be handed to
  // that proxy too.
  client.UseProxy = false;
  Result<httpx::Stream> answer = client.Open(limited, std::move(request));
  if (!answer) {
    return Errorf(
        "worker at {} did not answer ({}) — is it running? `quorvantelisk-admin doctor --full` checks", base,
        answer.error());
  }
  // The body is read before the status is looked at, because the error for a failed request quotes
  // it.
  std::string body;
  std::string buffer(size_t{64} << 10, '\0');
  while (body.size() < kAnswerLimit) {
    const Result<size_t> read = answer->Read(buffer);
    if (!read || *read == 0) break;
    // The last piece is cut to the room left: with 10 KiB to go and 64 KiB read, 10 KiB is
    // appended and the loop ends.
    body.append(buffer.data(), std::min(*read, kAnswerLimit - body.size()));
  }
  // Has to precede the general status check, which would otherwise report a plain HTTP 401 without
  // naming the token as the cause.
  if (answer->Status == 401) {
    return Error(
        "the worker refused the internal token — this shell's INTERNAL_API_TOKEN differs from the worker's");
  }
  if (answer->Status < 200 || answer->Status > 299) {
    return Errorf("{} {}: HTTP {}: {}", call.Method, call.Path, answer->Status, Trim(body));
  }
  return body;
}

void PrintRawJSON(std::string_view body) { dispatch::Out(dispatch::Indented(body)); }

// Builds the whole listing in one string and prints it at the end. The pool is owned here, and the
// vault and the settings read get it as a raw pointer.
void Endpoints(const Context& ctx, const logging::Logger& log) {
  const auto settings = config::Current();
  if (settings->NormalizedDatabaseURL().empty()) {
    dispatch::Fatal("DATABASE_URL is not set for this shell — the endpoints live in the database");
  }
  const std::unique_ptr<qv::db::Pool> pool = dispatch::Must(qv::db::NewPool(*settings));
  vault::Attach(ctx, pool.get(), log, dispatch::kVaultLayerNote);
  // A database that cannot be read is a failure, not a list without endpoints; a stored value that is not a
  // list of endpoints reads as none, as it does for the worker.
  const json::Value stored =
      dispatch::Must(settings::GetE(ctx, pool.get(), "pi_endpoints").Wrap("could not read the Pi endpoints"));
  const std::vector<catalog::PiEndpoint> endpoints =
      json::Convert<std::vector<catalog::PiEndpoint>>(stored).value_or(std::vector<catalog::PiEndpoint>());
  if (endpoints.empty())
    return dispatch::Out(
        "(no Pi endpoints saved — `pi import` or Settings → Pi) — here, the setting `pi_endpoints`\n");
  std::string text;
  for (const catalog::PiEndpoint& endpoint : endpoints) {
    // A reference of blanks alone trims to empty and is shown as "no key", not as a missing one.
    const std::string ref(Trim(endpoint.APIKeyRef));
    std::string key_state = "no key";
    if (!ref.empty()) {
      // Only whether the key resolves is used; the output carries the reference, never the
      // resolved value.
      key_state = vendors::ResolvePiKey(ctx, ref)
                      ? ref + ": resolves"
                      : fmt::format("{}: missing — store it with `vault set global/{} --stdin`", ref, ref);
    }
    text += fmt::format("{}  {}  ({})\n", endpoint.ID, endpoint.BaseURL, key_state);
    for (const catalog::PiModel& model : endpoint.Models)
      text += fmt::format("  {}/{}\n", endpoint.ID, model.ID);
  }
  dispatch::Out(text);
  vault::Active()->FlushTouches();
}

}  // namespace

// Picks the request from the first word and validates the words before the vault is booted or the
// worker is called, so a typing mistake costs nothing but the usage text.
void RunPi(const Context& ctx, const logging::Logger& log, const std::vector<std::string>& args) {
  const auto usage = [] {
    dispatch::Err(kUsage);
    dispatch::Exit(dispatch::kExitUsage);
  };
  // usage() ends the process through Exit; args.front() below depends on that, since args may be
  // empty here.
  if (args.empty()) usage();
  const std::string& command = args.front();
  std::optional<Call> call;
  if (command == "status") call = Call{"GET", "/internal/pi/status", std::nullopt, 30s};
  if (command == "scan") call = Call{"POST", "/internal/pi/scan", json::Object{}, 60s};
  if (command == "import") call = Call{"POST", "/internal/pi/import", json::Object{}, 60s};
  if (command == "test") {
    // Only the presence of a slash is checked: "glm" is refused here, "zai/glm" goes to the worker
    // as typed.
    if (args.size() < 2 || !args[1].contains('/')) {
      dispatch::Fatal("usage: pi test <endpoint/model>, e.g. pi test zai-coding/glm-5.3-flash");
    }
    // The limit is 360 s against 30 s and 60 s for the others, since this word also does a real
    // run.
    call = Call{"POST", "/internal/pi/test", json::Object{{"model", args[1]}}, 360s};
  }
  // endpoints is the one valid word that leaves call empty, so it is excepted here and must return
  // before *call is read.
  if (!call && command != "endpoints") usage();

  vault::Boot(log, dispatch::kVaultLayerNote);
  if (command == "endpoints") return Endpoints(ctx, log);
  const auto settings = config::Current();
  const std::string body =
      dispatch::Must(WorkerCall(ctx, settings->SelfURL(), settings->InternalAPIToken, *call));
  PrintRawJSON(body);
  if (command == "test") {
    const Result<TestResult> result = json::Decode<TestResult>(body);
    // The answer is already printed at this point, so a failed test still shows its detail. An
    // unset OK does not equal false: only an explicit "ok": false gives the failure code.
    if (result && result->OK == false) dispatch::Exit(dispatch::kExitFailed);
  }
}

// The words take positionals only: test its model.
dispatch::Help Help() { return dispatch::GroupHelp("pi", kUsage, {{"test", {.Positionals = 1}}}); }

}  // namespace qv::admin::pi
