/*
 * Plays a WAV held in memory as if it were a microphone, and holds the helpers that turn raw
 * sample bytes into floats and audio failures into error codes. WavAudio makes a host, whose
 * device reads rate and channels from the header and builds a stream; the stream hands the samples
 * to the data callback from its own thread, paced like a live input. SamplesToFloat can turn such
 * buffers into floats in the range of about -1 to 1.
 */
#include "desktop/dictation/capture.h"

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "base/ascii.h"
#include "dictation/audio/wav.h"

namespace qv::dictation {
namespace {

// Indexed by the value of SampleFormat, so the order must stay that of the enum.
constexpr std::array<std::string_view, 15> kFormatNames = {"I8",  "I16", "I24",   "I32",    "I64",
                                                           "U8",  "U16", "U24",   "U32",    "U64",
                                                           "F32", "F64", "DsdU8", "DsdU16", "DsdU32"};

template <class T>
T Load(const std::byte* at) {
  T value;
  // Copied because the bytes need not be aligned for T; the value is read in the machine's own
  // byte order.
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// Plays the samples on a thread of its own, a 20 ms buffer at a time.
class WavStream final : public InputStream {
 public:
  WavStream(std::vector<float> samples, StreamConfig config, const WavMicrophone& microphone,
            DataCallback data)
      : samples_(std::move(samples)),
        config_(config),
        speed_(microphone.Speed),
        close_at_end_(microphone.CloseAtEnd),
        data_(std::move(data)) {}

  // The thread uses this object's members, so it must have ended before they go. The wait lasts at
  // most for the running callback and one pause. The callback itself must not destroy the stream,
  // as a thread cannot join itself.
  ~WavStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  AudioResult<void> Start() override {
    // To be called once: assigning over a std::thread that is still joinable ends the program.
    thread_ = std::thread([this] { Play(); });
    return {};
  }

 private:
  void Play() {
    const size_t frame = config_.Channels;
    // At 16000 Hz in stereo this is 320 frames, or 640 floats. The minimum of one frame keeps the
    // loop moving at rates below 50 Hz, and whole frames keep the channels in step.
    const size_t per_buffer = std::max<size_t>(1, config_.SampleRate / 50) * frame;
    // Speed shortens the pause and not the buffer: at speed 4 the same 20 ms of sound come every 5
    // ms.
    const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(0.02 / speed_));
    auto next = std::chrono::steady_clock::now();
    for (size_t at = 0; at < samples_.size() && !stop_; at += per_buffer) {
      // The last buffer may be shorter than the others.
      const size_t count = std::min(per_buffer, samples_.size() - at);
      data_(std::as_bytes(std::span<const float>(samples_).subspan(at, count)));
      // The deadline advances from the previous deadline and not from the present time, so time
      // spent in the callback does not add up to a drift.
      next += pause;
      std::this_thread::sleep_until(next);
    }
    // Dropping the callback also destroys what it captured, which its owner can notice as the end
    // of the input. This happens on the playing thread.
    if (close_at_end_) data_ = nullptr;
  }

  std::vector<float> samples_;
  StreamConfig config_;
  double speed_;
  bool close_at_end_;
  DataCallback data_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

class WavDevice final : public InputDevice {
 public:
  explicit WavDevice(WavMicrophone microphone) : microphone_(std::move(microphone)) {}

  AudioResult<StreamConfig> DefaultConfig() override {
    // A set OpenFailure is reported here, before the header is looked at.
    if (microphone_.OpenFailure) return std::unexpected(*microphone_.OpenFailure);
    // Mono at 16000 Hz stands when ReadHeader finds no header that it knows.
    uint16_t channels = 1;
    uint32_t rate = 16000;
    ReadHeader(channels, rate);
    return StreamConfig{
        .SampleRate = rate, .Channels = channels, .Format = microphone_.Format.value_or(SampleFormat::kF32)};
  }

  AudioResult<std::unique_ptr<InputStream>> Build(const StreamConfig& config, DataCallback data,
                                                  ErrorCallback /*error*/) override {
    auto decoded = Interleaved();
    if (!decoded) return std::unexpected(AudioFailure{.Message = decoded.error().Message()});
    return std::make_unique<WavStream>(std::move(*decoded), config, microphone_, std::move(data));
  }

 private:
  // The rate and channels of a canonical header: the "fmt " chunk right after "WAVE".
  void ReadHeader(uint16_t& channels, uint32_t& rate) const {
    const std::string& wav = microphone_.Wav;
    // The rate takes bytes 24 to 27, hence the minimum of 28 bytes.
    if (wav.size() < 28 || wav.compare(12, 4, "fmt ") != 0) return;
    channels = Load<uint16_t>(reinterpret_cast<const std::byte*>(wav.data()) + 22);
    rate = Load<uint32_t>(reinterpret_cast<const std::byte*>(wav.data()) + 24);
  }

  // The file's float samples, interleaved as they stand in it.
  Result<std::vector<float>> Interleaved() const {
    const std::string& wav = microphone_.Wav;
    const size_t data = wav.find("data");
    // The size is checked before the format tag at byte 20 is loaded. Tag 3 is the WAV code for
    // floating-point samples.
    if (data == std::string::npos || wav.size() < 36 ||
        Load<uint16_t>(reinterpret_cast<const std::byte*>(wav.data()) + 20) != 3) {
      return Error("the microphone's file is not a WAV of 32-bit floats");
    }
    // Skips the chunk's four-byte name and four-byte size: with "data" at 36 the samples begin at
    // 44. The division below drops a remainder shorter than one float.
    const size_t begin = data + 8;
    std::vector<float> samples((wav.size() - begin) / sizeof(float));
    std::memcpy(samples.data(), wav.data() + begin, samples.size() * sizeof(float));
    return samples;
  }

  WavMicrophone microphone_;
};

class WavHost final : public AudioHost {
 public:
  explicit WavHost(WavMicrophone microphone) : microphone_(std::move(microphone)) {}

  AudioResult<std::unique_ptr<InputDevice>> DefaultInput() override {
    // No WAV means no microphone: a success with a null device, which a caller must tell from a
    // failure.
    if (microphone_.Wav.empty()) return std::unique_ptr<InputDevice>();
    return std::make_unique<WavDevice>(microphone_);
  }

 private:
  WavMicrophone microphone_;
};

}  // namespace

// A value outside the table makes at() throw.
std::string_view FormatName(SampleFormat format) { return kFormatNames.at(static_cast<size_t>(format)); }

size_t SampleBytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::kI8:
    case SampleFormat::kU8:
    case SampleFormat::kDsdU8:
      return 1;
    case SampleFormat::kI16:
    case SampleFormat::kU16:
    case SampleFormat::kDsdU16:
      return 2;
    case SampleFormat::kI64:
    case SampleFormat::kU64:
    case SampleFormat::kF64:
      return 8;
    // The 24-bit formats fall here too, as each of their samples fills a four-byte slot.
    default:
      return 4;
  }
}

// These are the six formats that SamplesToFloat converts; the two lists must change together.
bool Accepted(SampleFormat format) {
  switch (format) {
    case SampleFormat::kI16:
    case SampleFormat::kI24:
    case SampleFormat::kI32:
    case SampleFormat::kU16:
    case SampleFormat::kF32:
    case SampleFormat::kF64:
      return true;
    default:
      return false;
  }
}

// Converts whole samples only: seven bytes of I16 give three floats and the odd byte is ignored.
// Channels stay interleaved.
std::vector<float> SamplesToFloat(std::span<const std::byte> data, SampleFormat format) {
  const size_t size = SampleBytes(format);
  std::vector<float> out;
  out.reserve(data.size() / size);
  for (size_t at = 0; at + size <= data.size(); at += size) {
    const std::byte* p = data.data() + at;
    switch (format) {
      case SampleFormat::kF32:
        out.push_back(Load<float>(p));
        break;
      case SampleFormat::kF64:
        out.push_back(static_cast<float>(Load<double>(p)));
        break;
      case SampleFormat::kI16:
        // Division by 32768: -32768 becomes -1 and 16384 becomes 0.5.
        out.push_back(static_cast<float>(Load<int16_t>(p)) * 0x1p-15F);
        break;
      case SampleFormat::kU16:
        // Unsigned silence lies at 32768, so that is taken off first: 0 becomes -1 and 32768
        // becomes 0.
        out.push_back((static_cast<float>(Load<uint16_t>(p)) - 32768.0F) * 0x1p-15F);
        break;
      case SampleFormat::kI24:
        // The sample is a signed number in the low 24 bits of its slot, so 4194304 becomes 0.5.
        out.push_back(static_cast<float>(Load<int32_t>(p)) * 0x1p-23F);
        break;
      case SampleFormat::kI32:
        // A double holds every 32-bit integer exactly, so rounding happens only in the last cast.
        out.push_back(static_cast<float>(static_cast<double>(Load<int32_t>(p)) * 0x1p-31));
        break;
      default:
        return {};
    }
  }
  return out;
}

// The failure's kind decides when it is busy or permission; otherwise the message is searched
// without regard to case. Permission words are tried first, so "Device in use, access denied"
// gives mic-permission. The message itself is passed on unchanged.
CaptureError ClassifyCaptureError(const AudioFailure& failure) {
  const auto code = [&]() -> std::string {
    if (failure.What == AudioFailure::Kind::kBusy) return "mic-in-use";
    if (failure.What == AudioFailure::Kind::kPermission) return "mic-permission";
    const std::string lower = ascii::ToLower(failure.Message);
    if (lower.contains("permission") || lower.contains("not authorized") || lower.contains("denied")) {
      return "mic-permission";
    }
    if (lower.contains("busy") || lower.contains("in use")) return "mic-in-use";
    return "mic-failed";
  };
  return {.Code = code(), .Message = failure.Message};
}

std::shared_ptr<AudioHost> WavAudio(WavMicrophone microphone) {
  return std::make_shared<WavHost>(std::move(microphone));
}

}  // namespace qv::dictation
