/*
 * Carries out the dictation commands and the steps of the exit path on the state the frame holds.
 * A start runs through download, model load, claim of the session slot and opening of the
 * microphone, and the slot's lock is not held over those slow steps. Stops are noticed through
 * Generation: a stop raises it, and the start compares it with the value it read at first. The
 * slot's Claimed mark covers the time when the microphone is opening but no session is recorded
 * yet.
 */
#include "desktop/dictation/commands.h"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/path.h"
#include "desktop/dictation/download.h"
#include "desktop/dictation/session.h"
#include "desktop/dictation/state.h"
#include "desktop/startup/paths.h"
#include "dictation/models/catalogue.h"
#include "os/fs.h"

namespace qv::dictation {
namespace {

constexpr std::string_view kInUse = "mic-in-use: dictation is already running";

// Turns an exception from the load into a failure with the "model: " prefix, the same prefix a
// failed download carries.
Result<whisper::ModelHandle> LoadModel(DictationState& state, const std::string& root) {
  try {
    return state.Models.Acquire(root);
  } catch (const std::exception& failure) {
    return Error(fmt::format("model: {}", failure.what()));
  }
}

enum class Claimed { kYes, kInUse, kStopped };

// Takes the slot for a start about to open the microphone, so that no other start opens it too. A stop or
// the exit path that came before the claim ends the start here; one that comes while the microphone opens
// finds the claim and is seen once the session is recorded.
Claimed Claim(DictationState& state, uint64_t generation) {
  // The generation is compared under the slot's lock, so the check and the claim are one step for
  // other holders of the lock.
  auto slot = state.Session.Lock();
  if (state.Generation.load() != generation) return Claimed::kStopped;
  // A recorded session whose thread has finished does not block a new start.
  if (slot->Claimed || (slot->Session && !slot->Session->Thread->Finished())) return Claimed::kInUse;
  slot->Claimed = true;
  return Claimed::kYes;
}

// Gives the claim back. A stop that came while the microphone opened had no session to stop: the new one
// stops at once, before it listens.
void Release(DictationState& state, uint64_t generation) {
  auto slot = state.Session.Lock();
  slot->Claimed = false;
  // For example, a start that read generation 4 is opening the microphone when a stop raises it to
  // 5 and finds no session. Here 5 differs from 4, so the new session gets the stop flag that the
  // stop could not set.
  if (slot->Session && state.Generation.load() != generation) slot->Session->StopFlag->store(true);
}

}  // namespace

Status DictationStart(frame::App& app, const std::optional<std::string>& lang) {
  const std::shared_ptr<DictationState> state = TRY(StateOf(app));
  // Refuses early, before a long download or load. Claim repeats the test, as another start may
  // have come through meanwhile.
  if (DictationActive(*state)) return Error(std::string(kInUse));
  const std::string root = startup::StateRoot();
  const std::optional<std::string> language = models::FirstExplicitLanguage(
      models::SavedDictationLanguage(root), lang, SettingValue(app, "DICTATION_LANGUAGE"));
  // Read before the slow steps, so that a stop during the download or the load shows as a changed
  // value after it.
  const uint64_t generation = state->Generation.load();
  TRY(EnsureSelectedModel(app));
  if (state->Generation.load() != generation) {
    // A stopped start counts as a success; the page learns of the stop from the event.
    EmitEnded(app, "stopped");
    return {};
  }
  whisper::ModelHandle model = TRY(LoadModel(*state, root));
  if (state->Generation.load() != generation) {
    EmitEnded(app, "stopped");
    return {};
  }
  switch (Claim(*state, generation)) {
    case Claimed::kInUse:
      return Error(std::string(kInUse));
    case Claimed::kStopped:
      EmitEnded(app, "stopped");
      return {};
    case Claimed::kYes:
      break;
  }
  // The result is kept, not returned at once, because the claim has to be given back after a
  // failure too. A claim left behind would refuse later starts and keep EndDictationSession
  // waiting.
  Status started = StartDictationSession(app, *state, std::move(model), language);
  Release(*state, generation);
  return started;
}

void DictationStop(frame::App& app) {
  const auto state = app.State<DictationState>();
  if (!state) return;
  // Raised before the lock is taken, so a start that is still downloading or loading, and so has
  // no session here, ends at its next check. The thread is asked to stop but not waited for.
  ++state->Generation;
  const auto slot = state->Session.Lock();
  if (slot->Session) slot->Session->StopFlag->store(true);
}

// Works without a dictation state too, and then reports "idle". Language is the one in effect,
// null when none is explicit, while DeviceLanguage is the saved choice or "auto".
DictationStatus GetDictationStatus(frame::App& app) {
  const std::string root = startup::StateRoot();
  const auto state = app.State<DictationState>();
  DictationStatus status{.State = state && DictationActive(*state) ? "listening" : "idle",
                         .Model = std::string(models::SelectedModel(root).Id)};
  const std::optional<std::string> saved = models::SavedDictationLanguage(root);
  status.Language =
      models::FirstExplicitLanguage(saved, std::nullopt, SettingValue(app, "DICTATION_LANGUAGE"));
  status.DeviceLanguage = models::SavedDictationLanguage(root).value_or("auto");
  for (const models::DictationLanguage& entry : models::Languages()) {
    status.Languages.push_back({.Code = std::string(entry.Code), .Label = std::string(entry.Label)});
  }
  // The shift gives whole mebibytes, rounded down: 147951465 bytes become 141.
  for (const models::SpeechModel& model : models::Catalogue()) {
    status.Models.push_back({.Id = std::string(model.Id),
                             .Label = std::string(model.Label),
                             .SizeMb = model.Size >> 20,
                             .Installed = models::ModelInstalled(root, model)});
  }
  return status;
}

Status DictationSelectModel(frame::App& app, std::string_view id) {
  const models::SpeechModel* model = models::FindModel(id);
  if (model == nullptr) return Error(fmt::format("unknown model {}", id));
  const std::string root = startup::StateRoot();
  const std::string folder = models::ModelsDir(root);
  if (Status made = os::MkdirAll(folder); !made) return Error(made.error().Message());
  if (Status written = os::WriteFile(path::Join(folder, "selected"), model->Id); !written) {
    return Error(written.error().Message());
  }
  // Cleared after the file is written; in the other order, a start in between could load the
  // earlier model again.
  if (const auto state = app.State<DictationState>()) state->Models.Clear();
  return {};
}

Status DictationSelectLanguage(frame::App& app, std::string_view language) {
  if (Status saved = models::SaveDictationLanguage(startup::StateRoot(), language); !saved) {
    return Error(saved.error().Message());
  }
  const auto state = app.State<DictationState>();
  // Reached only once the choice is saved, so a refused language does not call the hook.
  if (state && state->Options().LanguageChanged) state->Options().LanguageChanged();
  return {};
}

void EndDictationSession(frame::App& app) {
  const auto state = app.State<DictationState>();
  if (!state) return;
  ++state->Generation;
  // A start that is opening the microphone records its session first; its wait is short, as the
  // microphone opens without blocking.
  for (;;) {
    auto slot = state->Session.Lock();
    if (!slot->Claimed) {
      if (!slot->Session) return;
      const DictationSession session = std::move(*slot->Session);
      slot->Session.reset();
      // The flag goes up before the join, so that the thread has been told to stop when this call
      // begins to wait for it.
      session.StopFlag->store(true);
      session.Thread->Join();
      return;
    }
    // Release needs this lock to clear Claimed; sleeping with it held would keep the loop from
    // ending.
    slot.unlock();
    std::this_thread::sleep_for(10ms);
  }
}

bool ShutdownSpeechModel(frame::App& app) {
  const auto state = app.State<DictationState>();
  // Without a dictation state no model can be loaded, which counts as let go.
  return !state || state->Models.Shutdown(5s);
}

void StopDictationWork(frame::App& app) {
  if (const auto state = app.State<DictationState>()) state->StopBackground();
}

}  // namespace qv::dictation
