#pragma once

#include "desktop/app/run.h"

// The shell's dictation as the program binds it: its state, the six commands, the local speech-to-text
// service and the model's preparation at start-up, and its steps of the exit.
namespace qv::app {

DictationParts ShellDictation();

}  // namespace qv::app
