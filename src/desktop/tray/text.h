#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The tray's texts by message number. Every language reads the English table until the others are added.
namespace qv::frame {

// The text of `number` in `language`; empty for a number without a text.
std::string_view TrayText(std::string_view language, int number);

// "No tasks running", "1 task running" or "<n> tasks running".
std::string RunningTasksLabel(std::string_view language, uint64_t count);

}  // namespace qv::frame
