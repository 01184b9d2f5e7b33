/*
 * Binds the dictation functions to the slots that the program's start, command dispatcher and exit
 * call, so that those need not know the dictation code. Most slots point straight to a function;
 * the language choice also updates the tray, and the exit is made later, once there is an App to
 * act on.
 */
#include "desktop/app/dictation.h"

#include "desktop/dictation/commands.h"
#include "desktop/dictation/page.h"
#include "desktop/dictation/service.h"
#include "desktop/dictation/state.h"
#include "desktop/startup/paths.h"
#include "desktop/tray/tray.h"

namespace qv::app {

DictationParts ShellDictation() {
  return {
      .Manage =
          [](frame::Builder& builder) { builder.Manage(std::make_shared<dictation::DictationState>()); },
      .Commands =
          {
              .Start = dictation::StartCommand,
              .Stop = dictation::StopCommand,
              .Status = dictation::StatusCommand,
              .SelectModel = dictation::SelectModelCommand,
              // The tray's check follows the saved language; a refused choice leaves it as it was.
              .SelectLanguage =
                  [](const frame::Invocation& call) {
                    dictation::SelectLanguageCommand(call);
                    // Comes second, so that the tray reads the state after the command has dealt
                    // with the choice.
                    tray::MarkDictationLanguage(call.Application(), startup::StateRoot());
                  },
              .DownloadModel = dictation::DownloadModelCommand,
          },
      .RunLocalSttService = dictation::StartLocalSttService,
      .EnsureSelectedModel = dictation::StartModelPreparation,
      .Exit =
          [](frame::App& app) {
            // The steps keep a reference to the App, which must therefore outlive them.
            return DictationExit{
                .StopSession = [&app] { dictation::EndDictationSession(app); },
                .ShutdownSpeechModel = [&app] { return dictation::ShutdownSpeechModel(app); },
                .StopBackground = [&app] { dictation::StopDictationWork(app); },
            };
          },
  };
}

}  // namespace qv::app
