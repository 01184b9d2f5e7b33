#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

// One command call from a page, after the frame has checked it against the grants.
namespace qv::frame {

class App;

// The page's side of an answer: the result as JSON text, or the error text.
using Responder = std::function<void(Result<std::string> answer)>;

class Invocation {
 public:
  Invocation(App& app, std::string command, std::string window, std::string page, json::Value args,
             Responder responder);

  App& Application() const { return *app_; }
  const std::string& Command() const { return command_; }
  // The calling window's label and the calling document's address.
  const std::string& Window() const { return window_; }
  const std::string& Page() const { return page_; }
  const json::Value& Args() const { return args_; }

  // The argument `key` as a text. A missing key, or a value of another type, fails with the frame's
  // text, which names the command and the key.
  Result<std::string> Text(std::string_view key) const;
  // As Text, but a missing key or null gives nothing.
  Result<std::optional<std::string>> OptionalText(std::string_view key) const;

  // Answers the call. Only the first answer counts; an Invocation may be copied into a task, which
  // answers later. A call that is never answered is answered with an error when its last copy goes.
  void Resolve(const json::Value& result) const;
  void ResolveJson(std::string json) const;  // `json` is one JSON value.
  void Reject(std::string error) const;
  bool Answered() const;

 private:
  struct Answer;

  App* app_;
  std::string command_;
  std::string window_;
  std::string page_;
  json::Value args_;
  std::shared_ptr<Answer> answer_;
};

// Routes the application's commands: returns false for a name it does not know, and the frame then
// answers "command <name> not found". A known command answers through the Invocation, at once or later.
using Dispatcher = std::function<bool(const Invocation& call)>;

}  // namespace qv::frame
