/*
 * Checks routing, form parsing, error answers and response text by calling the functions directly,
 * with no socket. A Recorder stands in for the speech engine: it keeps the samples and language it
 * was handed and returns an answer the test can set. Most uploads go through Post, which fills in
 * the usual content type and path, so that a test names only what it varies.
 */
#include "dictation/server/route.h"

#include <vector>

#include <gtest/gtest.h>

#include "dictation/testing.h"

namespace qv::dictation::server {
namespace {

using test::Form;
using test::kFormType;

// Says what it was given: the sample count and the language.
struct Recorder {
  std::vector<float> Samples;
  std::optional<std::string> Language;
  // The quotes in the default transcript make a missing JSON escape show up in the response body.
  Result<std::string> Answer = std::string("hello \"there\"");

  TranscribeFn Fn() {
    // The function holds a pointer to this Recorder, which must therefore outlive it.
    return [this](std::span<const float> samples, const std::optional<std::string>& language) {
      // Copied, because a span does not own its samples and the test looks at them after the call
      // has returned.
      Samples.assign(samples.begin(), samples.end());
      Language = language;
      return Answer;
    };
  }
};

SttResponse Post(Recorder& recorder, std::string body, std::string type = std::string(kFormType),
                 std::string target = "/v1/audio/transcriptions") {
  // The braces fill SttRequest in the order of its fields: method, target, content type, body. A
  // change of that order in the struct would mix up these strings.
  return RouteRequest({"POST", std::move(target), std::move(type), std::move(body)}, recorder.Fn());
}

TEST(ServerRouteTest, AnswersTheFixedRoutes) {
  Recorder recorder;
  // The rows cover a query, a trailing slash, methods in the wrong case or of the wrong kind, and
  // "/models", which unlike the transcription path has no form without "/v1".
  const std::tuple<std::string, std::string, uint16_t, std::string> cases[] = {
      {"GET", "/v1/health?x=1", 200, R"({"status":"ok"})"},
      {"GET", "/health/", 200, R"({"status":"ok"})"},
      {"GET", "/v1/models", 200,
       R"({"object":"list","data":[{"id":"whisper-1","object":"model","owned_by":"on-device"}]})"},
      {"GET", "/models", 404, R"({"error":{"message":"not found"}})"},
      {"get", "/health", 404, R"({"error":{"message":"not found"}})"},
      {"HEAD", "/health", 404, R"({"error":{"message":"not found"}})"},
      {"GET", "/v1/audio/transcriptions", 404, R"({"error":{"message":"not found"}})"},
      {"POST", "/health", 404, R"({"error":{"message":"not found"}})"},
  };
  for (const auto& [method, target, status, body] : cases) {
    const SttResponse response = RouteRequest({method, target, "", ""}, recorder.Fn());
    EXPECT_EQ(response.Status, status) << method << " " << target;
    EXPECT_EQ(response.Body, body) << method << " " << target;
  }
}

TEST(ServerRouteTest, TranscribesAnUploadResampledToSixteenKilohertz) {
  Recorder recorder;
  // One second at 48 kHz in two channels: 96000 values, which become 48000 mono samples and then
  // 16000 at the engine's rate.
  const std::vector<float> stereo(48000 * 2, 0.5F);
  // The type and the parameter name are in mixed case, the boundary is quoted and the path ends in
  // a slash, so one upload tries all these tolerances.
  const SttResponse response =
      Post(recorder, Form({{"model", "whisper-1"}, {"file", test::FloatWav(stereo, 48000, 2)}}),
           "Multipart/Form-Data; BOUNDARY=\"qvb\"", "/audio/transcriptions/");
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Body, R"({"text":"hello \"there\""})");
  EXPECT_EQ(recorder.Samples.size(), 16000U);
  // A constant signal should stay constant through mixing and resampling, so a tail that fades out
  // would be caught here.
  EXPECT_FLOAT_EQ(recorder.Samples.back(), 0.5F);
  EXPECT_EQ(recorder.Language, std::nullopt);
}

TEST(ServerRouteTest, TakesTheFirstFilePartAndTheLanguageAsGiven) {
  Recorder recorder;
  const std::vector<float> one{0.25F};
  const std::vector<float> two{0.25F, 0.5F};
  // The two-sample files stand before and after the right one. Getting one sample back shows both
  // that "File" is not accepted and that the second "file" does not replace the first.
  ASSERT_EQ(Post(recorder, Form({{"File", test::FloatWav(two, 16000)},
                                 {"file", test::FloatWav(one, 16000)},
                                 {"file", test::FloatWav(two, 16000)},
                                 {"language", "  EN "}}))
                .Status,
            200);
  EXPECT_EQ(recorder.Samples, one);
  EXPECT_EQ(recorder.Language, "EN");
  ASSERT_EQ(Post(recorder, Form({{"language", "   "}, {"file", test::FloatWav(one, 16000)}})).Status, 200);
  // The recorder still held "EN" from the upload before, so an empty value shows that the blank
  // language was really passed on as none.
  EXPECT_EQ(recorder.Language, std::nullopt);
}

TEST(ServerRouteTest, RefusesWhatItCannotTranscribe) {
  Recorder recorder;
  const std::vector<float> one{0.25F};
  const std::string wav = test::FloatWav(one, 16000);
  // The second row has the right type but no boundary. The two files without samples differ in
  // rate, so that one of them goes through the resampler. The NUL row gives its length of 3, since
  // a plain literal would be cut at the NUL.
  const std::tuple<std::string, std::string, uint16_t, std::string> cases[] = {
      {Form({{"file", wav}}), "application/json", 400, "expected multipart/form-data"},
      {Form({{"file", wav}}), "multipart/form-data", 400, "expected multipart/form-data"},
      {Form({{"files", wav}}), std::string(kFormType), 400, "missing the 'file' part"},
      {Form({{"file", "RIFX"}}), std::string(kFormType), 415,
       "on-device transcription accepts WAV (PCM16/float32) only: not a RIFF/WAVE file"},
      {Form({{"file", test::FloatWav({}, 16000)}}), std::string(kFormType), 400,
       "the WAV file holds no audio samples"},
      {Form({{"file", test::Pcm16Wav({}, 44100, 2)}}), std::string(kFormType), 400,
       "the WAV file holds no audio samples"},
      {Form({{"file", wav}, {"language", std::string_view("e\0n", 3)}}), std::string(kFormType), 400,
       "the language holds a NUL byte"},
  };
  for (const auto& [body, type, status, message] : cases) {
    const SttResponse response = Post(recorder, body, type);
    EXPECT_EQ(response.Status, status) << message;
    // The message is put in without escaping, which works as long as no row holds a quote or a
    // backslash.
    EXPECT_EQ(response.Body, fmt::format(R"({{"error":{{"message":"{}"}}}})", message));
  }
  // A place that frees itself soon, and a model that is on its way, are worth asking again for; a program
  // that is stopping is not.
  const std::tuple<std::string_view, uint16_t, std::string_view> refusals[] = {
      {"model: not downloaded", 503, "\r\nRetry-After: 10\r\n"},
      {"disabled: stopping", 503, ""},
      {"busy: all taken", 503, "\r\nRetry-After: 2\r\n"},
      {"Failed to run the encoder.", 500, ""},
      {"models: other", 500, ""}};
  for (const auto& [error, status, retry] : refusals) {
    // The upload itself is valid, so the request reaches the engine and the answer depends on this
    // error alone.
    recorder.Answer = Error(std::string(error));
    const SttResponse response = Post(recorder, Form({{"file", wav}}));
    EXPECT_EQ(response.Status, status) << error;
    EXPECT_EQ(response.Body, fmt::format(R"({{"error":{{"message":"{}"}}}})", error));
    const std::string written = WriteResponse(response);
    // An empty retry text means that the header must be absent altogether.
    if (retry.empty()) {
      EXPECT_FALSE(written.contains("Retry-After")) << error;
    } else {
      EXPECT_TRUE(written.contains(retry)) << error << "\n" << written;
    }
  }
}

TEST(ServerRouteTest, SplitsMultipartBodies) {
  // Part "a" follows junk and ends at a line break, part "b" ends at a delimiter in the middle of
  // a line, and the third has no disposition, so it is kept with an empty name. The final "--b--"
  // adds no part.
  const auto parts = ParseMultipart(
      "junk--b\r\nContent-Disposition: form-data; name=\"a\"; filename=\"x.wav\"\r\nContent-Type: "
      "audio/wav\r\n\r\n"
      "one\r\n--b\r\ncontent-disposition: form-data; name=b\r\n\r\ntwo--b\r\nX: y\r\n\r\nthree\r\n--b--\r\n",
      "b");
  ASSERT_EQ(parts.size(), 3U);
  EXPECT_EQ(parts[0].Name, "a");
  EXPECT_EQ(parts[0].Data, "one");
  EXPECT_EQ(parts[0].Filename, "x.wav");
  EXPECT_EQ(parts[1].Name, "b");
  EXPECT_EQ(parts[1].Data, "two");
  EXPECT_EQ(parts[2].Name, "");
  // A part that no delimiter ends is dropped.
  EXPECT_TRUE(ParseMultipart("--b\r\nContent-Disposition: form-data; name=file\r\n\r\ncut", "b").empty());
  EXPECT_TRUE(ParseMultipart("no delimiter", "b").empty());
}

TEST(ServerRouteTest, WritesTheAnswerWithItsReason) {
  // RetryAfter is left empty by these braces, so "Connection" must follow the length directly.
  EXPECT_EQ(WriteResponse({413, "{}"}),
            "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}");
  EXPECT_TRUE(WriteResponse({500, "{}"}).starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_TRUE(WriteResponse({431, "{}"}).starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

}  // namespace
}  // namespace qv::dictation::server
