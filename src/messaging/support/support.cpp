/*
 * Sends a bug report to the support service and words its failures for the operator. SendBugReport
 * masks the texts and attachments, adds the build details and posts them through Call, which turns
 * the HTTP answer into an object or an error. A refusal carries a Rejection, from which Friendly
 * picks its sentence; other errors keep their own message.
 */
#include "messaging/support/support.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/httpx/client.h"
#include "platform/version/version.h"
#include "vault/secret_scan.h"

namespace qv::support {
namespace {

constexpr Duration kTimeout = 20s;
constexpr size_t kMaxAnswerBytes = 1 << 20;
constexpr std::string_view kNotConfigured =
    "bug reports are not configured — set SUPPORT_URL to the support service's address";

json::Object Installation() {
  const version::Info& build = version::Current();
  return {{"service", build.Service},
          {"semver", build.Semver},
          {"build", build.Build},
          {"os", build.OS},
          {"arch", build.Arch}};
}

// Trailing slashes go because Call and the ticket URL add their own.
std::string BaseOf(std::string_view setting) { return std::string(TrimRight(Trim(setting), "/")); }

}  // namespace

bool IsImageAttachment(std::string_view name) {
  // Lower case makes "Shot.JPEG" match. The dot is part of each extension, so a file named just
  // "png" is no image.
  const std::string lower = ToLower(name);
  for (const std::string_view extension : {".png", ".jpg", ".jpeg", ".gif", ".webp"}) {
    if (lower.ends_with(extension)) return true;
  }
  return false;
}

// A secret that straddles the cut would otherwise leave in part.
Attachment Masked(Attachment attachment) {
  // Images skip the size limit as well as the masking.
  if (IsImageAttachment(attachment.Filename)) return attachment;
  attachment.Content = TailBytes(vault::RedactSecrets(attachment.Content).Text, kMaxAttachmentBytes);
  return attachment;
}

Result<json::Object> Call(const Context& ctx, std::string_view base, std::string_view endpoint,
                          const json::Object& body) {
  const httpx::Request request = httpx::PostJSON(fmt::format("{}/api/support/{}", base, endpoint), body);
  Result<httpx::Stream> stream = httpx::Client(kTimeout).Open(ctx, request);
  if (!stream) return Errorf("could not reach {}: {}", base, stream.error());
  const std::string text = httpx::ReadUpTo(*stream, kMaxAnswerBytes).value_or("");
  const Result<json::Value> decoded = json::Parse(text);
  // Points into decoded, which must stay alive as long as it is used.
  const json::Object* answer = decoded ? decoded->AsObject() : nullptr;
  const int status = stream->Status;

  // Comes before the body is looked at and attaches no Rejection, so Friendly shows this message
  // unchanged.
  if (status >= 500) return Errorf("the support service failed (HTTP {})", status);
  if (status == 200) {
    if (answer == nullptr) return Error("the support service returned a malformed response");
    return *answer;
  }
  // Any status left here is a refusal, even another 2xx. Without a usable code in the body, a 404
  // becomes "http_404".
  std::string code = answer != nullptr ? (*answer)["error"].AsString().value_or("") : "";
  if (code.empty()) code = fmt::format("http_{}", status);
  // The message is built before the code is moved into the detail, as the call on the left is
  // evaluated first.
  return Errorf("the support service refused the report: {} (HTTP {})", code, status)
      .WithDetail(Rejection{.Code = std::move(code), .Status = status});
}

Result<Ticket> SendBugReport(const Context& ctx, std::string_view setting, BugReport report) {
  const std::string base = BaseOf(setting);
  // A setting of blanks or slashes alone is empty by now and counts as not configured.
  if (base.empty()) return Error(std::string(kNotConfigured));
  json::Array attachments;
  for (Attachment& attachment : report.Attachments) attachments.emplace_back(Masked(std::move(attachment)));
  // The service is outside this system, so what the operator typed is masked as the log files are.
  const json::Object body{{"subject", vault::RedactSecrets(Trim(report.Subject)).Text},
                          {"message", vault::RedactSecrets(Trim(report.Message)).Text},
                          {"attachments", std::move(attachments)},
                          {"installation", Installation()}};
  const json::Object answer = TRY(Call(ctx, base, "bug-report", body));
  std::string id = answer["id"].AsString().value_or("");
  // Must come before the id is moved into the ticket.
  std::string url = fmt::format("{}/account/support/{}", base, id);
  return Ticket{.ID = std::move(id), .URL = std::move(url)};
}

std::string Friendly(const Error& error) {
  const Rejection* rejection = error.As<Rejection>();
  // Covers an unset address, a failed connection, a 5xx status and a malformed answer.
  if (rejection == nullptr) return error.Message();
  if (rejection->Code == "rate_limited")
    return "Too many bug reports from this address — try again in an hour.";
  if (rejection->Code == "invalid_request") {
    return "The support service rejected the report — check that the subject has 3–120 characters and the "
           "description 10–4000.";
  }
  if (rejection->Code == "attachment_too_large") return "A log file is too large to attach.";
  // A code that the service sent itself is shown as it is. The prefix test keeps out the made-up
  // "http_400", which gets the general sentence below.
  if (rejection->Status == 400 && !rejection->Code.starts_with("http_")) return rejection->Code;
  return fmt::format("The support service refused the report (HTTP {}).", rejection->Status);
}

}  // namespace qv::support
