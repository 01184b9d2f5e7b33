// Links: dictation_testing

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/regex.h"
#include "dictation/models/download.h"
#include "dictation/server/server.h"
#include "dictation/testing.h"
#include "dictation/whisper/model.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/http_fake.h"
#include "support/raw_connection.h"
#include "support/temp_dir.h"

namespace qv::dictation {
namespace {

using Clock = std::chrono::steady_clock;

// Fractional milliseconds on the steady clock, so a change of the system time cannot bend a
// measurement.
double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Headers and body go out in two sends, so a body of tens of megabytes is not copied into the
// formatted string. The reply comes back raw, status line first and body last, which is why
// callers test it with starts_with or ends_with.
std::string Post(int port, std::string_view body, std::string_view target = "/v1/audio/transcriptions") {
  qv::test::RawConnection connection(port);
  connection.Send(fmt::format("POST {} HTTP/1.1\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n", target,
                              test::kFormType, body.size()));
  connection.Send(body);
  return connection.ReadToEnd();
}

// A 30-second upload to the endpoint with the model loaded, against whisper-cli on the same file and model
// with the same decoding settings, its load time taken off.
void TranscribeThirtySeconds(benchmark::State& state) {
  whisper::SilenceLibraryLog();
  const qv::test::TempDir dir;
  const std::string model_path = dir.Path("ggml-base.bin");
  test::WriteStandInModel(model_path, {.State = 512, .Layers = 6, .Heads = 8});
  // 480,000 samples, which is 30 seconds at 16 kHz.
  std::vector<float> samples(16000 * 30);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2F * std::sin(static_cast<float>(i) * 0.03F);
  const std::string wav = test::Pcm16Wav(samples, 16000);
  const std::string wav_path = dir.Write("speech.wav", wav);
  // Loaded before the loop, so the endpoint's time holds no model loading; whisper-cli loads the
  // model on each run and has that time subtracted below.
  const whisper::ModelHandle model = whisper::LoadSpeechModel(model_path).value();
  // The lambda holds the model by reference. The model is declared before the server and so is
  // destroyed after it.
  const auto transcriber = std::make_shared<const server::TranscribeFn>(
      [&](std::span<const float> audio, const std::optional<std::string>&) {
        return model->Transcribe(audio, {});
      });
  // Port 0 lets the system choose a free port, which Port() then reports.
  const auto served = server::SttServer::Serve(Context::Background(), 0, transcriber, nullptr).value();
  const std::string form = test::Form({{"file", wav}});
  const unsigned threads = whisper::DecodingThreads(std::thread::hardware_concurrency());
  // Larger than any real time, so the first run replaces it; after that the fastest run is kept.
  double ours = 1e300;
  double theirs = 1e300;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!Post(served->Port(), form).ends_with(R"({"text":"Hello"})")) state.SkipWithError("no transcript");
    ours = std::min(ours, MillisSince(start));
    const auto cli =
        proc::Run(Context::Background(), {QV_WHISPER_CLI, "-m", model_path, "-f", wav_path, "-t",
                                          std::to_string(threads), "-bo", "1", "-nfa", "-l", "auto", "-nt"});
    if (!cli) return state.SkipWithError(cli.error().Message().c_str());
    // The times are searched for in both streams, whichever one they were printed to.
    const std::string log = cli->Stdout + cli->Stderr;
    const auto load = Regex(R"(load time =\s*([0-9.]+) ms)").Find(log);
    const auto total = Regex(R"(total time =\s*([0-9.]+) ms)").Find(log);
    if (!load || !total) return state.SkipWithError("whisper-cli printed no times");
    // A printed load time of 80 ms and a total of 980 ms count as 900 ms. These are the tool's own
    // figures, so starting its process is not in them.
    theirs = std::min(theirs, std::stod(total->Str(1)) - std::stod(load->Str(1)));
  }
  state.counters["ours_ms"] = ours;
  state.counters["whisper_cli_ms"] = theirs;
}
// Real time, because the work happens in other threads and in a child process. An iteration covers
// both contenders, so the counters are what to compare, not the reported time.
BENCHMARK(TranscribeThirtySeconds)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// 50 MiB refused for want of a model, against the same bytes to a path that only reads them.
void RefuseFiftyMebibytes(benchmark::State& state) {
  // Just under the largest body the endpoint takes, form and WAV head included.
  const std::vector<float> samples((server::kMaxBody - 1024) / 4, 0.1F);
  const std::string form = test::Form({{"file", test::FloatWav(samples, 16000)}});
  // The error returned here is what the endpoint answers with 503.
  const auto refusing = std::make_shared<const server::TranscribeFn>(
      [](std::span<const float>, const std::optional<std::string>&) -> Result<std::string> {
        return Error("model: not downloaded");
      });
  const auto served = server::SttServer::Serve(Context::Background(), 0, refusing, nullptr).value();
  double ours = 1e300;
  double reading = 1e300;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!Post(served->Port(), form).starts_with("HTTP/1.1 503")) state.SkipWithError("not refused");
    ours = std::min(ours, MillisSince(start));
    start = Clock::now();
    // A path of no route: the body is read whole and answered 404 unparsed.
    if (!Post(served->Port(), form, "/v1/read").starts_with("HTTP/1.1 404")) state.SkipWithError("not read");
    reading = std::min(reading, MillisSince(start));
  }
  // Both requests carry the same form, so the gap between the two counters is what the endpoint
  // adds to reading the body.
  state.counters["ours_ms"] = ours;
  state.counters["reading_ms"] = reading;
}
BENCHMARK(RefuseFiftyMebibytes)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The size of the largest model that the download offers.
constexpr size_t kLargeModelBytes = 574041195;

// A 574 MB model from loopback, against curl saving it and sha256sum reading it.
void DownloadLargeModel(benchmark::State& state) {
  const qv::test::TempDir dir;
  std::string content(kLargeModelBytes, '\0');
  // Marks the first byte of each 4096-byte block with the block's number, cut to one byte: offset
  // 8192 gets 2, and block 256 gets 0 again. The rest stays zero, which makes the content quick to
  // build.
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i / 4096);
  // Hashed before the loop, so this pass is in neither time.
  const std::string digest = crypto::Sha256Hex(content);
  const models::SpeechModel model{"bench", "Bench", "ggml-bench.bin", digest, content.size()};
  // Kept in its own folder, since each iteration deletes "root".
  const std::string served_path = dir.Write("served/ggml-bench.bin", content);
  // clear() alone keeps the capacity; shrink_to_fit() asks for the 574 MB to be released before
  // the host reads its own copy for each request.
  content.clear();
  content.shrink_to_fit();
  qv::test::HttpFake host;
  host.On("GET /ggml-bench.bin", [&](const httpapi::Request&) -> httpapi::Reply {
    httpapi::Response response;
    response.Headers.Set("Content-Type", "application/octet-stream");
    response.Body = os::ReadFile(served_path).value();
    return response;
  });
  double ours = 1e300;
  double reference = 1e300;
  for (auto _ : state) {
    // Removes the last iteration's model before the clock starts, so that each run downloads it
    // again. On the first run there is nothing to remove.
    os::RemoveAll(dir.Path("root")).Ignore();
    auto start = Clock::now();
    if (!models::DownloadModel(Context::Background(), dir.Path("root"), model, host.URL(),
                               [](uint64_t, uint64_t) {})) {
      state.SkipWithError("download failed");
    }
    ours = std::min(ours, MillisSince(start));
    start = Clock::now();
    // With -f an HTTP error fails curl, and && passes that on as the exit code. The hash starts
    // only once the file is saved, so the two times add up.
    const auto curl =
        proc::Run(Context::Background(), {"bash", "-c",
                                          fmt::format("curl -sf -o '{0}' '{1}' && sha256sum '{0}' >/dev/null",
                                                      dir.Path("curl.bin"), host.URL("/ggml-bench.bin"))});
    if (!curl || curl->ExitCode != 0) state.SkipWithError("curl failed");
    reference = std::min(reference, MillisSince(start));
  }
  state.counters["ours_ms"] = ours;
  state.counters["curl_sha256sum_ms"] = reference;
}
BENCHMARK(DownloadLargeModel)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::dictation
