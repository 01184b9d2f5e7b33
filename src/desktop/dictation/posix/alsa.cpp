/*
 * Captures from ALSA's default PCM on a background thread and hands the raw interleaved frames to
 * a callback. The host opens the handle, the device probes and then configures it, and the stream
 * reads from it. That one snd_pcm_t has a single owner at a time: the device until Build succeeds,
 * the stream from then on, and the last owner closes it. So DefaultConfig comes before Build, and
 * Build before Start.
 */
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <thread>
#include <utility>
#include <vector>

#include <alsa/asoundlib.h>

#include "desktop/dictation/capture.h"

namespace qv::dictation {
namespace {

// ALSA prints its own complaints to standard error unless told otherwise.
void Quiet(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/, const char* /*fmt*/,
           ...) {}

// Expects ALSA's negative errno values. A code with no case here keeps the default What, so only
// its message tells it apart.
AudioFailure Failure(int error) {
  AudioFailure failure{.Message = snd_strerror(error)};
  if (error == -EBUSY) failure.What = AudioFailure::Kind::kBusy;
  if (error == -EACCES || error == -EPERM) failure.What = AudioFailure::Kind::kPermission;
  return failure;
}

struct Named {
  snd_pcm_format_t Alsa;
  SampleFormat Format;
};

// In the order of preference; then the rest that have a name of their own.
constexpr std::array<Named, 6> kPreferred = {{{SND_PCM_FORMAT_FLOAT_LE, SampleFormat::kF32},
                                              {SND_PCM_FORMAT_S16_LE, SampleFormat::kI16},
                                              {SND_PCM_FORMAT_S32_LE, SampleFormat::kI32},
                                              {SND_PCM_FORMAT_S24_LE, SampleFormat::kI24},
                                              {SND_PCM_FORMAT_U16_LE, SampleFormat::kU16},
                                              {SND_PCM_FORMAT_FLOAT64_LE, SampleFormat::kF64}}};
constexpr std::array<Named, 7> kOthers = {{{SND_PCM_FORMAT_S8, SampleFormat::kI8},
                                           {SND_PCM_FORMAT_U8, SampleFormat::kU8},
                                           {SND_PCM_FORMAT_U24_LE, SampleFormat::kU24},
                                           {SND_PCM_FORMAT_U32_LE, SampleFormat::kU32},
                                           {SND_PCM_FORMAT_DSD_U8, SampleFormat::kDsdU8},
                                           {SND_PCM_FORMAT_DSD_U16_LE, SampleFormat::kDsdU16},
                                           {SND_PCM_FORMAT_DSD_U32_LE, SampleFormat::kDsdU32}}};

snd_pcm_format_t AlsaFormat(SampleFormat format) {
  for (const Named& named : kPreferred) {
    if (named.Format == format) return named.Alsa;
  }
  for (const Named& named : kOthers) {
    if (named.Format == format) return named.Alsa;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

// Owns one parameter block for a scope, so that the early error returns in DefaultConfig and Build
// free it too. Copying is deleted because two copies would free the same block.
class HwParams {
 public:
  HwParams() { snd_pcm_hw_params_malloc(&params_); }
  ~HwParams() { snd_pcm_hw_params_free(params_); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
  snd_pcm_hw_params_t* get() const { return params_; }

 private:
  snd_pcm_hw_params_t* params_ = nullptr;
};

class AlsaStream final : public InputStream {
 public:
  AlsaStream(snd_pcm_t* pcm, StreamConfig config, DataCallback data, ErrorCallback error)
      : pcm_(pcm), config_(config), data_(std::move(data)), error_(std::move(error)) {}

  // Capture uses pcm_ until it returns, so the thread is joined before the handle is closed. The
  // join also waits for a callback in progress, so a callback must not destroy its own stream. A
  // stream that was never started has no thread to join.
  ~AlsaStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    snd_pcm_close(pcm_);
  }

  AudioResult<void> Start() override {
    if (const int started = snd_pcm_start(pcm_); started < 0) return std::unexpected(Failure(started));
    thread_ = std::thread([this] { Capture(); });
    return {};
  }

 private:
  void Capture() {
    const size_t frame_bytes = SampleBytes(config_.Format) * config_.Channels;
    // A fiftieth of a second per read: 48000 Hz gives 960 frames, and a rate under 3200 Hz is
    // raised to 64. This is an upper bound, since a read may return fewer.
    const snd_pcm_uframes_t frames = std::max<snd_pcm_uframes_t>(config_.SampleRate / 50, 64);
    std::vector<std::byte> buffer(frames * frame_bytes);
    while (!stop_) {
      // A short wait, so that the stop is seen within it.
      const int ready = snd_pcm_wait(pcm_, 50);
      if (ready == 0) continue;
      snd_pcm_sframes_t got = ready < 0 ? ready : snd_pcm_readi(pcm_, buffer.data(), frames);
      if (got == -EAGAIN) continue;
      if (got < 0) {
        error_(Failure(static_cast<int>(got)));
        if (snd_pcm_recover(pcm_, static_cast<int>(got), 1) < 0) return;
        continue;
      }
      // The span points into the buffer that the next read overwrites, so data_ must use or copy
      // the bytes before it returns.
      data_(std::span<const std::byte>(buffer.data(), static_cast<size_t>(got) * frame_bytes));
    }
  }

  snd_pcm_t* pcm_;
  StreamConfig config_;
  DataCallback data_;
  ErrorCallback error_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

class AlsaDevice final : public InputDevice {
 public:
  explicit AlsaDevice(snd_pcm_t* pcm) : pcm_(pcm) {}
  ~AlsaDevice() override {
    if (pcm_ != nullptr) snd_pcm_close(pcm_);
  }

  // Narrows the device's possible configurations in turn: format, then the rate nearest 48000,
  // then the channel count nearest 2. ALSA writes its choice back, so a device fixed at 44100 Hz
  // reports 44100. Nothing is applied to the handle until Build.
  AudioResult<StreamConfig> DefaultConfig() override {
    HwParams params;
    if (const int got = snd_pcm_hw_params_any(pcm_, params.get()); got < 0)
      return std::unexpected(Failure(got));
    StreamConfig config;
    if (!PickFormat(params.get(), config.Format)) {
      return std::unexpected(AudioFailure{.Message = "the microphone offers no sample format"});
    }
    snd_pcm_hw_params_set_format(pcm_, params.get(), AlsaFormat(config.Format));
    unsigned rate = 48000;
    if (const int got = snd_pcm_hw_params_set_rate_near(pcm_, params.get(), &rate, nullptr); got < 0) {
      return std::unexpected(Failure(got));
    }
    unsigned channels = 2;
    if (const int got = snd_pcm_hw_params_set_channels_near(pcm_, params.get(), &channels); got < 0) {
      return std::unexpected(Failure(got));
    }
    config.SampleRate = rate;
    config.Channels = static_cast<uint16_t>(channels);
    return config;
  }

  AudioResult<std::unique_ptr<InputStream>> Build(const StreamConfig& config, DataCallback data,
                                                  ErrorCallback error) override {
    HwParams params;
    // A step runs only if the one before it succeeded, so got ends up holding the first failure.
    // Rate and channels must match exactly here, and snd_pcm_readi needs the interleaved access.
    int got = snd_pcm_hw_params_any(pcm_, params.get());
    if (got >= 0) got = snd_pcm_hw_params_set_access(pcm_, params.get(), SND_PCM_ACCESS_RW_INTERLEAVED);
    if (got >= 0) got = snd_pcm_hw_params_set_format(pcm_, params.get(), AlsaFormat(config.Format));
    if (got >= 0) got = snd_pcm_hw_params_set_channels(pcm_, params.get(), config.Channels);
    if (got >= 0) got = snd_pcm_hw_params_set_rate(pcm_, params.get(), config.SampleRate, 0);
    if (got >= 0) got = snd_pcm_hw_params(pcm_, params.get());
    if (got >= 0) got = snd_pcm_prepare(pcm_);
    if (got < 0) return std::unexpected(Failure(got));
    // The exchange leaves pcm_ null, which keeps the device's destructor from closing a handle the
    // stream now owns. The device cannot be configured or built from again; after a failed Build
    // it still has its handle.
    return std::make_unique<AlsaStream>(std::exchange(pcm_, nullptr), config, std::move(data),
                                        std::move(error));
  }

 private:
  bool PickFormat(snd_pcm_hw_params_t* params, SampleFormat& format) const {
    for (const Named& named : kPreferred) {
      if (snd_pcm_hw_params_test_format(pcm_, params, named.Alsa) == 0) {
        format = named.Format;
        return true;
      }
    }
    for (const Named& named : kOthers) {
      if (snd_pcm_hw_params_test_format(pcm_, params, named.Alsa) == 0) {
        format = named.Format;
        return true;
      }
    }
    return false;
  }

  snd_pcm_t* pcm_;
};

class AlsaHost final : public AudioHost {
 public:
  AlsaHost() { snd_lib_error_set_handler(Quiet); }

  AudioResult<std::unique_ptr<InputDevice>> DefaultInput() override {
    snd_pcm_t* pcm = nullptr;
    // Non-blocking mode makes a busy device fail the open at once instead of waiting, and makes a
    // read with no frames return -EAGAIN, which Capture expects.
    const int opened = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    // No device is a success holding a null pointer, not a failure; RunCapture turns it into
    // mic-not-found.
    if (opened == -ENOENT || opened == -ENODEV) return std::unique_ptr<InputDevice>();
    if (opened < 0) return std::unexpected(Failure(opened));
    return std::make_unique<AlsaDevice>(pcm);
  }
};

}  // namespace

std::shared_ptr<AudioHost> SystemAudio() { return std::make_shared<AlsaHost>(); }

}  // namespace qv::dictation
