#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

// Bug reports to the support service that SUPPORT_URL names, with their texts and log files masked.
namespace qv::support {

inline constexpr size_t kMaxAttachmentBytes = 1 << 20;

struct Attachment {
  std::string Filename;
  std::string Content;

  static void Fields(auto& self, auto&& field) {
    field("filename", self.Filename);
    field("content", self.Content);
  }
};

struct BugReport {
  std::string Subject;
  std::string Message;
  std::vector<Attachment> Attachments;

  static void Fields(auto& self, auto&& field) {
    field("subject", self.Subject);
    field("message", self.Message);
    field("attachments", self.Attachments);
  }
};

// A refusal by the service, which the error of a call carries: its error code ("http_<status>" without
// one) and status.
struct Rejection {
  std::string Code;
  int Status = 0;
};

struct Ticket {
  std::string ID;
  std::string URL;  // Where the operator follows it.

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("url", self.URL);
  }
};

// Whether the name is that of a screenshot, which is sent as it is.
bool IsImageAttachment(std::string_view name);

// A text attachment with its secrets masked, then cut to its last 1 MiB on a character boundary.
Attachment Masked(Attachment attachment);

// Posts `body` to the endpoint under `base`/api/support/ and gives the service's answer.
Result<json::Object> Call(const Context& ctx, std::string_view base, std::string_view endpoint,
                          const json::Object& body);

// Files the report, naming this installation by its build alone. Without a base address nothing is sent.
Result<Ticket> SendBugReport(const Context& ctx, std::string_view base, BugReport report);

// The sentence that the operator is shown for a failed report.
std::string Friendly(const Error& error);

}  // namespace qv::support
