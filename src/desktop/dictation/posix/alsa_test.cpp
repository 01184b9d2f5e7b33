/*
 * Runs the ALSA path from opening the device to receiving samples without sound hardware. A
 * temporary home directory holds both the samples and the ALSA configuration that points to them,
 * and the callback's counters are atomic because the stream calls it on its own thread.
 */
#include <atomic>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/dictation/capture.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::dictation {
namespace {

// ALSA's own file plugin stands in for a sound card: its "default" device reads a file of raw samples.
TEST(AlsaMicrophoneUnixTest, TheDefaultDeviceCapturesInItsDefaultConfiguration) {
  const qv::test::TempDir home;
  // 4800 stereo frames are 9600 floats, a tenth of a second at 48000 Hz.
  std::vector<float> frames(4800 * 2, 0.5F);
  const std::string raw(reinterpret_cast<const char*>(frames.data()), frames.size() * sizeof(float));
  const std::string input = home.Write("input.raw", raw);
  home.Write(".asoundrc",
             fmt::format("pcm.!default {{\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                         "  infile \"{}\"\n  format \"raw\"\n}}\n",
                         input));
  // ALSA reads .asoundrc from HOME, so this must be set before the device is opened.
  const qv::test::ScopedEnv env("HOME", home.Path());

  auto device = SystemAudio()->DefaultInput();
  ASSERT_TRUE(device) << device.error().Message;
  ASSERT_TRUE(*device);
  const auto config = (*device)->DefaultConfig();
  ASSERT_TRUE(config) << config.error().Message;
  EXPECT_EQ(config->SampleRate, 48000U);
  EXPECT_EQ(config->Channels, 2U);
  EXPECT_EQ(FormatName(config->Format), "F32");

  std::atomic<float> first = 0;
  std::atomic<size_t> bytes = 0;
  auto stream = (*device)->Build(
      *config,
      [&](std::span<const std::byte> data) {
        if (bytes == 0 && data.size() >= sizeof(float)) {
          float sample = 0;
          std::memcpy(&sample, data.data(), sizeof(float));
          first = sample;
        }
        bytes += data.size();
      },
      [](const AudioFailure&) {});
  ASSERT_TRUE(stream) << stream.error().Message;
  ASSERT_TRUE((*stream)->Start());
  EXPECT_TRUE(qv::test::Eventually([&] { return bytes >= raw.size(); }));
  // Destroying the stream joins its thread, so no callback is running when first is checked.
  stream->reset();
  EXPECT_EQ(first, 0.5F);
}

}  // namespace
}  // namespace qv::dictation
