/*
 * Runs one dictation session from microphone to text events, using two threads joined by queues.
 * The capture thread owns the device and stream, whose callback turns buffers into mono speech
 * samples and queues them. The session thread cuts those samples into utterances, transcribes them
 * and emits partial and final texts. StartDictationSession waits for the capture thread's report
 * before it creates the session, and a shared stop flag ends it. Emission closes with the ended
 * event, after the audio still queued has been transcribed.
 */
#include "desktop/dictation/session.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/json.h"
#include "desktop/frame/log.h"
#include "dictation/audio/resample.h"
#include "dictation/audio/segmenter.h"

namespace qv::dictation {
namespace {

constexpr std::string_view kCaptureTarget = "quorvantelisk_desktop_lib::dictation::capture";
constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

using Samples = std::vector<float>;
using SteadyClock = std::chrono::steady_clock;

struct Empty {};

// The sending end of a queue: the queue closes when the last one goes, so that the receiver learns it.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  // A move leaves channel_ null, so the moved-from Sender closes nothing when it is destroyed.
  // Copies would close the queue while another sender still used it.
  Sender(Sender&&) = default;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (channel_) channel_->Close();
  }
  void Send(T item) const { (void)channel_->TrySend(std::move(item)); }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

using StartReport = std::optional<CaptureError>;

struct TextPayload {
  std::string Text;
  static void Fields(auto& self, auto&& field) { field("text", self.Text); }
};
struct ErrorPayload {
  std::string Code;
  bool Fatal = false;
  std::string Message;
  static void Fields(auto& self, auto&& field) {
    field("code", self.Code);
    field("fatal", self.Fatal);
    field("message", self.Message);
  }
};
struct EndedPayload {
  std::string Reason;
  static void Fields(auto& self, auto&& field) { field("reason", self.Reason); }
};

// What the stream's data callback owns: it converts, mixes down, resamples and queues each buffer.
struct CaptureSink {
  Sender<Samples> Audio;
  audio::Resampler Resampler;
  unsigned Channels;
  SampleFormat Format;

  void OnData(std::span<const std::byte> data) {
    const std::vector<float> interleaved = SamplesToFloat(data, Format);
    const std::vector<float> mono = audio::DownmixToMono(interleaved, Channels);
    Samples speech = Resampler.Resample(mono);
    if (!speech.empty()) Audio.Send(std::move(speech));
  }
};

// An error after the start is only logged: it neither reaches the report queue nor ends the
// session by itself.
void OnCaptureError(const AudioFailure& failure) {
  frame::Warn(kCaptureTarget, fmt::format("[Dictation] capture error: {}", failure.Message));
}

void Report(const Sender<StartReport>& report, const AudioFailure& failure) {
  report.Send(ClassifyCaptureError(failure));
}

void RunCapture(AudioHost& host, Sender<StartReport> report, Sender<Samples> audio,
                std::shared_ptr<Channel<Empty>> stop) {
  auto device = host.DefaultInput();
  if (!device) return Report(report, device.error());
  if (!*device) return report.Send(CaptureError{.Code = "mic-not-found", .Message = "No microphone found."});
  const auto config = (*device)->DefaultConfig();
  if (!config) return Report(report, config.error());
  if (!Accepted(config->Format)) {
    return report.Send(
        CaptureError{.Code = "mic-failed",
                     .Message = fmt::format("unsupported sample format {}", FormatName(config->Format))});
  }
  auto sink = std::make_shared<CaptureSink>(CaptureSink{.Audio = std::move(audio),
                                                        .Resampler = audio::Resampler(config->SampleRate),
                                                        .Channels = config->Channels,
                                                        .Format = config->Format});
  auto stream = (*device)->Build(
      *config, [sink](std::span<const std::byte> data) { sink->OnData(data); }, OnCaptureError);
  // Dropping this reference leaves the stream's callback holding the sink, so the audio queue
  // closes when the stream goes and not before.
  sink.reset();
  if (!stream) return Report(report, stream.error());
  if (auto started = (*stream)->Start(); !started) return Report(report, started.error());
  // An empty report means that capture is running, so it is sent only after Start succeeded. From
  // here the thread just keeps the stream alive until a stop message arrives or the stop queue
  // closes.
  report.Send(std::nullopt);
  (void)stop->Receive(Context::Background());
  stream->reset();
}

struct CaptureHandle {
  std::optional<Sender<Empty>> Stop;
  std::thread Thread;
};

// The message wakes RunCapture, which destroys the stream before its thread ends, so after the
// join no more audio is queued. A second call does nothing, because Stop is empty and the thread
// is no longer joinable.
void StopCapture(CaptureHandle& capture) {
  if (capture.Stop) {
    capture.Stop->Send(Empty{});
    capture.Stop.reset();
  }
  if (capture.Thread.joinable()) capture.Thread.join();
}

struct Session {
  frame::App& App;
  std::shared_ptr<Channel<Samples>> Audio;
  CaptureHandle Capture;
  std::optional<std::string> Language;
  whisper::ModelHandle Model;
  std::shared_ptr<std::atomic<bool>> StopFlag;
  SessionLimits Limits;

  SteadyClock::time_point Started;
  SteadyClock::time_point LastText;
  SteadyClock::time_point LastPartial;
  bool Partials = true;
  audio::SpeechSegmenter Segmenter;

  std::optional<std::string> TranscribeUtterance(std::span<const float> samples) {
    auto text = Model->Transcribe(samples, Language);
    if (text) return std::move(*text);
    EmitEvent(
        App, kErrorEvent,
        json::Encode(ErrorPayload{.Code = "transcribe", .Fatal = false, .Message = text.error().Message()}));
    return std::nullopt;
  }

  void SendFinal(std::span<const float> utterance) {
    const auto text = TranscribeUtterance(utterance);
    // An empty transcript does not renew LastText, so noise that yields no words still counts
    // towards the idle limit.
    if (!text || text->empty()) return;
    LastText = SteadyClock::now();
    EmitEvent(App, kFinalEvent, json::Encode(TextPayload{.Text = *text}));
  }

  void Push(const Samples& chunk) {
    for (const Samples& utterance : Segmenter.PushSamples(chunk)) SendFinal(utterance);
  }

  void MaybePartial() {
    // The interval runs from the start of the last partial decode, not from its end.
    if (!Partials || SteadyClock::now() - LastPartial < Limits.PartialEvery) return;
    const auto open = Segmenter.CurrentUtterance();
    if (!open) return;
    LastPartial = SteadyClock::now();
    const auto text = TranscribeUtterance(*open);
    const double took = std::chrono::duration<double>(SteadyClock::now() - LastPartial).count();
    if (text && !text->empty()) {
      LastText = SteadyClock::now();
      EmitEvent(App, kPartialEvent, json::Encode(TextPayload{.Text = *text}));
    }
    // A decode may take at most 0.8 of the audio's length, which counts as at least one second.
    // Three seconds of speech allow 2.4 seconds, and half a second still allows 0.8. The text just
    // decoded has already been sent when partials go off.
    const double span = std::max(static_cast<double>(open->size()) / audio::kSpeechRate, 1.0);
    if (took > 0.8 * span) {
      frame::Info(kLogTarget,
                  "[Dictation] Decoding is slower than real time here; partials off for this session");
      Partials = false;
    }
  }

  // Returns the reason that goes into the ended event. The time limits are checked once per round,
  // so a session can overrun them by one audio wait plus the decoding. A wait that times out is no
  // error: it gives the loop a chance to see the stop flag and the limits.
  std::string Listen() {
    if (StopFlag->load()) return "stopped";
    for (;;) {
      if (SteadyClock::now() - Started >= Limits.MaxDuration) return "max-duration";
      if (SteadyClock::now() - LastText >= Limits.Idle) return "idle";
      auto chunk = Audio->ReceiveFor(Context::Background(), Limits.AudioWait);
      if (!chunk && chunk.Is(kErrChannelClosed)) return "error";
      if (!chunk) {
        if (StopFlag->load()) return "stopped";
        continue;
      }
      Push(*chunk);
      MaybePartial();
      if (StopFlag->load()) return "stopped";
    }
  }

  void Run() {
    Started = SteadyClock::now();
    LastText = Started;
    EmitEvent(App, kReadyEvent, "{}");
    LastPartial = SteadyClock::now();
    const std::string reason = Listen();
    // Capture stops first so that the drain below has an end. The flush comes after the drain,
    // because the leftover chunks may still extend or complete the open utterance.
    StopCapture(Capture);
    while (auto chunk = Audio->TryReceive()) Push(*chunk);
    if (auto last = Segmenter.FlushUtterance()) SendFinal(*last);
    EmitEnded(App, reason);
    // Gives the model handle back now, since the thread's closure may keep this Session alive
    // longer.
    Model.reset();
  }
};

}  // namespace

void EmitEnded(frame::App& app, std::string_view reason) {
  EmitEvent(app, kEndedEvent, json::Encode(EndedPayload{.Reason = std::string(reason)}));
}

Status StartDictationSession(frame::App& app, DictationState& state, whisper::ModelHandle model,
                             std::optional<std::string> language) {
  auto reports = std::make_shared<Channel<StartReport>>(kUnbounded);
  auto audio = std::make_shared<Channel<Samples>>(kUnbounded);
  auto stop = std::make_shared<Channel<Empty>>(kUnbounded);
  CaptureHandle capture{.Stop = Sender<Empty>(stop)};
  capture.Thread = std::thread(
      [host = state.Options().Audio, report = Sender<StartReport>(reports), sender = Sender<Samples>(audio),
       stop]() mutable { RunCapture(*host, std::move(report), std::move(sender), std::move(stop)); });
  // Blocks until the microphone has started or failed. A receive that fails means the capture
  // thread dropped its sender without reporting. On either kind of failure the thread is joined
  // and the state's session slot stays untouched.
  auto report = reports->Receive(Context::Background());
  if (!report) {
    StopCapture(capture);
    return Error("mic-failed: the capture thread ended unexpectedly");
  }
  if (*report) {
    StopCapture(capture);
    return Error(fmt::format("{}: {}", (*report)->Code, (*report)->Message));
  }
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto session = std::make_shared<Session>(Session{.App = app,
                                                   .Audio = std::move(audio),
                                                   .Capture = std::move(capture),
                                                   .Language = std::move(language),
                                                   .Model = std::move(model),
                                                   .StopFlag = stop_flag,
                                                   .Limits = state.Options().Limits});
  auto thread = std::make_shared<SessionThread>([session]() mutable { session->Run(); });
  auto slot = state.Session.Lock();
  // The slot shares the flag that Listen polls, so setting it there asks the session to stop; the
  // session thread still finishes its queued audio first.
  slot->Session = DictationSession{.StopFlag = std::move(stop_flag), .Thread = std::move(thread)};
  return {};
}

}  // namespace qv::dictation
