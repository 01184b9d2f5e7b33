/*
 * Turns one chat request into a stream of events, in two steps. PrepareTurn settles the session,
 * model, engine, prompt and messages without emitting anything; RunTurn takes that Turn, adds a
 * scan or error section to the prompt, emits the notices and starts an engine. If the agent run
 * returns an error, the same turn goes on to the chat, and if the chat reports no transport before
 * any text, a fixed offline answer takes its place. The session store carries the agent program's
 * session from one turn to the next.
 */
#include "assistant/chat/turn.h"

#include <algorithm>
#include <utility>

#include "assistant/kb/texts.h"
#include "backends/llm/chat.h"
#include "backends/llm/events.h"
#include "backends/vendors/models.h"
#include "base/text.h"
#include "platform/catalog/models.h"
#include "vault/redactor.h"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;

constexpr size_t kHistory = 20;
constexpr size_t kTopicBudget = 9000;
constexpr Duration kLookups = 2s;
constexpr int64_t kMaxOutputTokens = 4096;

// Masked first and cut afterwards, so that no part of a secret is left at the cut.
std::string MaskedCap(std::string_view text, size_t limit) { return Cap(vault::Redact(text).Text, limit); }

// Adds words to the message so that even a very short one gives topic selection something to
// match. `fix` may be true only when request.Error is set, because the error is read here without
// a check; PrepareTurn ensures this by deriving it from turn.Fix.
std::string TopicQuery(const AssistantChatRequest& request, bool setup, bool fix) {
  std::string query = request.Message;
  if (setup) {
    query +=
        " setup install settings environment variables vault secrets database postgres api key vendor "
        "telegram "
        "notifications repositories";
  } else if (fix) {
    query += " error failed fix troubleshooting " + Cap(request.Error->Message, 300);
    if (request.Error->Infrastructural()) query += " database postgres connection worker down restart";
  }
  return query;
}

std::vector<llm::ChatMessage> TurnMessages(const std::vector<llm::ChatMessage>& history,
                                           std::string message) {
  std::vector<llm::ChatMessage> messages;
  // Keeps the newest entries: with 25 in the history, first is 5 and entries 5 to 24 are looked
  // at. Blank ones are dropped after that cut, so fewer than 20 may remain and older ones do not
  // move up.
  const size_t first = history.size() > kHistory ? history.size() - kHistory : 0;
  for (size_t i = first; i < history.size(); ++i) {
    if (!IsBlank(history[i].Content)) messages.push_back(history[i]);
  }
  messages.push_back({"user", std::move(message)});
  return messages;
}

// Sends the whole answer as a single text delta and closes with a "done" event, so a client needs
// no separate path for an answer without a model.
void EmitOffline(const EmitFn& emit, std::string_view reason, std::string_view scan) {
  emit(llm::NoticeEvent("No model answered: " + std::string(reason)));
  const std::string text = OfflineAnswer(reason, scan);
  emit(llm::TextDeltaEvent(text));
  emit(llm::DoneEvent("offline", text));
}

}  // namespace

bool StreamsAgent(std::string_view vendor) { return vendor == catalog::kAnthropic; }

// One sign is enough. A plain 500 with no kind, code or source is taken as the request's own
// failure, while a 503, or a status of 0, points to the deployment.
bool AssistantErrorContext::Infrastructural() const {
  return !Kind.empty() || !Code.empty() || Source == "network" || Source == "page" || Status == 0 ||
         Status == 502 || Status == 503 || Status == 504;
}

std::string AssistantErrorContext::Markdown() const {
  std::vector<std::string> lines{"## The error the user asked about", ""};
  if (!IsBlank(Message)) lines.push_back("- Message: " + MaskedCap(Trim(Message), 1000));
  if (!IsBlank(Detail)) lines.push_back("- Detail: " + MaskedCap(Trim(Detail), 2000));
  const std::string method = ToUpper(Cap(Method, 10));
  const std::string url = MaskedCap(URL, 300);
  // At most one request line is written, and Source wins over the status. An error with neither a
  // source, a status nor a URL gets none.
  if (Source == "network") {
    std::string line = "- Request: no response at all";
    if (!URL.empty()) line += " from " + method + " " + url;
    lines.push_back(line + " (the dashboard could not reach its own web server)");
  } else if (Source == "page") {
    lines.emplace_back("- Where: the page failed to render on the server");
  } else if (Status != 0 || !URL.empty()) {
    lines.push_back(fmt::format("- Request: {} {} answered HTTP {}", method, url, Status));
  }
  if (!Kind.empty() || !Code.empty()) {
    lines.push_back(
        fmt::format("- Database diagnostic: kind={} code={}", MaskedCap(Kind, 60), MaskedCap(Code, 60)));
  }
  // With no details at all, the list holds just the heading and an empty string; the trim removes
  // the newline that joining them leaves.
  return std::string(TrimRight(Join(lines, "\n"), "\n"));
}

// Returns the model and a notice, which is empty unless the request had to be refused. The tests
// run from cheap to costly: nothing new requested, a name the vendor's resolver changes, then an
// exact id in the chat list.
std::pair<std::string, std::string> ResolveModel(std::string_view vendor, std::string_view requested,
                                                 std::string_view chosen) {
  const std::string_view wanted = Trim(requested);
  if (wanted.empty() || wanted == chosen) return {std::string(chosen), ""};
  // A name that the resolver turns into something else counts as known, and is passed on as it was
  // requested, not in its resolved form.
  if (vendors::ResolveModel(vendor, wanted) != wanted) return {std::string(wanted), ""};
  for (const catalog::ModelEntry& entry : llm::ChatModels(vendor)) {
    if (entry.ID == wanted) return {std::string(wanted), ""};
  }
  return {std::string(chosen),
          fmt::format("“{}” is not available for vendor {} — answering with {}.", wanted, vendor, chosen)};
}

// An explicit "agent" that cannot be met explains itself in the notice, while "auto" settles for
// chat silently. The explicit mode does not probe for the installed program; if the run then
// returns an error, RunTurn falls back to chat.
std::pair<std::string, std::string> ResolveEngine(std::string_view mode, std::string_view vendor,
                                                  bool engine_configured) {
  if (mode == "chat") return {"chat", ""};
  if (mode == "agent") {
    if (!engine_configured)
      return {"chat", "Tools are not part of this build — answering from the handbook instead."};
    if (!StreamsAgent(vendor)) {
      return {"chat",
              fmt::format("The {} CLI has no structured streaming output, so tools are unavailable on this "
                          "vendor — answering from the handbook instead.",
                          vendor)};
    }
    return {"agent", ""};
  }
  // "auto", and any mode that is not known: an unknown one must not start a program without these checks.
  const bool agent = engine_configured && StreamsAgent(vendor) && CurrentProbes()->CLIAvailable(vendor);
  return {agent ? "agent" : "chat", ""};
}

// The order matters: the vendor comes from the stored choice, the engine depends on the vendor,
// and the prompt and mentions depend on whether the engine has tools.
Turn PrepareTurn(const Context& ctx, const TurnDeps& deps, const AssistantChatRequest& request) {
  kb::Pack& pack = deps.Pack != nullptr ? *deps.Pack : kb::Default();
  Turn turn;
  // This may create the session, so use the returned id from here on; the request's may be empty.
  const Sessions::Looked session = deps.Store->Get(request.SessionID);
  turn.SessionID = session.ID;
  turn.CLISession = session.CLISession;
  turn.RepoID = request.RepoID;
  turn.Choice = ReadAssistantLLM(ctx, deps.Pool);
  // ResolveModel returns strings of its own, so overwriting the Model that was passed in as a view
  // is fine.
  std::tie(turn.Choice.Model, turn.ModelNotice) =
      ResolveModel(turn.Choice.Vendor, request.Model, turn.Choice.Model);
  const std::string mode = request.Mode.empty() ? "auto" : ToLower(request.Mode);
  std::tie(turn.Engine, turn.EngineNotice) = ResolveEngine(mode, turn.Choice.Vendor, deps.Engine != nullptr);
  const bool tools = turn.Engine == "agent";

  const std::optional<kb::PageContext>& page = request.Page;
  const std::string route = page ? FirstNonEmpty(page->Route, page->Path) : std::string();
  const std::string command = TrimLower(request.Command);
  turn.Setup = command == kSetupCommand;
  // A "fix" without an error runs as an ordinary turn.
  if (command == "fix" && request.Error) turn.Fix = request.Error;
  const std::vector<kb::Topic> topics =
      pack.SelectTopics(TopicQuery(request, turn.Setup, turn.Fix.has_value()), route, kTopicBudget);

  // One deadline covers the skill catalog, language and mention lookups together, so their waits
  // do not add up.
  const CancelScope lookups = ctx.WithTimeout(kLookups);
  // The catalog goes into the prompt only when there is no agent session to resume.
  const std::string catalog = tools && turn.CLISession.empty() ? SkillCatalog(lookups, deps.Pool) : "";
  turn.SystemPrompt = kb::BuildSystemPromptWithCatalog(topics, page, route, tools, catalog, pack) +
                      "\n\nInterface language: " + UILanguage(lookups, deps.Pool);
  const std::string mentions = ResolveMentions(lookups, deps.Pool, deps.Log, request.Mentions, tools);
  // Mentions come before the message, divided by a Markdown rule. The agent gets this text as its
  // message and the chat gets it as the last entry of Messages, so both engines see the same.
  turn.UserMessage = mentions.empty() ? request.Message : mentions + "\n\n---\n\n" + request.Message;
  turn.Messages = TurnMessages(request.History, turn.UserMessage);
  return turn;
}

void RunTurn(const Context& ctx, const TurnDeps& deps, Turn turn, const EmitFn& emit) {
  const bool tools = turn.Engine == "agent";
  // Sent first, so that the client learns a newly made session id even if the turn fails later. It
  // names the planned engine; a later fallback shows up as a notice.
  emit({{"type", "session"},
        {"session_id", turn.SessionID},
        {"engine", turn.Engine},
        {"vendor", turn.Choice.Vendor},
        {"model", turn.Choice.Model}});
  // Kept outside the prompt as well, because an offline answer shows the scan directly to the
  // user.
  std::string scan_text;
  if (turn.Setup) {
    emit(llm::NoticeEvent("Scanning this deployment’s configuration…"));
    const ScanText scan = deps.Scan ? deps.Scan(ctx) : ScanText{};
    scan_text = scan.Plain;
    turn.SystemPrompt += "\n\n" + (tools ? scan.WithActions : scan.Plain) + "\n\n" +
                         std::string(tools ? kb::texts::kSetupWithTools : kb::texts::kSetupWithoutTools);
  } else if (turn.Fix) {
    std::string error_text = turn.Fix->Markdown();
    // An error of the request alone skips the scan and puts just the error text into the prompt.
    if (turn.Fix->Infrastructural()) {
      emit(llm::NoticeEvent("Checking this deployment’s configuration…"));
      const ScanText scan = deps.Scan ? deps.Scan(ctx) : ScanText{};
      scan_text = scan.Plain;
      error_text += "\n\n" + (tools ? scan.WithActions : scan.Plain);
    }
    turn.SystemPrompt += "\n\n" + error_text + "\n\n" +
                         std::string(tools ? kb::texts::kFixWithTools : kb::texts::kFixWithoutTools);
  }
  for (const std::string* notice : {&turn.Choice.Notice, &turn.ModelNotice, &turn.EngineNotice}) {
    if (!notice->empty()) emit(llm::NoticeEvent(*notice));
  }

  if (tools && deps.Engine != nullptr) {
    // Looked up again, since another turn may have stored a newer agent session after this one was
    // prepared. The prepared value serves only when the record no longer exists.
    const AssistantAgentRequest request{
        .SessionID = turn.SessionID,
        .CLISessionID = deps.Store->CLISessionFor(turn.SessionID).value_or(turn.CLISession),
        .Vendor = turn.Choice.Vendor,
        .Model = turn.Choice.Model,
        .Mode = turn.Choice.Mode,
        .Message = turn.UserMessage,
        .SystemPrompt = turn.SystemPrompt,
        .RepoID = turn.RepoID,
    };
    const std::function<void()> detach = deps.Store->RegisterEmitter(turn.SessionID, emit);
    Result<std::string> cli_session = deps.Engine->RunAgent(ctx, deps.Pool, deps.Log, request, emit);
    // Detached before the result is examined, so that no outside event lands in the middle of a
    // chat fallback.
    detach();
    if (cli_session) {
      deps.Store->RememberCLISession(turn.SessionID, *cli_session);
      // The engine has already emitted its own "done", so nothing may follow.
      return;
    }
    // Redacted once here, because the reason goes both to the log and to the user.
    const std::string reason = vault::Redact(cli_session.error().Message()).Text;
    deps.Log.Warn("assistant agent engine failed; falling back to chat", {{"err", reason}});
    emit(llm::NoticeEvent("Tools are unavailable for this answer (" + reason +
                          "); answering from the handbook instead."));
  }

  bool text_sent = false;
  bool offline = false;
  // Swaps a no-transport error for the offline answer, but only while no text has been sent: after
  // a partial answer, the error itself passes through. A finished ctx gets no offline answer
  // either.
  const llm::Emit filter = [&](const llm::ChatStreamEvent& event) {
    const std::string& type = event["type"].String();
    if (type == "text_delta") text_sent = true;
    if (type == "error" && event["code"].String() == llm::kNoTransport && !text_sent && !ctx.Done() &&
        !offline) {
      offline = true;
      EmitOffline(emit, event["message"].String(), scan_text);
      return;
    }
    emit(event);
  };
  llm::StreamChat(ctx, filter,
                  {.Vendor = turn.Choice.Vendor,
                   .Model = turn.Choice.Model,
                   .Messages = turn.Messages,
                   .System = turn.SystemPrompt,
                   .MaxTokens = kMaxOutputTokens,
                   .Mode = turn.Choice.Mode,
                   .Log = deps.Log});
}

}  // namespace qv::chat
