#pragma once

#include "desktop/frame/invoke.h"

// The six dictation commands as the page calls them. Each reads its arguments from the call and answers
// it: null or the status on success, the error text otherwise. The start and the download answer from a
// thread of their own once they end; the others at once.
namespace qv::dictation {

void StartCommand(const frame::Invocation& call);
void StopCommand(const frame::Invocation& call);
void StatusCommand(const frame::Invocation& call);
void SelectModelCommand(const frame::Invocation& call);
void SelectLanguageCommand(const frame::Invocation& call);
void DownloadModelCommand(const frame::Invocation& call);

}  // namespace qv::dictation
