#pragma once

#include <string>
#include <string_view>

#include "backends/llm/pi.h"
#include "support/http_fake.h"
#include "support/scoped_env.h"

namespace qv::test {

// Sends every vendor's API calls, and those for any Pi model, to a loopback fake: to /anthropic, /openai,
// /google/<model>:<method> and /pi/chat/completions. The API keys are the test's to configure.
class LLMFake : public HttpFake {
 public:
  LLMFake() {
    env_.Set("LLM_API_URL_ANTHROPIC", URL("/anthropic"));
    env_.Set("LLM_API_URL_OPENAI", URL("/openai"));
    env_.Set("LLM_API_URL_GOOGLE", URL("/google/%s:%s"));
    llm::UsePiResolver([base = URL("/pi/")](const Context&, std::string_view model) -> Result<llm::PiTarget> {
      return llm::PiTarget{.BaseURL = base, .Model = std::string(model)};
    });
  }
  ~LLMFake() { llm::UsePiResolver({}); }

 private:
  ScopedEnv env_;
};

}  // namespace qv::test
