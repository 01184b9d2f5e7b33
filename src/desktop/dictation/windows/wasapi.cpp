/*
 * Captures the default microphone on Windows through WASAPI in shared mode. The host finds the
 * device, the device settles on a configuration and builds a stream from it, and the stream polls
 * on its own thread and passes raw bytes to the data callback. Errors before capture come back as
 * results; later ones go to the error callback and end the thread. Functions that create or query
 * COM objects first enter COM for the calling thread, as the capture thread does for itself.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <audioclient.h>
#include <fmt/format.h>
#include <mmdeviceapi.h>

#include "desktop/dictation/capture.h"

namespace qv::dictation {
namespace {

constexpr REFERENCE_TIME kBufferLength = 10'000'000;  // One second, in units of 100 ns.
// Far shorter than the buffer, so a few late polls lose no audio.
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr WORD kFormatPcm = 1;
constexpr WORD kFormatFloat = 3;
constexpr WORD kFormatExtensible = 0xFFFE;

// A COM reference that lets go of its interface.
template <class T>
class Com {
 public:
  Com() = default;
  // Takes over a reference that the caller already holds, so there is no AddRef.
  explicit Com(T* raw) : raw_(raw) {}
  Com(Com&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  Com& operator=(Com&& other) noexcept {
    // The old interface moves into `other` and is released when that is destroyed.
    std::swap(raw_, other.raw_);
    return *this;
  }
  ~Com() {
    if (raw_ != nullptr) raw_->Release();
  }
  T* operator->() const { return raw_; }
  T* get() const { return raw_; }
  // For calls that return an interface through a pointer. The reference must be empty: one already
  // held would be overwritten without a Release.
  T** put() { return &raw_; }
  explicit operator bool() const { return raw_ != nullptr; }

 private:
  T* raw_ = nullptr;
};

// COM for the calling thread, as long as it lives.
struct ComThread {
  // Success includes the case where the thread had COM already; that call must be balanced too. It
  // fails when the thread uses another threading model, and then CoUninitialize must not be
  // called, which is what `ok` records.
  ComThread() : ok(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
  ~ComThread() {
    if (ok) CoUninitialize();
  }
  bool ok;
};

// Puts a COM error into words. Busy and denied devices get a kind of their own; a device that went
// away changes the text alone and keeps the default kind. Other codes are shown in hex, and the
// cast to unsigned makes E_FAIL read 0x80004005 rather than a negative number.
AudioFailure Failure(std::string_view what, HRESULT result) {
  AudioFailure failure{.Message = fmt::format("{} failed (0x{:08X})", what, static_cast<uint32_t>(result))};
  if (result == AUDCLNT_E_DEVICE_IN_USE) {
    failure.What = AudioFailure::Kind::kBusy;
    failure.Message = fmt::format("{} failed: the device is in use by another application", what);
  } else if (result == E_ACCESSDENIED) {
    failure.What = AudioFailure::Kind::kPermission;
    failure.Message = fmt::format("{} failed: access to the microphone was denied", what);
  } else if (result == AUDCLNT_E_DEVICE_INVALIDATED) {
    failure.Message = fmt::format("{} failed: the device is no longer available", what);
  }
  return failure;
}

// The formats that dictation prefers, in order, as the audio engine describes them. U16 has no wave format:
// PCM of 16 bits is signed.
struct Candidate {
  SampleFormat Format;
  WORD Tag;
  // `Bits` is the room a sample takes and `Valid` the part of it in use: the kI24 entry keeps 24
  // bits in a 32-bit container.
  WORD Bits;
  WORD Valid;
};
constexpr Candidate kPreferred[] = {{SampleFormat::kF32, kFormatFloat, 32, 32},
                                    {SampleFormat::kI16, kFormatPcm, 16, 16},
                                    {SampleFormat::kI32, kFormatPcm, 32, 32},
                                    {SampleFormat::kI24, kFormatPcm, 32, 24},
                                    {SampleFormat::kF64, kFormatFloat, 64, 64}};

// `candidate` at the rate, channels and speaker layout of the engine's mix format.
WAVEFORMATEXTENSIBLE Describe(const Candidate& candidate, const WAVEFORMATEX& mix) {
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = kFormatExtensible;
  format.Format.nChannels = mix.nChannels;
  format.Format.nSamplesPerSec = mix.nSamplesPerSec;
  format.Format.wBitsPerSample = candidate.Bits;
  // Bytes in one frame across all channels: 2 channels of 32 bits make 8, which at 48000 frames a
  // second gives 384000 bytes a second below.
  format.Format.nBlockAlign = static_cast<WORD>(mix.nChannels * candidate.Bits / 8);
  format.Format.nAvgBytesPerSec = mix.nSamplesPerSec * format.Format.nBlockAlign;
  // Counts just the bytes that follow the basic header, which is 22.
  format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  format.Samples.wValidBitsPerSample = candidate.Valid;
  // The cast holds only if the mix format really carries the 22 extra bytes. Otherwise the mask
  // stays 0 and names no speaker positions.
  if (mix.wFormatTag == kFormatExtensible && mix.cbSize >= 22) {
    format.dwChannelMask = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(mix).dwChannelMask;
  }
  // The tag goes into the first field of the sub-format, where FormatOf reads it back.
  format.SubFormat = {candidate.Tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  return format;
}

// Null for a format outside the preferred list, such as kU8; Build then stays with the mix format.
const Candidate* CandidateOf(SampleFormat format) {
  for (const Candidate& candidate : kPreferred) {
    if (candidate.Format == format) return &candidate;
  }
  return nullptr;
}

struct MixFormat {
  // Allocated by GetMixFormat and owned here. CoTaskMemFree accepts null, so a failed call needs
  // no special case, and the deleted copies prevent a double free.
  WAVEFORMATEX* Format = nullptr;
  MixFormat() = default;
  MixFormat(const MixFormat&) = delete;
  MixFormat& operator=(const MixFormat&) = delete;
  ~MixFormat() { CoTaskMemFree(Format); }
};

// The sample format of a wave format, as dictation names them.
SampleFormat FormatOf(const WAVEFORMATEX& format) {
  WORD tag = format.wFormatTag;
  WORD valid = format.wBitsPerSample;
  if (tag == kFormatExtensible && format.cbSize >= 22) {
    const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
    // An extensible format keeps its real tag in the sub-format; the outer tag just says that it
    // is extensible.
    tag = static_cast<WORD>(extensible.SubFormat.Data1);
    valid = extensible.Samples.wValidBitsPerSample;
  }
  // Tested before the sizes, because 32-bit floats and 32-bit integers take the same room.
  if (tag == kFormatFloat) return format.wBitsPerSample == 64 ? SampleFormat::kF64 : SampleFormat::kF32;
  switch (format.wBitsPerSample) {
    case 8:
      return SampleFormat::kU8;
    case 16:
      return SampleFormat::kI16;
    case 32:
      return valid == 24 ? SampleFormat::kI24 : SampleFormat::kI32;
    case 64:
      return SampleFormat::kI64;
    default:
      return tag == kFormatPcm && format.wBitsPerSample == 24 ? SampleFormat::kU24 : SampleFormat::kI8;
  }
}

class WasapiStream final : public InputStream {
 public:
  WasapiStream(Com<IAudioClient> client, Com<IAudioCaptureClient> capture, size_t frame_bytes,
               DataCallback data, ErrorCallback error)
      : client_(std::move(client)),
        capture_(std::move(capture)),
        frame_bytes_(frame_bytes),
        data_(std::move(data)),
        error_(std::move(error)) {}

  ~WasapiStream() override {
    // The thread uses `capture_` until it sees the flag, so it is joined before the client stops
    // and the members go. A callback must not destroy the stream, since the thread would then have
    // to join itself.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    client_->Stop();
  }

  AudioResult<void> Start() override {
    if (const HRESULT started = client_->Start(); FAILED(started)) {
      return std::unexpected(Failure("starting the capture", started));
    }
    // Started after the client runs, so a failed start leaves no thread behind.
    thread_ = std::thread([this] { Capture(); });
    return {};
  }

 private:
  void Capture() {
    const ComThread com;
    std::vector<std::byte> silence;
    while (!stop_) {
      UINT32 waiting = 0;
      if (const HRESULT next = capture_->GetNextPacketSize(&waiting); FAILED(next)) {
        error_(Failure("reading the microphone", next));
        return;
      }
      // Nothing is ready yet. The short sleep also bounds how long the destructor waits for an
      // idle thread to see `stop_`.
      if (waiting == 0) {
        std::this_thread::sleep_for(kPoll);
        continue;
      }
      BYTE* samples = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      if (const HRESULT got = capture_->GetBuffer(&samples, &frames, &flags, nullptr, nullptr); FAILED(got)) {
        error_(Failure("reading the microphone", got));
        return;
      }
      // For example, 480 frames of 8 bytes are 3840 bytes.
      const size_t bytes = static_cast<size_t>(frames) * frame_bytes_;
      // With this flag the buffer's content means nothing, so zeros of the same length are sent
      // instead; leaving the packet out would shorten the recording.
      if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0) {
        silence.assign(bytes, std::byte{0});
        data_(silence);
      } else {
        // The span points into WASAPI's own buffer and is valid until ReleaseBuffer, so the
        // callback has to use or copy the bytes before it returns.
        data_(std::span<const std::byte>(reinterpret_cast<const std::byte*>(samples), bytes));
      }
      // Gives the whole packet back; the next one cannot be fetched before that.
      capture_->ReleaseBuffer(frames);
    }
  }

  Com<IAudioClient> client_;
  Com<IAudioCaptureClient> capture_;
  size_t frame_bytes_;
  DataCallback data_;
  ErrorCallback error_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

class WasapiDevice final : public InputDevice {
 public:
  explicit WasapiDevice(Com<IMMDevice> device) : device_(std::move(device)) {}

  AudioResult<StreamConfig> DefaultConfig() override {
    const ComThread com;
    Com<IAudioClient> client;
    MixFormat mix;
    if (auto failed = Open(client, mix)) return std::unexpected(std::move(*failed));
    // Starts from the engine's own format, which stays if none of the candidates is accepted.
    StreamConfig config{.SampleRate = mix.Format->nSamplesPerSec,
                        .Channels = mix.Format->nChannels,
                        .Format = FormatOf(*mix.Format)};
    // The shared mode runs at the engine's rate and channels; of the formats, the first it takes.
    for (const Candidate& candidate : kPreferred) {
      WAVEFORMATEXTENSIBLE wanted = Describe(candidate, *mix.Format);
      WAVEFORMATEX* closest = nullptr;
      const HRESULT taken = client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &wanted.Format, &closest);
      CoTaskMemFree(closest);
      // S_OK alone means an exact match. S_FALSE merely offers a similar format in `closest`,
      // which is freed on each pass and not used.
      if (taken == S_OK) {
        config.Format = candidate.Format;
        break;
      }
    }
    return config;
  }

  AudioResult<std::unique_ptr<InputStream>> Build(const StreamConfig& config, DataCallback data,
                                                  ErrorCallback error) override {
    const ComThread com;
    // The default configuration was read at the engine's rate and channels.
    Com<IAudioClient> client;
    MixFormat mix;
    if (auto failed = Open(client, mix)) return std::unexpected(std::move(*failed));
    // The default device's settings may change between DefaultConfig and this call. Going on would
    // label the audio with the wrong rate or channel count.
    if (mix.Format->nSamplesPerSec != config.SampleRate || mix.Format->nChannels != config.Channels) {
      return std::unexpected(AudioFailure{.Message = "the microphone's format changed while it was opened"});
    }
    const Candidate* candidate = CandidateOf(config.Format);
    // Declared outside the branch because `format` may point into it until the stream is built.
    WAVEFORMATEXTENSIBLE wanted{};
    const WAVEFORMATEX* format = mix.Format;
    if (candidate != nullptr && FormatOf(*mix.Format) != config.Format) {
      wanted = Describe(*candidate, *mix.Format);
      format = &wanted.Format;
    }
    if (const HRESULT ready =
            client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, kBufferLength, 0, format, nullptr);
        FAILED(ready)) {
      return std::unexpected(Failure("opening the microphone", ready));
    }
    Com<IAudioCaptureClient> capture;
    if (const HRESULT got =
            client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(capture.put()));
        FAILED(got)) {
      return std::unexpected(Failure("opening the microphone", got));
    }
    // The frame size comes from the format the client was opened with, which may differ from the
    // mix format: stereo kI16 has 4 bytes a frame where stereo kF32 has 8.
    return std::make_unique<WasapiStream>(std::move(client), std::move(capture), format->nBlockAlign,
                                          std::move(data), std::move(error));
  }

 private:
  // An audio client of the device and its mix format, or what went wrong.
  std::optional<AudioFailure> Open(Com<IAudioClient>& client, MixFormat& mix) const {
    // Each call activates a new client, as a client can be initialized once; the one DefaultConfig
    // questions is dropped afterwards.
    if (const HRESULT made = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                               reinterpret_cast<void**>(client.put()));
        FAILED(made)) {
      return Failure("opening the microphone", made);
    }
    if (const HRESULT got = client->GetMixFormat(&mix.Format); FAILED(got)) {
      return Failure("reading the microphone's format", got);
    }
    return std::nullopt;
  }

  Com<IMMDevice> device_;
};

class WasapiHost final : public AudioHost {
 public:
  AudioResult<std::unique_ptr<InputDevice>> DefaultInput() override {
    // Declared first and so destroyed last: the enumerator below is released before COM is left.
    const ComThread com;
    Com<IMMDeviceEnumerator> devices;
    if (const HRESULT made =
            CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                             reinterpret_cast<void**>(devices.put()));
        FAILED(made)) {
      return std::unexpected(Failure("listing the audio devices", made));
    }
    Com<IMMDevice> device;
    const HRESULT found = devices->GetDefaultAudioEndpoint(eCapture, eConsole, device.put());
    // Having no microphone is not an error here: the result succeeds with a null device, which the
    // caller has to check for.
    if (found == HRESULT_FROM_WIN32(ERROR_NOT_FOUND) || found == E_NOTFOUND)
      return std::unique_ptr<InputDevice>();
    if (FAILED(found)) return std::unexpected(Failure("finding the microphone", found));
    return std::make_unique<WasapiDevice>(std::move(device));
  }
};

}  // namespace

std::shared_ptr<AudioHost> SystemAudio() { return std::make_shared<WasapiHost>(); }

}  // namespace qv::dictation
