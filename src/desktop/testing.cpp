#include "desktop/testing.h"

namespace qv::desktop::test {

ShellLogCapture::ShellLogCapture() {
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

}  // namespace qv::desktop::test
