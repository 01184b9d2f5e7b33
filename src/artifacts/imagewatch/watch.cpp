/*
 * Drives one image watch from Tick, which reads the task's status, takes in settled images and
 * moves them through Pending and InFlight. Poll copies new images into the attachments folder and
 * queues them, Deliver sends a batch while the task is idle, and FinishTurn writes the answer to
 * the transcript. The progress lives in st_, which Save writes to disk; the lookup sets beside it
 * are rebuilt from it at construction. Other threads see only the snapshot that Publish stores.
 */
#include "artifacts/imagewatch/watch.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "artifacts/imagewatch/texts.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/anon/anon.h"
#include "platform/atomicfile/atomicfile.h"

namespace qv::imagewatch {
namespace {

constexpr size_t kLoggedNameLength = 120;
// A folder's modification time may lag behind a change by up to this much on some file systems.
constexpr Duration kModTimeSlack = 2s;
// Even a folder that looks unchanged is listed this often, for file systems that keep no times.
constexpr Duration kRelistEvery = 5s;
constexpr std::string_view kNoAnswer = "_(no answer was recorded for this turn)_";

// A status in neither this list nor HasEnded's, such as "running" or "pending", means busy: images
// are still taken in, but no turn is sent or finished.
bool IsIdle(std::string_view status) { return status == "test" || status == "failed" || status == "blocked"; }

// An empty status stands for a task that no longer exists; Tick records it as "deleted".
bool HasEnded(std::string_view status) {
  return status.empty() || status == "done" || status == "retired" || status == "cancelled";
}

}  // namespace

Watch::Watch(WatchState state, std::unique_ptr<WatchHost> host, logging::Logger log)
    : st_(std::move(state)), host_(std::move(host)), log_(std::move(log)) {
  baseline_.insert(st_.Baseline.begin(), st_.Baseline.end());
  for (const ImageFile& image : st_.Processed) {
    processed_.insert(image.Name);
    // Images that could not be copied were saved without hash and path and are skipped here. For
    // repeated content emplace keeps the first path, so the map again holds one copy for each
    // content.
    if (!image.Sha256.empty() && !image.Path.empty()) sha_path_.emplace(image.Sha256, image.Path);
  }
  Publish();
}

bool Watch::Tick(const Context& ctx) {
  const Time now = ctx.Now();
  const Result<std::string> status = host_->TaskStatus(ctx, st_.TaskID);
  if (!status) {
    log_.Warn("image2text: could not read the task status", {{"task", st_.TaskKey}, {"err", status.error()}});
    // A failed read says nothing about the task, so the watch stays alive and tries again at the
    // next tick.
    return false;
  }
  if (HasEnded(*status)) {
    Stop(ctx, status->empty() ? "deleted" : *status);
    return true;
  }
  if (LimitPassed(st_, now)) {
    host_->Note(
        ctx, st_.TaskKey,
        fmt::format("Image watch stopped: the {}-hour limit (max_hours) was reached. {} image(s) were "
                    "handled; new images in {} are no longer sent.",
                    FormatDouble(st_.MaxHours), st_.Processed.size(), st_.Folder));
    Stop(ctx, "max_hours");
    return true;
  }

  // Polling comes before delivery, so an image that settles in this tick can be sent in it.
  bool changed = Poll();
  const bool idle = IsIdle(*status);
  // The turn was sent and the task reopened, but queuing it failed. Only a task still "pending"
  // needs the second try.
  if (st_.EnqueueRetry && *status == "pending" && host_->Enqueue(ctx, st_.TaskID)) {
    st_.EnqueueRetry = false;
    changed = true;
  }
  // An answer is recorded before the next batch goes out, and both can happen in one tick: of 7
  // images, 5 are sent, and the tick that finds their run finished also sends the other 2.
  if (!st_.InFlight.empty() && idle) {
    if (const std::optional<FinishedRun> run = host_->Finished(ctx, st_.TaskID, st_.InFlightAfterRun)) {
      FinishTurn(ctx, now, run->RunID, run->Output);
      changed = true;
    } else if (now - st_.InFlightAt >= kTurnGiveUp) {
      // The wait is counted from the sending, not from when the task fell idle. Run id 0 and empty
      // output mean that no finished run was found; without this, the batch would block all later
      // ones.
      FinishTurn(ctx, now, 0, "");
      changed = true;
    }
  }
  if (st_.InFlight.empty() && idle && !st_.Pending.empty() && Deliver(ctx, now)) changed = true;

  st_.LastPoll = now;
  if (changed) Publish();
  // Changes are saved at once. Otherwise the file is refreshed every 30 seconds, which keeps
  // LastPoll recent.
  if (changed || now - last_saved_ >= kSaveEvery) Save(ctx);
  return false;
}

void Watch::Stop(const Context& ctx, std::string_view reason) {
  st_.Stopped = std::string(reason);
  Publish();
  Save(ctx);
  log_.Info("image2text stopped", {{"task", st_.TaskKey}, {"reason", reason}});
}

void Watch::Save(const Context& ctx) {
  // Set before the write, so a failing disk is not tried again at every tick.
  last_saved_ = ctx.Now();
  if (!atomicfile::WriteMode(StatePath(st_.ResultDir), json::EncodeIndented(st_), os::kPublicFile)) {
    log_.Warn("image2text: could not save the watch state", {{"task", st_.TaskKey}});
  }
}

// Nothing can be new in a folder whose entries have not changed, once no file is waiting to settle: a new
// name changes the folder's time, and the files that are there already are never taken in.
bool Watch::FolderUnchanged() {
  const Result<os::FileInfo> folder = os::Stat(st_.Folder);
  // The system's clock is used, not the context's, because it is compared with times that the file
  // system stamped.
  const Time now = Clock::System().Now();
  if (!folder) return false;
  // Example: a folder changed at 0 s and listed at 1 s is listed again, as a later change might
  // carry the same time. Once a listing comes more than 2 s after the change, the following ticks
  // skip until that listing is 5 s old.
  const bool unchanged = sizes_.empty() && listed_mod_ == folder->ModTime &&
                         listed_at_ - folder->ModTime > kModTimeSlack && now - listed_at_ < kRelistEvery;
  if (!unchanged) {
    // Noted only when a listing follows. Moving listed_at_ on at skipped ticks too would keep the
    // 5 s from ever running out.
    listed_mod_ = folder->ModTime;
    listed_at_ = now;
  }
  return unchanged;
}

bool Watch::Poll() {
  if (FolderUnchanged()) return false;
  const Result<std::vector<os::DirEntry>> entries = os::ReadDir(st_.Folder);
  if (!entries) {
    // Logged once for each spell of failures; a successful listing resets the flag.
    if (!folder_err_) {
      folder_err_ = true;
      log_.Warn("image2text: could not list the folder",
                {{"task", st_.TaskKey}, {"folder", st_.Folder}, {"err", entries.error()}});
    }
    // Forgetting the time makes the next tick list again, even if the folder's time is the same.
    listed_mod_.reset();
    return false;
  }
  folder_err_ = false;

  std::vector<Ready> ready;
  StringSet seen;
  for (const os::DirEntry& entry : *entries) {
    if (entry.IsDir() || baseline_.contains(entry.Name) || processed_.contains(entry.Name) ||
        !ImageCandidate(entry.Name)) {
      continue;
    }
    const Result<os::FileInfo> info = os::Lstat(path::Join(st_.Folder, entry.Name));
    if (!info || !info->IsRegular()) continue;
    seen.insert(entry.Name);
    const auto [known, added] = sizes_.try_emplace(entry.Name, info->Size);
    if (!added) {
      // A file is ready when two listings in a row show the same size above zero. Sizes 0, 500,
      // 500 make it ready at the third; an empty file keeps waiting.
      if (known->second == info->Size && info->Size > 0) ready.push_back({entry.Name, info->ModTime});
      known->second = info->Size;
    }
  }
  // Drops files that vanished before they settled; a leftover entry would make FolderUnchanged
  // false for good.
  std::erase_if(sizes_, [&seen](const auto& entry) { return !seen.contains(entry.first); });

  // Oldest first, with the name deciding between equal times, so the order does not depend on the
  // directory listing.
  std::ranges::sort(
      ready, [](const Ready& a, const Ready& b) { return a.Mod != b.Mod ? a.Mod < b.Mod : a.Name < b.Name; });
  for (const Ready& file : ready) {
    sizes_.erase(file.Name);
    // Marked before the copy is tried, so an image that fails is logged once and not tried at
    // every poll.
    processed_.insert(file.Name);
    Result<ImageFile> image = CopyImage(file.Name, file.Mod);
    if (!image) {
      log_.Warn("image2text: could not take in an image",
                {{"task", st_.TaskKey}, {"file", Cap(file.Name, kLoggedNameLength)}, {"err", image.error()}});
      st_.Processed.push_back({.Name = file.Name, .CapturedAt = file.Mod});
      continue;
    }
    st_.Processed.push_back(*image);
    st_.Pending.push_back(std::move(*image));
  }
  return !ready.empty();
}

// The folder may lie where a run writes, which may put a link or a pipe in the place of a file that the poll
// saw: only a regular file is read, reached below the folder through no link and without waiting.
Result<ImageFile> Watch::CopyImage(std::string_view name, Time mod) {
  const auto over_the_limit = [](int64_t size) {
    // Shifting by 20 divides by 1,048,576 and rounds down: 25,000,000 bytes reads as 23 MB.
    return Errorf("{} MB is over the {} MB image limit", size >> 20, kMaxImageBytes >> 20);
  };
  os::File source = TRY(os::OpenBeneathRoot(st_.Folder, name));
  // Asks the open file, not the name, so the size belongs to the file that is then read.
  const os::FileInfo info = TRY(source.Stat());
  if (info.Size > kMaxImageBytes) return over_the_limit(info.Size);
  // One byte beyond the limit is asked for, which tells a file of exactly the limit from a larger
  // one.
  const std::string bytes = TRY(source.ReadAll(static_cast<size_t>(kMaxImageBytes) + 1));
  if (std::ssize(bytes) > kMaxImageBytes) {
    // It grew since the look at its size, and the read stopped at the limit.
    const Result<os::FileInfo> grown = source.Stat();
    return over_the_limit(std::max(grown ? grown->Size : 0, std::ssize(bytes)));
  }
  std::string digest = crypto::Sha256Hex(bytes);

  // The same content under a second name reuses the first copy, yet is still listed and sent under
  // its own name.
  auto copy = sha_path_.find(digest);
  if (copy == sha_path_.end()) {
    TRY(os::MkdirAll(st_.AttachDir, os::kPublicDir));
    // With two contents known, the next file is named image-3, then 12 hex digits of its hash and
    // the extension.
    const std::string file = fmt::format("image-{}-{}.{}", sha_path_.size() + 1, digest.substr(0, 12),
                                         ImageFormat(name).value_or("png"));
    const std::string target = path::Join(st_.AttachDir, file);
    if (!os::Lstat(target)) TRY(os::WriteFile(target, bytes, os::kPublicFile));
    copy = sha_path_.emplace(digest, target).first;
  }
  return ImageFile{
      .Name = std::string(name), .Path = copy->second, .Sha256 = std::move(digest), .CapturedAt = mod};
}

bool Watch::Deliver(const Context& ctx, Time now) {
  const size_t size = std::min(kTurnSize, st_.Pending.size());
  const std::vector<ImageFile> batch(st_.Pending.begin(), st_.Pending.begin() + static_cast<ptrdiff_t>(size));
  // Read before the send, so that the turn's own run has a higher id. If the latest is 7, only run
  // 8 or later can answer this batch.
  const int64_t after = host_->LatestRunID(ctx, st_.TaskID);
  const Result<int64_t> message = host_->Send(ctx, st_, batch);
  if (!message) {
    log_.Warn("image2text: could not send the turn", {{"task", st_.TaskKey}, {"err", message.error()}});
    return false;
  }
  if (const Status reopened = host_->Reopen(ctx, st_.TaskKey); !reopened) {
    // The images stay in Pending and will be sent again, so the message is withdrawn to keep the
    // agent from getting them twice.
    host_->Unsend(ctx, *message);
    log_.Warn("image2text: could not reopen the task", {{"task", st_.TaskKey}, {"err", reopened.error()}});
    return false;
  }
  // The batch moves only after both the send and the reopening succeeded; an earlier return leaves
  // the queue as it was.
  st_.InFlight = batch;
  st_.Pending.erase(st_.Pending.begin(), st_.Pending.begin() + static_cast<ptrdiff_t>(size));
  st_.InFlightAfterRun = after;
  st_.InFlightAt = now;
  if (const Status enqueued = host_->Enqueue(ctx, st_.TaskID); !enqueued) {
    // Nothing is undone here: the batch counts as in flight, and Tick repeats just the enqueue.
    st_.EnqueueRetry = true;
    log_.Warn("image2text: could not enqueue the turn; retrying",
              {{"task", st_.TaskKey}, {"err", enqueued.error()}});
  }
  return true;
}

void Watch::FinishTurn(const Context& ctx, Time now, int64_t run_id, std::string_view output) {
  std::vector<std::string> names;
  for (const ImageFile& image : st_.InFlight) names.push_back(ImageDisplayName(image.Name));
  const std::string answer = Or(anon::MaskPaths(Trim(output)), kNoAnswer);
  if (const Status appended =
          AppendTranscript(st_.ResultDir, st_.TaskKey, TranscriptSection(now, names, answer));
      !appended) {
    log_.Warn("image2text: could not append the transcript",
              {{"task", st_.TaskKey}, {"err", appended.error()}});
  } else {
    // Runs only once the answer is in the transcript, and also for a turn given up, then with run
    // id 0.
    host_->Harvest(ctx, st_.TaskID, run_id, st_.TaskKey, st_.ResultDir);
  }
  st_.InFlight.clear();
}

// Replaces the whole snapshot under the lock, so a reader cannot see half an update. Pending
// includes the batch in flight: 2 waiting and 5 sent show as 7.
void Watch::Publish() {
  *status_.Lock() = {
      .Active = st_.Stopped.empty(),
      .Folder = st_.Folder,
      .Mode = st_.Mode,
      .Count = static_cast<int64_t>(st_.Processed.size()),
      .Pending = static_cast<int64_t>(st_.Pending.size() + st_.InFlight.size()),
      .Since = st_.StartedAt,
      .MaxHours = st_.MaxHours,
  };
}

}  // namespace qv::imagewatch
