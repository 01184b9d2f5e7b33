/*
 * Brings one model file from a web host to its final name, in attempts that build on each other
 * through a partial file on disk. DownloadModel takes the lock, then runs one Attempt at a time,
 * which transfers the missing bytes, hashes the whole partial file and renames it into place. An
 * attempt ends as Installed, Retry or Final; the loop goes on after a Retry while attempts are
 * left and the context lives.
 */
#include "dictation/models/download.h"

#include <array>
#include <variant>

#include "base/crypto.h"
#include "base/url.h"
#include "os/file.h"
#include "os/fs.h"
#include "platform/httpx/client.h"

namespace qv::dictation::models {
namespace {

constexpr std::string_view kUserAgent = "quorvantelisk-dictation/0.1.0";
constexpr size_t kDigestBlock = 8192;

// How an attempt ended. Installed: the file is in place. Retry: another attempt may help. Final:
// the call fails at once with this text.
struct Installed {};
struct Retry {
  std::string Text;
};
struct Final {
  std::string Text;
};
using Outcome = std::variant<Installed, Retry, Final>;

std::string_view StandardReason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return status >= 500 ? "Server Error" : status >= 400 ? "Client Error" : "Unexpected";
  }
}

// The digest of the partial file; installs it when it is the catalogue's, else deletes it.
Result<bool> VerifyAndInstall(const std::string& part, const std::string& dest, const SpeechModel& model,
                              std::string& mismatch) {
  // False, with `mismatch` filled, means a wrong digest; an error means that the file could not be
  // read, closed or renamed, and then it is not deleted here.
  os::File file = TRY(os::File::Open(part));
  crypto::Hasher hasher;
  std::array<char, kDigestBlock> block{};
  while (const size_t got = TRY(file.Read(block))) hasher.Update(std::string_view(block.data(), got));
  TRY(file.Close());
  const std::string digest = hasher.HexDigest();
  if (digest != model.Sha256) {
    // Left in place, a file of full length would skip the next transfer and fail the same check
    // again.
    os::Remove(part).Ignore();
    mismatch =
        fmt::format("The downloaded model failed its sha256 check and was discarded (expected {}, got {}).",
                    model.Sha256, digest);
    return false;
  }
  // The rename comes last: ModelInstalled looks at type and size alone, so no unverified bytes may
  // take the final name.
  TRY(os::Rename(part, dest));
  return true;
}

// One try at the download. It keeps references to the context, client, model and progress
// function, so it must not outlive them; what earlier tries achieved it learns from the partial
// file.
class Attempt {
 public:
  Attempt(const Context& ctx, const httpx::Client& client, std::string url, std::string part,
          std::string dest, const SpeechModel& model, const Progress& progress, Duration stall)
      : stall_(stall),
        ctx_(ctx),
        client_(client),
        url_(std::move(url)),
        part_(std::move(part)),
        dest_(std::move(dest)),
        model_(model),
        progress_(progress) {}

  // The flag belongs to the caller and lasts across attempts. The first verification failure sets
  // it and gives Retry; the next gives Final, however many attempts are left.
  Outcome Run(bool& verification_retry_used) {
    if (auto transferred = Transfer(); transferred) return std::move(*transferred);
    // A digest that does not match and a file that cannot be read or installed get one retry alike.
    std::string failure;
    const auto verified = VerifyAndInstall(part_, dest_, model_, failure);
    if (verified && *verified) return Installed{};
    if (!verified) failure = verified.error().Message();
    if (std::exchange(verification_retry_used, true)) return Final{failure};
    return Retry{failure};
  }

 private:
  // Nothing when the partial file is complete and can be verified.
  std::optional<Outcome> Transfer() {
    const uint64_t total = model_.Size;
    // How many bytes are already held, which is also where the rest begins: 10 bytes on disk ask
    // for "bytes=10-".
    uint64_t offset = 0;
    if (const auto info = os::Stat(part_)) {
      const auto length = static_cast<uint64_t>(info->Size);
      if (length > total) {
        os::Remove(part_).Ignore();
      } else if (length == total) {
        // Full length can be left by a run that stopped before the check or by a failed rename: no
        // request is needed.
        return std::nullopt;
      } else {
        offset = length;
      }
    }
    httpx::Request request = httpx::Get(url_, {{"User-Agent", std::string(kUserAgent)}});
    if (offset > 0) request.Headers.Set("Range", fmt::format("bytes={}-", offset));
    auto opened = client_.Open(ctx_, std::move(request));
    if (!opened) return Retry{fmt::format("could not reach {}: {}", url_, opened.error().Message())};
    httpx::Stream& body = *opened;
    if (body.Status == 200) {
      // A 200 carries the whole file from its first byte; appending it to the old part would
      // corrupt the result.
      offset = 0;
    } else if (body.Status == 416) {
      // Without the part, the next attempt asks with no Range.
      os::Remove(part_).Ignore();
      return Retry{"the server refused to resume; starting over"};
    } else if (body.Status != 206) {
      std::string text = fmt::format("{} answered {} {}", url_, body.Status, StandardReason(body.Status));
      // Overload and server errors may pass; a status such as 404 ends the call.
      if (body.Status == 429 || (body.Status >= 500 && body.Status <= 599)) return Retry{std::move(text)};
      return Final{std::move(text)};
    }
    auto file = offset > 0 ? os::File::Append(part_) : os::File::Create(part_);
    if (!file) return Final{fmt::format("cannot write {}: {}", part_, file.error().Message())};
    uint64_t downloaded = offset;
    // Reported before the first read, so a resumed download is seen to start at its offset.
    progress_(downloaded, total);
    std::array<char, 65536> buffer{};
    while (true) {
      const auto got = body.Read(buffer);
      if (!got) {
        // A deadline with the context still alive is the client's stall limit, not the end of the
        // caller's context.
        if (got.error().Is(kErrDeadlineExceeded) && !ctx_.Done()) {
          return Retry{fmt::format("no data for {}s",
                                   std::chrono::duration_cast<std::chrono::seconds>(stall_).count())};
        }
        return Retry{fmt::format("interrupted: {}", got.error().Message())};
      }
      if (*got == 0) break;
      if (const Status written = file->Write(std::string_view(buffer.data(), *got)); !written) {
        return Final{fmt::format("cannot write {}: {}", part_, written.error().Message())};
      }
      downloaded += *got;
      progress_(std::min(downloaded, total), total);
      // A host that sends more than the model holds cannot fill the disk: the digest then fails.
      if (downloaded > total) break;
    }
    if (const Status closed = file->Close(); !closed) {
      return Final{fmt::format("cannot write {}: {}", part_, closed.error().Message())};
    }
    // The short part stays on disk for the next attempt to resume. A body longer than the size
    // goes on to verification instead.
    if (downloaded < total)
      return Retry{fmt::format("the connection closed at {} of {} bytes", downloaded, total)};
    return std::nullopt;
  }

  // Just for the wording of the stall message; the limit itself is set on the client as
  // StallTimeout.
  Duration stall_;
  const Context& ctx_;
  const httpx::Client& client_;
  std::string url_;
  std::string part_;
  std::string dest_;
  const SpeechModel& model_;
  const Progress& progress_;
};

}  // namespace

// Beside the final file, so that installing is a rename within one folder.
std::string PartialPath(std::string_view root, const SpeechModel& model) {
  return ModelPath(root, model) + ".part";
}

std::string LockPath(std::string_view root, const SpeechModel& model) {
  return ModelPath(root, model) + ".lock";
}

Result<std::string> DownloadModel(const Context& ctx, std::string_view root, const SpeechModel& model,
                                  std::string_view base_url, const Progress& progress, const LogSink& log,
                                  const DownloadLimits& limits) {
  // Before the lock, whose file lives in this folder.
  TRY(os::MkdirAll(ModelsDir(root)));
  const std::string dest = ModelPath(root, model);
  const std::string url = fmt::format("{}/{}", base_url, model.FileName);
  httpx::Client client;
  client.ConnectTimeout = limits.ConnectTimeout;
  client.StallTimeout = limits.Stall;
  // Model files come from public hosts: the roots fixed at build time, whatever this machine trusts.
  client.TrustAnchors = httpx::PublicRoots();

  // Declared outside the loops below so that the handle stays open through all attempts.
  os::File lock = TRY(os::File::Open(LockPath(root, model), os::Access::kWrite, os::Creation::kOpenOrCreate));
  while (true) {
    const auto locked = lock.TryLock();
    if (!locked) return Errorf("cannot lock the model download: {}", locked.error().Message());
    // Asked after TryLock: another program may have finished between two polls, and then there is
    // nothing to fetch even with the lock in hand.
    if (ModelInstalled(root, model)) return dest;
    if (*locked) break;
    if (!Sleep(ctx, limits.LockPoll)) return ctx.Err();
  }

  std::string last_error;
  std::string earlier_error;
  bool verification_retry_used = false;
  for (int n = 1; n <= limits.Attempts; ++n) {
    if (n > 1) {
      // A call that its caller gave up on ends here, without a word of a retry.
      if (ctx.Done()) return ctx.Err();
      // `log` may be empty, and calling an empty std::function throws.
      if (log) {
        // A host that cannot be reached fails each attempt in the same long words, which would crowd the
        // log: they are given once.
        const std::string after = last_error == earlier_error
                                      ? std::string(" after the same failure")
                                      : fmt::format(" after: {}", url::RedactUrlCredentials(last_error));
        log(logging::Level::kInfo, "quorvantelisk_dictation::models",
            fmt::format("[Dictation] Model download attempt {}/{}{}", n, limits.Attempts, after));
      }
      // With the default 2 s the waits before attempts 2 to 5 are 2, 4, 6 and 8 s.
      if (!Sleep(ctx, limits.Backoff * (n - 1))) return ctx.Err();
    }
    Attempt attempt(ctx, client, url, PartialPath(root, model), dest, model, progress, limits.Stall);
    Outcome outcome = attempt.Run(verification_retry_used);
    if (std::holds_alternative<Installed>(outcome)) return dest;
    // The text can quote the address, which may hold a password.
    if (auto* final = std::get_if<Final>(&outcome)) return Error(url::RedactUrlCredentials(final->Text));
    // Shifts the texts by one, so that the next round can tell a repeated failure from a new one.
    earlier_error = std::exchange(last_error, std::get<Retry>(outcome).Text);
  }
  return Errorf(
      "The speech model download did not finish after {} attempts ({}); it resumes on the next try.",
      limits.Attempts, url::RedactUrlCredentials(last_error));
}

}  // namespace qv::dictation::models
