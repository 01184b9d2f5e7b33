/*
 * Wraps whisper.cpp as a LoadedSpeechModel. LoadSpeechModel checks the path and loads the weights
 * into a context without a state; WhisperModel owns that context, and each Transcribe makes a
 * state of its own, runs the library on it, then checks, joins and cleans the segments. The
 * library's log is a setting of the whole process: it goes nowhere, or its warnings and errors go
 * to one sink guarded by a mutex.
 */
#include "dictation/whisper/model.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <whisper.h>

#include "base/text.h"
#include "base/utf8.h"

namespace qv::dictation::whisper {
namespace {

constexpr std::string_view kNoContext = "Failed to create a new whisper context.";

// A NUL would end the C string that whisper.cpp takes early.
Status RefuseNul(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return {};
  return Errorf("A null byte was detected in a user-provided string. Index: {}", nul);
}

std::string FullError(int code) {
  switch (code) {
    case -1:
      return "Failed to calculate the spectrogram for some reason.";
    case 7:
      return "Failed to run the encoder.";
    case 8:
      return "Failed to run the decoder.";
    default:
      return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code);
  }
}

// How many bytes from the start of `rest` form the beginning of a character before it turns invalid, or
// nothing when `rest` ends inside a character that could still be whole.
std::optional<size_t> InvalidLength(std::string_view rest) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(rest[i]); };
  const unsigned char lead = byte(0);
  // `low` and `high` bound the next byte. Only a second byte can have narrower bounds, which shut
  // out overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4). A byte that cannot
  // lead a character leaves `expected` at 1 and counts as an invalid run of one.
  size_t expected = 1;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    expected = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    expected = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    expected = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  size_t taken = 1;
  for (; taken < expected && taken < rest.size(); ++taken) {
    // E2 82 41 breaks off at 41 and gives 2, while E2 82 at the end of the text gives nothing.
    if (byte(taken) < low || byte(taken) > high) return taken;
    low = 0x80;
    high = 0xBF;
  }
  if (taken < expected) return std::nullopt;
  return taken;
}

// The text of a segment, or why it cannot be taken.
Result<std::string_view> SegmentText(const char* text) {
  if (text == nullptr) return Error("Whisper returned a null pointer.");
  // Borrows the memory of the library's state, so the text has to be copied before that state is
  // freed.
  const std::string_view view(text);
  const size_t bad = utf8::FindInvalid(view);
  if (bad == std::string_view::npos) return view;
  const auto length = InvalidLength(view.substr(bad));
  if (!length) return Errorf("Invalid UTF-8 detected in a string from Whisper. Index: {}.", bad);
  return Errorf("Invalid UTF-8 detected in a string from Whisper. Index: {}, Length: {}.", bad, *length);
}

class WhisperModel final : public LoadedSpeechModel {
 public:
  explicit WhisperModel(whisper_context* context) : context_(context) {}
  WhisperModel(const WhisperModel&) = delete;
  WhisperModel& operator=(const WhisperModel&) = delete;
  ~WhisperModel() override { whisper_free(context_); }

  Result<std::string> Transcribe(std::span<const float> samples,
                                 const std::optional<std::string>& language) const override {
    const std::string code = language.value_or("auto");
    TRY(RefuseNul(code));
    // An empty buffer crashes the library, so it never gets there.
    if (samples.empty()) return Error("Input sample buffer was empty.");
    whisper_state* state = whisper_init_state(context_);
    if (state == nullptr) return Error(std::string(kNoContext));
    // Frees the state on each way out, the early return of a bad segment included.
    const std::unique_ptr<whisper_state, decltype(&whisper_free_state)> owned(state, whisper_free_state);

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = static_cast<int>(DecodingThreads(std::thread::hardware_concurrency()));
    params.single_segment = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.suppress_blank = true;
    // The library gets a bare pointer, so `code` has to live until the run is over.
    params.language = code.c_str();

    const int code_of_run =
        whisper_full_with_state(context_, state, params, samples.data(), static_cast<int>(samples.size()));
    if (code_of_run != 0) return Error(FullError(code_of_run));
    std::string joined;
    const int segments = whisper_full_n_segments_from_state(state);
    for (int i = 0; i < segments; ++i)
      joined += TRY(SegmentText(whisper_full_get_segment_text_from_state(state, i)));
    return CleanTranscript(joined);
  }

 private:
  whisper_context* context_;
};

// A null callback would bring back the library's own logging to stderr, so silence takes a
// function that does nothing.
void DropLog(ggml_log_level /*level*/, const char* /*text*/, void* /*user*/) {}

struct RoutedLog {
  std::mutex Mutex;
  LogSink Sink;
  // Of the record that a continuation belongs to.
  ggml_log_level Last = GGML_LOG_LEVEL_NONE;
};

RoutedLog& Routed() {
  // Not deleted, so that a record logged while the program's statics are destroyed still finds its
  // mutex and sink.
  static RoutedLog* routed = new RoutedLog();
  return *routed;
}

void RouteLog(ggml_log_level level, const char* text, void* /*user*/) {
  RoutedLog& routed = Routed();
  const std::scoped_lock lock(routed.Mutex);
  // Updated before the filter, so that a continuation shares the fate of its own record: after an
  // info record it is dropped, even when a warning came earlier.
  if (level != GGML_LOG_LEVEL_CONT) routed.Last = level;
  const ggml_log_level effective = routed.Last;
  if (effective != GGML_LOG_LEVEL_WARN && effective != GGML_LOG_LEVEL_ERROR) return;
  const std::string_view line = Trim(text == nullptr ? "" : text);
  if (line.empty() || !routed.Sink) return;
  // Runs with the mutex held, so a sink must neither log through whisper.cpp nor call
  // RouteLibraryLog, which would lock it again.
  routed.Sink(effective == GGML_LOG_LEVEL_ERROR ? logging::Level::kError : logging::Level::kWarn,
              "whisper_cpp", line);
}

}  // namespace

unsigned DecodingThreads(unsigned logical_processors) {
  // Zero stands for an unknown number of processors; 2 stays 2, and 16 is held to 8.
  return logical_processors == 0 ? 4 : std::min(logical_processors, 8U);
}

std::string CleanTranscript(std::string_view joined) {
  const std::string_view text = Trim(joined);
  // Only the first and last characters decide, so "(applause) and then (music)" is dropped whole,
  // words included, while "[noise] hello" is kept.
  const bool bracketed =
      (text.starts_with('(') && text.ends_with(')')) || (text.starts_with('[') && text.ends_with(']'));
  return bracketed ? std::string() : std::string(text);
}

Result<ModelHandle> LoadSpeechModel(std::string_view path) {
  if (!utf8::IsValid(path)) return Error("the model path is not valid UTF-8");
  if (auto refused = RefuseNul(path); !refused) {
    return Errorf("the speech model could not be loaded: {}", refused.error().Message());
  }
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = {0, nullptr};
  params.dtw_mem_size = size_t{128} * 1024 * 1024;
  // A view need not end in a NUL, which the C function relies on to find the end of the path.
  const std::string owned_path(path);
  whisper_context* context = whisper_init_from_file_with_params_no_state(owned_path.c_str(), params);
  if (context == nullptr) return Errorf("the speech model could not be loaded: {}", kNoContext);
  return ModelHandle(std::make_shared<WhisperModel>(context));
}

void SilenceLibraryLog() { whisper_log_set(DropLog, nullptr); }

void RouteLibraryLog(LogSink sink) {
  {
    // The sink is in place before the callback that uses it is installed. An empty sink is
    // allowed, and RouteLog then drops each record.
    const std::scoped_lock lock(Routed().Mutex);
    Routed().Sink = std::move(sink);
  }
  whisper_log_set(RouteLog, nullptr);
}

}  // namespace qv::dictation::whisper
