/*
 * Implements the fake host by reading switches and answers from one shared, locked Calls record
 * and writing each request back to it. A watch calls it from its loop while the test holds the
 * same State, so both sides go through the lock. A failure switch is checked before anything is
 * recorded, so the counts and lists show successful calls only.
 */
#include "artifacts/imagewatch/testing.h"

#include <stdexcept>

#include "artifacts/imagewatch/texts.h"

namespace qv::test {

Status RecordingWatchHost::Enqueue(const Context&, int64_t) {
  auto calls = State->Lock();
  if (calls->FailEnqueue) return Error("enqueue answered 500");
  ++calls->Enqueued;
  return {};
}

std::optional<imagewatch::FinishedRun> RecordingWatchHost::Finished(const Context&, int64_t, int64_t after) {
  auto calls = State->Lock();
  // A run counts only if it is newer than `after`: with after = 7, run 7 gives nothing and run 8
  // is returned.
  if (calls->Run && calls->Run->RunID > after) return calls->Run;
  return std::nullopt;
}

void RecordingWatchHost::Harvest(const Context&, int64_t, int64_t run_id, std::string_view,
                                 std::string_view) {
  State->Lock()->Harvested.push_back(run_id);
}

int64_t RecordingWatchHost::LatestRunID(const Context&, int64_t) { return State->Lock()->LatestRun; }

void RecordingWatchHost::Note(const Context&, std::string_view, std::string_view text) {
  State->Lock()->Notes.emplace_back(text);
}

Status RecordingWatchHost::Reopen(const Context&, std::string_view) {
  auto calls = State->Lock();
  if (calls->FailReopen) return Error("could not reopen the task");
  ++calls->Reopened;
  // The next TaskStatus reports "pending", so the watch sees a busy task until the test sets
  // another status.
  calls->Status = "pending";
  return {};
}

Result<int64_t> RecordingWatchHost::Send(const Context&, const imagewatch::WatchState& state,
                                         std::span<const imagewatch::ImageFile> batch) {
  auto calls = State->Lock();
  if (calls->FailSend) return Error("database unavailable");
  calls->Sent.emplace_back(batch.begin(), batch.end());
  calls->SentTexts.push_back(imagewatch::TurnMessage(state, batch));
  // Message ids are the number of sends so far, so the first is 1 and the third is 3.
  return static_cast<int64_t>(calls->Sent.size());
}

Result<std::string> RecordingWatchHost::TaskStatus(const Context&, int64_t) {
  auto calls = State->Lock();
  // Throwing is checked before FailStatus and wins when both are set.
  if (calls->Throw) throw std::runtime_error("status reader broke");
  if (calls->FailStatus) return Error("database unavailable");
  return calls->Status;
}

void RecordingWatchHost::Unsend(const Context&, int64_t message_id) {
  State->Lock()->Unsent.push_back(message_id);
}

}  // namespace qv::test
