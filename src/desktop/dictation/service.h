#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desktop/frame/app.h"
#include "desktop/startup/context.h"
#include "desktop/startup/start.h"
#include "dictation/server/route.h"

// The shell's own speech-to-text endpoint on 127.0.0.1, unless the console engine serves the port.
namespace qv::dictation {

// The shell's transcriber: the selected model, and the saved language before the request's before
// DICTATION_LANGUAGE as it was at start. A refusal for want of a model starts its preparation.
server::Transcriber LocalSttTranscriber(frame::App& app, std::optional<std::string> language);

// Binds the port and serves until the shell ends; when the port is taken, says who holds it and serves
// nothing.
void RunLocalSttService(frame::App& app, uint16_t port, server::Transcriber transcriber);

// The start-up's hooks: the service and the model's preparation, each on a thread of its own.
void StartLocalSttService(frame::App& app, std::shared_ptr<startup::ShellContext> context,
                          std::optional<std::string> language);
void StartModelPreparation(frame::App& app);

}  // namespace qv::dictation
