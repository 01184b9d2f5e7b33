/*
 * Carries one page call to a single answer. The copies of an Invocation share one Answer, whose
 * flag lets the first of Resolve, ResolveJson or Reject through and drops the rest. The argument
 * readers only return errors; they do not reject the call, so the caller has to pass a failure on.
 */
#include "desktop/frame/invoke.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

namespace qv::frame {

struct Invocation::Answer {
  std::string Command;
  Responder Respond;
  std::atomic<bool> Given{false};

  void Give(Result<std::string> answer) {
    // The exchange tests and sets the flag in one step, so of two threads that answer at once only
    // one reaches Respond.
    if (Given.exchange(true)) return;
    if (Respond) Respond(std::move(answer));
  }
  ~Answer() {
    if (!Given) Give(Errorf("command {} ended without an answer", Command));
  }
};

Invocation::Invocation(App& app, std::string command, std::string window, std::string page, json::Value args,
                       Responder responder)
    : app_(&app),
      command_(std::move(command)),
      window_(std::move(window)),
      page_(std::move(page)),
      args_(std::move(args)),
      answer_(std::make_shared<Answer>()) {
  // Copied from the member, since `command` has already been moved from.
  answer_->Command = command_;
  answer_->Respond = std::move(responder);
}

Result<std::string> Invocation::Text(std::string_view key) const {
  const json::Value* value = args_.Find(key);
  if (value == nullptr || value->IsNull())
    return Errorf("invalid args `{}` for command `{}`: command {} missing required key {}", key, command_,
                  command_, key);
  if (!value->IsString())
    return Errorf("invalid args `{}` for command `{}`: expected a string", key, command_);
  return value->String();
}

Result<std::optional<std::string>> Invocation::OptionalText(std::string_view key) const {
  const json::Value* value = args_.Find(key);
  // An absent key and a JSON null both give an empty optional, while a number, for instance, is
  // still an error.
  if (value == nullptr || value->IsNull()) return std::optional<std::string>();
  if (!value->IsString())
    return Errorf("invalid args for command {}: key {} must be a string", command_, key);
  return std::optional<std::string>(value->String());
}

void Invocation::Resolve(const json::Value& result) const { answer_->Give(json::Encode(result)); }

void Invocation::ResolveJson(std::string json) const { answer_->Give(std::move(json)); }

void Invocation::Reject(std::string error) const { answer_->Give(qv::Error(std::move(error))); }

bool Invocation::Answered() const { return answer_->Given; }

}  // namespace qv::frame
