#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "support/database.h"
#include "workflows/goals/goals.h"

// A test's stand-in for the system LLM of the planner, and a way to grow an ideas tree.
namespace qv::goals::test {

// Answers with the queued texts in turn, then fails; records each prompt. Restores the real model when it
// goes.
class ScriptedCompletion {
 public:
  ScriptedCompletion() {
    UseCompletion(
        [state = state_](const Context&, const llm::CompletionRequest& request) -> Result<std::string> {
          auto locked = state->Lock();
          locked->Requests.push_back(request);
          if (locked->Answers.empty()) return Error("model unreachable");
          Result<std::string> answer = std::move(locked->Answers.front());
          locked->Answers.pop_front();
          return answer;
        });
  }
  ~ScriptedCompletion() { UseCompletion({}); }
  ScriptedCompletion(const ScriptedCompletion&) = delete;
  ScriptedCompletion& operator=(const ScriptedCompletion&) = delete;

  void Answer(Result<std::string> answer) { state_->Lock()->Answers.push_back(std::move(answer)); }
  std::vector<llm::CompletionRequest> Requests() const { return state_->Lock()->Requests; }

 private:
  struct State {
    std::deque<Result<std::string>> Answers;
    std::vector<llm::CompletionRequest> Requests;
  };
  std::shared_ptr<Guarded<State>> state_ = std::make_shared<Guarded<State>>();
};

inline int64_t InsertIdea(const qv::test::Database& db, json::Object columns) {
  if (!columns.Has("kind")) columns.Set("kind", "idea");
  if (!columns.Has("title")) columns.Set("title", "An idea");
  return db.Insert("ideas", columns);
}

}  // namespace qv::goals::test
