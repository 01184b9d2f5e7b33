/*
 * Answers one chat turn through the vendor's agent program or its HTTP API, and turns what comes
 * back into chat events. The constructor settles vendor, model, billing mode and query once, with
 * the system prompt and messages already passed through vault::Outbound, so both transports start
 * from the same text. Answer picks the path. The program path can hand over to the API path, and
 * every HTTP path ends in SendStream, which feeds frames to the vendor's reader and then lets it
 * finish.
 */
#include "backends/llm/chat.h"

#include <utility>

#include "backends/billing/billing.h"
#include "backends/llm/cli.h"
#include "backends/llm/pi.h"
#include "backends/llm/wire.h"
#include "backends/vendors/models.h"
#include "base/text.h"
#include "platform/httpx/event_reader.h"
#include "vault/safe_text.h"

namespace qv::llm {
namespace {

constexpr int64_t kDefaultChatMaxTokens = 4096;

// One turn of a chat, and the transports that can answer it.
class Turn {
 public:
  // Members are initialized in declaration order, and model_ reads vendor_ because request.Vendor
  // has been moved from by then. The emit_ lambda holds references to the caller's ctx and emit,
  // so a Turn must not outlive them.
  Turn(const Context& ctx, const Emit& emit, ChatRequest request)
      : ctx_(ctx),
        emit_([&ctx, &emit](const ChatStreamEvent& event) {
          if (!ctx.Done()) emit(event);
        }),
        log_(request.Log.value_or(logging::Default())),
        vendor_(std::move(request.Vendor)),
        model_(vendor_ == catalog::kPi ? request.Model : vendors::ResolveModel(vendor_, request.Model)),
        subscription_(billing::NewTaskMode(request.Mode) == billing::kModeMax),
        query_{.Messages = std::move(request.Messages),
               .System = vault::Outbound(request.System),
               .MaxTokens = Or(request.MaxTokens, kDefaultChatMaxTokens),
               .Stream = true} {
    for (ChatMessage& message : query_.Messages) message.Content = vault::Outbound(message.Content);
  }

  void Answer() const {
    if (vendor_ == catalog::kPi) return AnswerViaPi();
    // A missing key is no failure yet, as the program path can do without one.
    const Result<std::string> key = ResolveAPIKey(vendor_);
    // An operator who names another address for the API means it to be used.
    const bool redirected = key && !URLOverride(vendor_).empty();
    // In "max" mode, a key together with another address goes to the API, while another address
    // without a key still goes to the program.
    subscription_ && !redirected ? AnswerViaCLI(key) : AnswerViaAPI(key);
  }

 private:
  // Runs before the transport is tried, so a turn that falls back emits two start events, "cli"
  // and then "http".
  void Start(std::string_view transport, std::string_view log_message) const {
    emit_(StartEvent(vendor_, model_, transport));
    log_.Info(log_message, {{"vendor", vendor_}, {"model", model_}, {"turns", query_.Messages.size()}});
  }

  void AnswerViaCLI(const Result<std::string>& key) const {
    Start("cli", "Assistant stream (subscription/CLI)");
    const std::string prompt = FlattenTranscript(query_.Messages, query_.System);
    const Result<std::string> answer =
        CompleteViaCLI(ctx_, {.Vendor = vendor_, .Model = model_, .Prompt = prompt}, log_);
    if (answer) {
      emit_(TextDeltaEvent(*answer));
      // The program path returns text alone, so both token counts are reported as 0.
      emit_(UsageEvent({}));
      return emit_(DoneEvent("stop", *answer));
    }
    const std::string& failure = answer.error().Message();
    // Only a missing program leads to the API. One that ran and failed, or timed out, ends the
    // turn here.
    if (!answer.Is(kErrCLIUnavailable)) return emit_(ErrorEvent(failure));
    if (!key) return emit_(NoTransportEvent(failure));

    log_.Warn("Assistant: vendor CLI unavailable, answering over the HTTP API",
              {{"vendor", vendor_}, {"err", failure}});
    emit_(NoticeEvent(fmt::format("{} Answering through the {} API key instead.", failure, vendor_)));
    AnswerViaAPI(key);
  }

  void AnswerViaAPI(const Result<std::string>& key) const {
    // Checked before the key, so an unknown vendor is named as such. Neither failure emits a start
    // event.
    const Result<const VendorAPI*> api = FindAPI(vendor_);
    if (!api) return emit_(ErrorEvent(api.error().Message()));
    if (!key) return emit_(NoTransportEvent(key.error().Message()));
    // The temporary reader lives until the end of this full expression, which covers the whole of
    // SendStream.
    SendStream((*api)->Build(*key, model_, query_), *(*api)->NewStream());
  }

  void AnswerViaPi() const {
    const Result<PiTarget> target = ResolvePi(ctx_, model_);
    if (!target) return emit_(NoTransportEvent(target.error().Message()));
    // Pi's stream is read by the OpenAI reader.
    SendStream(BuildPi(*target, query_), *kOpenAIAPI.NewStream());
  }

  void SendStream(httpx::Request request, VendorStream& reader) const {
    Start("http", "Assistant stream");
    Result<httpx::Stream> response = httpx::Client().Open(ctx_, std::move(request));
    if (!response) {
      return emit_(ErrorEvent(fmt::format("{} connection failed: {}", vendor_, response.error()), true));
    }
    if (response->Status != 200) {
      return emit_(ErrorEvent(APIError(vendor_, *response).Message(), IsRetryableStatus(response->Status)));
    }
    const Status relayed = RelayStream(*response, reader);
    if (!relayed) {
      return emit_(ErrorEvent(fmt::format("{} stream interrupted: {}", vendor_, relayed.error()), true));
    }
    reader.Finish(emit_);
  }

  // Returns success at the end of the stream, on a cancel, or when Feed returns false. Only a read
  // error, passed on by TRY, counts as an interruption.
  Status RelayStream(httpx::Stream& response, VendorStream& reader) const {
    httpx::EventReader frames(response);
    while (const auto frame = TRY(frames.Next())) {
      if (ctx_.Done() || !reader.Feed(frame->Name, frame->Data, emit_)) break;
    }
    return {};
  }

  const Context& ctx_;
  const Emit emit_;  // Silent once the context has ended.
  const logging::Logger log_;
  const std::string vendor_;
  const std::string model_;
  const bool subscription_;
  Query query_;
};

}  // namespace

void StreamChat(const Context& ctx, const Emit& emit, ChatRequest request) {
  Turn(ctx, emit, std::move(request)).Answer();
}

// Any role but "assistant" becomes "User", a blank one included, so {"", " a"} gives "User: a".
// The closing "Assistant:" leaves the next turn for the program to write.
std::string FlattenTranscript(std::span<const ChatMessage> messages, std::string_view system) {
  std::string prompt = IsBlank(system) ? "" : fmt::format("{}\n\n", Trim(system));
  for (const ChatMessage& message : messages) {
    prompt +=
        fmt::format("{}: {}\n\n", message.Role == "assistant" ? "Assistant" : "User", Trim(message.Content));
  }
  return prompt + "Assistant:";
}

}  // namespace qv::llm
