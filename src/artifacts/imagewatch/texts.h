#pragma once

#include <span>
#include <string>
#include <string_view>

#include "artifacts/imagewatch/state.h"
#include "base/clock.h"
#include "base/result.h"

// The texts of an image watch: what a turn tells the agent, and what the transcript records of its answer.
namespace qv::imagewatch {

inline constexpr std::string_view kTranscriptFile = "transcript.md";

// A file name as the agent is shown it: without invisible characters or line breaks, at most 160 characters.
std::string ImageDisplayName(std::string_view name);

// The message of a turn, naming each image and the path of its copy.
std::string TurnMessage(const WatchState& state, std::span<const ImageFile> images);

// One section of the transcript: when the answer came, the images' names, and the answer.
std::string TranscriptSection(Time now, std::span<const std::string> names, std::string_view answer);

// Appends to transcript.md in the folder, which begins with a heading naming the task.
Status AppendTranscript(std::string_view result_dir, std::string_view task_key, std::string_view section);

// The local date and time to the second: "2026-05-01 14:03:22".
std::string LocalTime(Time time);

}  // namespace qv::imagewatch
