/*
 * Offers the selected speech model over a local HTTP port and prepares that model in the
 * background when a request finds it missing. StartLocalSttService spawns a thread that binds the
 * port and parks the running server in the shared DictationState. Requests then reach the
 * transcriber, which looks up the state and the model anew each time. The closures hold the app by
 * reference, so it must outlive them.
 */
#include "desktop/dictation/service.h"

#include <fmt/format.h>

#include "desktop/dictation/download.h"
#include "desktop/dictation/state.h"
#include "desktop/frame/log.h"
#include "desktop/startup/paths.h"
#include "dictation/http/message.h"
#include "dictation/models/catalogue.h"
#include "dictation/server/server.h"

namespace qv::dictation {
server::Transcriber LocalSttTranscriber(frame::App& app, std::optional<std::string> language) {
  return std::make_shared<const server::TranscribeFn>(
      [&app, language = std::move(language)](
          std::span<const float> samples,
          const std::optional<std::string>& requested) -> Result<std::string> {
        const std::shared_ptr<DictationState> state = TRY(StateOf(app));
        const std::string root = startup::StateRoot();
        // Acquiring per request lets a model installed after the service started be used without a
        // restart.
        auto model = state->Models.Acquire(root);
        if (!model) {
          StartModelPreparation(app);
          return model.error();
        }
        const auto chosen =
            models::FirstExplicitLanguage(models::SavedDictationLanguage(root), requested, language);
        return (*model)->Transcribe(samples, chosen);
      });
}

void RunLocalSttService(frame::App& app, uint16_t port, server::Transcriber transcriber) {
  const auto state = app.State<DictationState>();
  if (!state) return;
  auto served = server::SttServer::Serve(state->Background(), port, std::move(transcriber), ToShellLog);
  if (served) {
    frame::Info(kLogTarget,
                fmt::format("[Dictation] On-device speech-to-text at http://{}/v1", (*served)->Address()));
    // The shell may have stopped its background work while the port was being bound: that stop has taken
    // no server, so this one ends here instead of serving on.
    auto slot = state->Server.Lock();
    if (state->Background().Done()) return (*served)->Stop();
    *slot = std::move(*served);
    return;
  }
  // The bind failed; the probe decides whether that is the expected neighbour, logged as
  // information, or something worth a warning.
  if (http::ProbeLocalStt(port)) {
    frame::Info(
        kLogTarget,
        fmt::format("[Dictation] 127.0.0.1:{} is served by the console engine (quorvantelisk-stt)", port));
    return;
  }
  frame::Warn(kLogTarget, fmt::format("[Dictation] Cannot serve on-device speech-to-text on 127.0.0.1:{}: {} "
                                      "(DICTATION_LOCAL_PORT moves it)",
                                      port, served.error().Message()));
}

void StartLocalSttService(frame::App& app, std::shared_ptr<startup::ShellContext> context,
                          std::optional<std::string> language) {
  const auto state = app.State<DictationState>();
  if (!state || !context->LocalSttPort) return;
  const uint16_t port = *context->LocalSttPort;
  state->Spawn([&app, port, transcriber = LocalSttTranscriber(app, std::move(language))]() mutable {
    RunLocalSttService(app, port, std::move(transcriber));
  });
}

void StartModelPreparation(frame::App& app) {
  const auto state = app.State<DictationState>();
  // The exchange both tests and claims the flag, so of several requests refused at the same moment
  // just one starts a preparation.
  if (!state || state->Preparing.exchange(true)) return;
  // The state outlives the threads it owns.
  const bool started = state->Spawn([&app, preparing = &state->Preparing] {
    EnsureSelectedModel(app).Ignore();
    *preparing = false;
  });
  // When Spawn refuses, the closure that clears the flag does not run; left set, it would block
  // later preparations.
  if (!started) state->Preparing = false;
}

}  // namespace qv::dictation
