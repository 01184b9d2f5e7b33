/*
 * Assembles what a chat turn works with from the worker's dependencies, including a callback that
 * runs the setup scan under a 20-second limit.
 */
#include "api/assistant/turn_deps.h"

#include <chrono>

#include "setup/scan.h"

namespace qv::api::assistant {

using namespace std::chrono_literals;

chat::TurnDeps TurnDepsOf(const Deps& deps) {
  return {
      .Pool = deps.Pool,
      .Log = deps.Log,
      .Engine = deps.Caps.Assistant,
      .Scan =
          [pool = deps.Pool](const Context& ctx) {
            // Both texts come from one scan, so they describe the same state.
            const setup::SetupReport report = setup::SetupScan(ctx.WithTimeout(20s), pool);
            return chat::ScanText{report.Markdown(setup::Actions::kShow),
                                  report.Markdown(setup::Actions::kOmit)};
          },
  };
}

}  // namespace qv::api::assistant
