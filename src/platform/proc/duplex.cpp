#include "platform/proc/duplex.h"

#include <utility>

#include "base/utf8.h"
#include "platform/proc/child.h"
#include "platform/proc/line_splitter.h"

namespace qv::proc {
namespace {

constexpr size_t kMaxDialogueLine = size_t{64} << 20;

}  // namespace

Duplex::Duplex(const Context& ctx, std::unique_ptr<os::Process> process)
    : run_(ctx.WithCancel()), process_(std::move(process)), reader_([this] { Read(); }) {}

void Duplex::Read() {
  LineSplitter lines(kMaxDialogueLine, [this](std::string_view piece) {
    if (piece.ends_with('\n')) piece.remove_suffix(1);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    lines_.Send(run_, std::string(piece)).Ignore();
  });
  exit_code_ = internal::Supervise(run_, *process_, {}, [&](std::string_view stream, std::string_view chunk) {
    if (stream == kStdout) {
      lines.Write(chunk);
    } else {
      stderr_.Lock()->Write(chunk);
    }
  });
  lines.Flush();
  exited_.Set();
  lines_.Close();
}

Status Duplex::Send(std::string_view line) {
  const auto closed = stdin_closed_.Lock();
  if (*closed) return kErrClosedPipe;
  return process_->Write(std::string(line) + '\n');
}

void Duplex::CloseStdin() {
  const auto closed = stdin_closed_.Lock();
  if (!std::exchange(*closed, true)) process_->CloseStdin();
}

int Duplex::Shutdown(Duration grace) {
  // The grace starts first: CloseStdin waits behind a Send that the child may never read.
  const CancelScope patience = run_.WithTimeout(grace);
  const auto kill_when_over = patience.OnDone([this] { Kill(); });
  CloseStdin();
  exited_.Wait(run_.Detached()).Ignore();
  return ExitCode();
}

std::string Duplex::Stderr() const { return utf8::Repair(stderr_.Lock()->Bytes(), ""); }

Result<std::unique_ptr<Duplex>> RunDuplex(const Context& ctx, const Argv& argv, const RunOptions& options) {
  auto process = TRY(internal::StartChild(ctx, argv, options, {.Stdin = true}));
  return std::make_unique<Duplex>(ctx, std::move(process));
}

}  // namespace qv::proc
