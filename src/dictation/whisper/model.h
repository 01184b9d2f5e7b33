#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dictation/log.h"

namespace qv::dictation::whisper {

// A speech model in memory. It stays loaded while any handle to it is held; each transcription decodes on
// a state of its own, so one model serves several callers at once.
class LoadedSpeechModel {
 public:
  virtual ~LoadedSpeechModel() = default;

  // Mono 16 kHz samples to text; `language` is a trimmed lower-case code, or detection when absent. Blocks
  // for the whole decode. A text wholly in round or square brackets, such as "(music)", is taken for no
  // speech and gives the empty text.
  virtual Result<std::string> Transcribe(std::span<const float> samples,
                                         const std::optional<std::string>& language) const = 0;
};

using ModelHandle = std::shared_ptr<const LoadedSpeechModel>;

// Reads a ggml model file for the CPU. Blocks for as long as the file takes to read.
Result<ModelHandle> LoadSpeechModel(std::string_view path);

// Decoding threads of one transcription: the logical processors, at most 8, and 4 when they are unknown.
unsigned DecodingThreads(unsigned logical_processors);

// Whisper's text of no speech: the trimmed whole when it is wholly in round or square brackets.
std::string CleanTranscript(std::string_view joined);

// Drops whisper.cpp's own log, which would otherwise go to standard error.
void SilenceLibraryLog();

// Passes whisper.cpp's warnings and errors to `sink` under the target "whisper_cpp", one record a line, and
// drops the rest of its log.
void RouteLibraryLog(LogSink sink);

}  // namespace qv::dictation::whisper
