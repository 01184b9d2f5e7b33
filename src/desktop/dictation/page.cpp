/*
 * Connects the page's calls to the command bodies: arguments are read first, and a bad one rejects
 * the call before any work. Quick commands answer on the calling thread, while the start and the
 * download go through AsTask to a thread of the dictation state.
 */
#include "desktop/dictation/page.h"

#include "base/json.h"
#include "desktop/dictation/commands.h"
#include "desktop/dictation/download.h"
#include "desktop/dictation/state.h"
#include "desktop/frame/app.h"

namespace qv::dictation {
namespace {

void Answer(const frame::Invocation& call, const Status& done) {
  if (done) return call.ResolveJson("null");
  call.Reject(done.error().Message());
}

// Runs `work` on a thread of the dictation state's, which answers the call when it ends.
void AsTask(const frame::Invocation& call, std::move_only_function<Status()> work) {
  const auto state = StateOf(call.Application());
  if (!state) return call.Reject(state.error().Message());
  // The thread gets its own copy of the call, since it answers after the command function has
  // returned. A refused Spawn runs nothing, so the call is rejected here.
  if (!(*state)->Spawn([call, work = std::move(work)]() mutable { Answer(call, work()); }))
    call.Reject("disabled: on-device dictation is shutting down");
}

}  // namespace

void StartCommand(const frame::Invocation& call) {
  auto lang = call.OptionalText("lang");
  if (!lang) return call.Reject(lang.error().Message());
  // The text is moved into the task, but the frame is held by reference and has to outlive the
  // thread.
  AsTask(call, [&app = call.Application(), lang = std::move(*lang)] { return DictationStart(app, lang); });
}

void StopCommand(const frame::Invocation& call) {
  // The answer does not wait for the session to end.
  DictationStop(call.Application());
  call.ResolveJson("null");
}

void StatusCommand(const frame::Invocation& call) {
  call.ResolveJson(json::Encode(GetDictationStatus(call.Application())));
}

void SelectModelCommand(const frame::Invocation& call) {
  auto model = call.Text("model");
  if (!model) return call.Reject(model.error().Message());
  Answer(call, DictationSelectModel(call.Application(), *model));
}

void SelectLanguageCommand(const frame::Invocation& call) {
  auto language = call.Text("language");
  if (!language) return call.Reject(language.error().Message());
  Answer(call, DictationSelectLanguage(call.Application(), *language));
}

void DownloadModelCommand(const frame::Invocation& call) {
  auto model = call.Text("model");
  if (!model) return call.Reject(model.error().Message());
  AsTask(call, [&app = call.Application(), model = std::move(*model)] {
    return DictationDownloadModel(app, model);
  });
}

}  // namespace qv::dictation
