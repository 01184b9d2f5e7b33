/*
 * Routes shell log records into a locked list for as long as a capture object lives, and answers
 * text queries from copies of that list.
 */
#include "desktop/testing.h"

namespace qv::desktop::test {

ShellLogCapture::ShellLogCapture() {
  // The sink holds its own reference to the list.
  frame::SetLogSink(
      [records = records_](const frame::LogRecord& record) { records->Lock()->push_back(record); });
}

ShellLogCapture::~ShellLogCapture() { frame::SetLogSink({}); }

std::string ShellLogCapture::Text() const {
  std::string text;
  for (const frame::LogRecord& record : Records()) {
    text += record.Message;
    text += '\n';
  }
  return text;
}

size_t ShellLogCapture::Count(std::string_view text) const {
  size_t count = 0;
  // Adds one per matching message, however often the text occurs in it.
  for (const frame::LogRecord& record : Records()) count += record.Message.find(text) != std::string::npos;
  return count;
}

}  // namespace qv::desktop::test
