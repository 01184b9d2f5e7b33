#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

// The default microphone as dictation sees it: its default configuration, and a stream that hands over
// buffers of interleaved samples in the device's own format.
namespace qv::dictation {

enum class SampleFormat {
  kI8,
  kI16,
  kI24,
  kI32,
  kI64,
  kU8,
  kU16,
  kU24,
  kU32,
  kU64,
  kF32,
  kF64,
  kDsdU8,
  kDsdU16,
  kDsdU32
};

// "I16", "F32", "DsdU8" ...
std::string_view FormatName(SampleFormat format);
// Bytes of one sample as the stream carries it; I24 travels in 32 bits.
size_t SampleBytes(SampleFormat format);

struct StreamConfig {
  uint32_t SampleRate = 0;
  uint16_t Channels = 0;
  SampleFormat Format = SampleFormat::kF32;
};

// A failure of the audio system, with what it says the failure is.
struct AudioFailure {
  enum class Kind { kOther, kBusy, kPermission };
  Kind What = Kind::kOther;
  std::string Message;
};

template <class T>
using AudioResult = std::expected<T, AudioFailure>;

using DataCallback = std::function<void(std::span<const std::byte> interleaved)>;
using ErrorCallback = std::function<void(const AudioFailure& failure)>;

// Capture stops, and the callbacks are released, when the stream is destroyed.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual AudioResult<void> Start() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual AudioResult<StreamConfig> DefaultConfig() = 0;
  virtual AudioResult<std::unique_ptr<InputStream>> Build(const StreamConfig& config, DataCallback data,
                                                          ErrorCallback error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Null when the system has no input device.
  virtual AudioResult<std::unique_ptr<InputDevice>> DefaultInput() = 0;
};

// The system's audio: ALSA's "default" capture device, or the default endpoint of WASAPI in shared mode.
std::shared_ptr<AudioHost> SystemAudio();

// A microphone that plays a WAV file's samples, as 32-bit floats of its own rate and channels, at `speed`
// times real time. Once the file is played it falls silent, or with `close_at_end` lets the stream's
// callbacks go, as a device that went away. Without a file it is a system with no microphone.
struct WavMicrophone {
  std::string Wav;
  double Speed = 1.0;
  bool CloseAtEnd = false;
  // Forces the reported format, to see how the session takes a device it cannot use.
  std::optional<SampleFormat> Format;
  std::optional<AudioFailure> OpenFailure;
};
std::shared_ptr<AudioHost> WavAudio(WavMicrophone microphone);

// One buffer in the device's format to 32-bit floats; the format must be one of those that dictation
// takes (I16, I24, I32, U16, F32, F64).
std::vector<float> SamplesToFloat(std::span<const std::byte> data, SampleFormat format);
bool Accepted(SampleFormat format);

struct CaptureError {
  std::string Code;
  std::string Message;
};

// "mic-in-use", "mic-permission" or "mic-failed", by what the system says and then by its words.
CaptureError ClassifyCaptureError(const AudioFailure& failure);

}  // namespace qv::dictation
