/*
 * Talks to a server that runs as a child process, with one encoded message per line in each
 * direction. Receive waits on the child's lines until one decodes, the child exits or the context
 * ends. The transport owns the child and shuts it down when destroyed.
 */
#include <utility>

#include "mcp/client/transport.h"
#include "platform/proc/duplex.h"

namespace qv::mcp {
namespace {

constexpr Duration kExitGrace = 2s;

class StdioTransport final : public Transport {
 public:
  StdioTransport(Context ctx, std::unique_ptr<proc::Duplex> child)
      : ctx_(std::move(ctx)), child_(std::move(child)) {}
  ~StdioTransport() override { child_->Shutdown(kExitGrace); }

  Status Send(const jsonrpc::Message& message) override { return child_->Send(jsonrpc::Encode(message)); }

  // Many servers print banners and logs between their messages.
  Result<std::vector<jsonrpc::Message>> Receive() override {
    for (;;) {
      const Result<std::string> line = child_->Lines().Receive(ctx_);
      if (line.Is(kErrChannelClosed)) return Errorf("the server exited with code {}", child_->ExitCode());
      if (!line) return line.error();
      // A line that does not decode is skipped without an error. A garbled response is therefore
      // skipped too, and the wait goes on until another message, the exit or the end of the
      // context.
      if (auto messages = jsonrpc::Decode(*line)) return messages;
    }
  }

 private:
  Context ctx_;
  std::unique_ptr<proc::Duplex> child_;
};

}  // namespace

Result<std::unique_ptr<Transport>> StartStdio(const Context& ctx, const proc::Argv& argv, proc::Env env) {
  auto child = TRY(proc::RunDuplex(ctx, argv, {.Env = std::move(env)}));
  return std::make_unique<StdioTransport>(ctx, std::move(child));
}

}  // namespace qv::mcp
