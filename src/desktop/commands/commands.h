#pragma once

#include <array>
#include <functional>
#include <string_view>
#include <vector>

#include "desktop/frame/acl.h"
#include "desktop/frame/invoke.h"

// The eleven commands through which the window's pages reach the shell, and their permissions.
namespace qv::commands {

inline constexpr std::array<std::string_view, 11> kCommandNames = {
    "shell_status",
    "retry_boot",
    "open_logs",
    "app_version",
    "dictation_start",
    "dictation_stop",
    "dictation_status",
    "dictation_select_model",
    "dictation_select_language",
    "dictation_download_model",
    "ui_language_changed",
};

// The six dictation commands' bodies. One that is empty is not handled: the frame answers that the command
// does not exist.
struct DictationCommands {
  using Body = std::function<void(const frame::Invocation& call)>;
  Body Start;
  Body Stop;
  Body Status;
  Body SelectModel;
  Body SelectLanguage;
  Body DownloadModel;
};

// The program's permission list: "allow-app-commands" with the eleven, and "allow-<name>" and
// "deny-<name>" of each command, its underscores written as hyphens.
std::vector<frame::Permission> Permissions();

// The grants of the window "main": the dashboard's on port 3200 and the start page's.
std::vector<frame::Grant> Grants();

// Routes the commands by their exact names.
frame::Dispatcher MakeDispatcher(DictationCommands dictation);

}  // namespace qv::commands
