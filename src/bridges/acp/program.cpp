/*
 * Maps the command line to serving on stdio, printing the version, the setup dialogue or a usage
 * message. Setup reads an address and a token, tries them against the gateway and saves them only
 * if that call succeeds. Serving ties two objects together: the Connection passes incoming
 * messages to the Bridge, and the Bridge reaches the editor through a ConnectedEditor over the
 * same Connection. Output carries the protocol there, so log lines go to the error stream.
 */
#include "bridges/acp/program.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "bridges/acp/bridge.h"
#include "bridges/acp/connection.h"
#include "bridges/acp/gateway.h"
#include "os/stdio.h"
#include "platform/logging/logger.h"
#include "platform/version/version.h"

namespace qv::bridges::acp {
namespace {

constexpr std::string_view kPrefix = "quorvantelisk-acp: ";

// Standard error with a prefix on every line, however the lines arrive.
class PrefixWriter {
 public:
  explicit PrefixWriter(os::File& target) : target_(target) {}

  Status Write(std::string_view bytes) {
    // Guards `in_line_` and the write together, so that lines logged by several threads do not
    // mix.
    std::lock_guard lock(mutex_);
    std::string buffer;
    for (char c : bytes) {
      // Put before a line's first character, not after a newline, so no lone prefix trails the
      // output. "ab" and then "c\n" in a second call get one prefix between them.
      if (!in_line_) buffer += kPrefix;
      buffer += c;
      in_line_ = c != '\n';
    }
    return target_.Write(buffer);
  }

 private:
  os::File& target_;
  std::mutex mutex_;
  bool in_line_ = false;
};

// The Bridge's way back to the editor. A permission request waits for a reply, while a session
// update is a notification without one. It holds the Connection by reference, which must outlive
// its use.
class ConnectedEditor final : public Editor {
 public:
  explicit ConnectedEditor(Connection& connection) : connection_(connection) {}

  Result<json::Value> RequestPermission(const Context& ctx, const json::Value& request) override {
    return connection_.Request(ctx, "session/request_permission", request);
  }
  Status SessionUpdate(const Context&, const json::Value& notification) override {
    return connection_.Notify("session/update", notification);
  }

 private:
  Connection& connection_;
};

// One line of input, echo off on a console.
Result<std::string> ReadToken(os::File& in, os::File& out) {
  // ReadInputLine takes no file, so this function suits standard input only; RunSetup sends any
  // other input to ReadLine.
  if (&in == &os::Stdin() && os::IsTerminal(in)) {
    auto line = os::ReadInputLine(os::Echo::kOff);
    // With echo off the user's Enter does not show either, so the line is ended here.
    out.Write("\n").Ignore();
    return line;
  }
  return os::ReadInputLine(os::Echo::kOn);
}

Result<std::string> ReadLine(os::File& in) {
  if (&in == &os::Stdin()) return os::ReadInputLine(os::Echo::kOn);
  // A line at a time, and nothing beyond it.
  std::string line;
  // One byte per read: setup calls this once for the address and again for the token, and no
  // buffer is kept between the calls that could hold what was read ahead.
  char c = 0;
  while (true) {
    auto read = in.Read({&c, 1});
    if (!read) return read.error();
    if (*read == 0) break;
    if (c == '\n') return std::string(TrimRight(line, "\r"));
    line += c;
  }
  // A last line without a newline still counts. An input that ends at once is an error, whereas an
  // empty line gives an empty string.
  if (line.empty()) return os::kErrEndOfInput;
  return std::string(TrimRight(line, "\r"));
}

// Picks the wording by the detail attached to the error. Status and RPC messages were redacted
// when they were made; an error of another kind is redacted here, as it may come from elsewhere.
std::string SetupError(const Error& error, const GatewayClient& client) {
  if (const auto* status = error.As<HttpStatusError>()) {
    if (status->Status == 401 || status->Status == 403) {
      return fmt::format(
          "the token was rejected (HTTP {}). Issue a new credential with the \"ACP editor\" preset and paste "
          "its token. Here, that is the token of an enabled peer of the table `a2a_peers`, whose "
          "`token_sha256` is that token's SHA-256 digest.",
          status->Status);
    }
    return "Quorvantelisk answered " + error.Message();
  }
  if (const auto* rpc = error.As<RpcError>()) return rpc->Message;
  if (error.As<Unreachable>() != nullptr) return "Quorvantelisk is unreachable at " + client.Host();
  return Redact(error.Message(), client.Token());
}

}  // namespace

std::string VersionText() {
  std::string stamped = version::StampedSemver();
  // A build without a stamped version still needs something to report.
  return stamped.empty() ? "0.0.0-dev" : stamped;
}

// Returns 0 once the settings are saved and 1 on any failure before that. A given `http` replaces
// the gateway client's default one.
int RunSetup(const Context& ctx, os::File& in, os::File& out, const std::string& path,
             std::optional<httpx::Client> http) {
  const auto print = [&out](std::string_view text) { out.Write(text).Ignore(); };
  print("Connect this editor to Quorvantelisk.\n");
  print(
      "In the dashboard, open Kelm → A2A peers, issue a credential with the \"ACP editor\" preset, and pick "
      "the repositories it may use. Here, that credential is a peer of the stand-in's A2A gateway: a row "
      "of the table `a2a_peers` with the digest of its token and the repositories it may use (the README "
      "shows the SQL), and that token.\n\n");
  print(fmt::format("Instance URL (e.g. {}): ", kExampleURL));
  const auto typed = ReadLine(in);
  if (!typed) {
    print("\nSetup cancelled.\n");
    return 1;
  }
  const auto address = NormalizeInstanceURL(*typed);
  if (!address) {
    print(fmt::format("Error: {}\n", address.error()));
    return 1;
  }
  print("Peer token: ");
  const auto line = &in == &os::Stdin() ? ReadToken(in, out) : ReadLine(in);
  if (!line) {
    print("\nSetup cancelled.\n");
    return 1;
  }
  // Pasted tokens often bring blanks along; one made of nothing but blanks is caught by the next
  // test.
  const std::string token(Trim(*line));
  if (token.empty()) {
    print("Error: the token is empty.\n");
    return 1;
  }
  const GatewayClient client(*address, token, std::move(http));
  // Well under the 120 seconds the default client would wait for headers, since a person is
  // waiting at the prompt.
  CancelScope limited = ctx.WithTimeout(30s);
  // Asks for a single task because only success matters: it shows that the address answers and the
  // token is accepted. It runs before SaveConfig, so a rejected token does not replace working
  // settings.
  if (Status checked = client.Call(limited, "tasks/list", json::Object{{"limit", 1}}); !checked) {
    print(fmt::format("Error: {}\n", SetupError(checked.error(), client)));
    return 1;
  }
  if (Status saved = SaveConfig(path, {.InstanceURL = *address, .Token = token}); !saved) {
    print(fmt::format("Error: {}\n", Redact(saved.error().Message(), token)));
    return 1;
  }
  print(fmt::format("Connected to Quorvantelisk at {}. Settings saved to {}.\n", client.Host(), path));
  return 0;
}

int Serve(const Context& ctx, os::File& in, os::File& out, os::File& err, const Lookup& env) {
  auto writer = std::make_shared<PrefixWriter>(err);
  // The closure shares ownership of the writer, because the logger is also installed as the
  // default and may be used beyond this call. `err` is held by reference and has to live as long.
  const logging::Logger log([writer](std::string_view line) {
    // Each record must end its line, or the next one would be appended to it without a prefix.
    writer->Write(line.ends_with('\n') ? std::string(line) : std::string(line) + "\n").Ignore();
  });
  logging::SetDefault(log);
  std::string config_path;
  if (auto found = ConfigPath()) {
    config_path = *found;
  } else {
    // Only a warning: the Bridge still starts, with an empty config path.
    log.Warn("no per-user config directory", {{"error", found.error()}});
  }
  Bridge bridge(VersionText(), config_path, env, log);
  Connection connection(out, log);
  // Set before the Connection starts serving, so the first message already finds an editor.
  bridge.SetEditor(std::make_shared<ConnectedEditor>(connection));
  ThreadGroup notifications;
  const Status ended = connection.Serve(
      ctx, in,
      [&bridge](const Context& request_ctx, std::string_view method, const json::Value& params,
                uint64_t arrival) { return bridge.Handle(request_ctx, method, params, arrival); },
      [&bridge, &notifications, &ctx](std::string_view method, const json::Value& params, uint64_t arrival) {
        // What a notification changes in a session is done before the next message is read; the rest may
        // wait on the gateway, which must hold up no other message.
        std::function<void()> rest = bridge.Notify(ctx, method, params, arrival);
        if (!rest) return;
        // With no thread to spare it is done here, late rather than never.
        if (Status started = notifications.TrySpawn(rest); !started) {
          bridge.Log().Warn("no thread for a notification; it is handled in line",
                            {{"error", started.error().Message()}});
          // `rest` is still callable, as it was passed to TrySpawn without a move.
          rest();
        }
      });
  // The spawned work may still use the Bridge and the Connection, both locals of this function, so
  // it has to end before they are destroyed.
  notifications.Join();
  if (!ended) log.Warn("the connection failed", {{"error", ended.error()}});
  return 0;
}

int Run(const Context& ctx, const std::vector<std::string>& args, os::File& in, os::File& out, os::File& err,
        const Lookup& env) {
  if (args.empty()) return Serve(ctx, in, out, err, env);
  if (args.size() == 1 && args[0] == "--version") {
    out.Write("quorvantelisk-acp " + VersionText() + "\n").Ignore();
    return 0;
  }
  if (args.size() == 1 && args[0] == "--setup") {
    // Found before any question is asked: unlike Serve, setup is pointless without a place to save
    // to.
    auto path = ConfigPath();
    if (!path) {
      err.Write(fmt::format("quorvantelisk-acp: {}\n", path.error())).Ignore();
      return 1;
    }
    return RunSetup(ctx, in, out, *path);
  }
  // Reached by an unknown argument and also by extra ones, such as `--setup` with a second word.
  err.Write(
         "usage: quorvantelisk-acp [--setup | --version]\n"
         "  no arguments: speak the Agent Client Protocol on stdio (an editor runs this)\n")
      .Ignore();
  return 2;
}

}  // namespace qv::bridges::acp
