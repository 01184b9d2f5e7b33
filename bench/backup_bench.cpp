// Links: backup platform_testing

// Backups of a folder of mixed text and binary files, against the shell's tools on the same folder and disk
// in the same run: Create against `tar -c | gzip -6`, VerifyIntegrity against `sha256sum`, Extract against
// `gzip -dc | tar -x`. Each reports its peak resident memory, at 1 GiB and at 5 GiB.

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "backup/archive.h"
#include "backup/create.h"
#include "backup/stage.h"
#include "base/text.h"
#include "os/fs.h"
#include "os/memory.h"
#include "platform/config/testing.h"
#include "platform/proc/proc.h"
#include "support/database.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// Backup operations and shell pipelines run over one generated folder, with time taken for both
// and peak memory for the former. For builds a Fixture of the wanted size and keeps it across
// benchmarks; Create and TarGzip leave the paths of their archives in it, and Verify, Sha256sum,
// Extract and GunzipTar read them from there. GunzipTar drops the fixture at its end. Zip64Archive
// stands apart, with its own folder and database.
constexpr int64_t kGiB = int64_t{1} << 30;
// A GiB is a whole number of these, 128 files, so Fill meets its total exactly: 128 files for 1
// GiB and 640 for 5 GiB.
constexpr size_t kFileBytes = 8 << 20;
constexpr std::string_view kPassphrase = "bench passphrase";

// Half the files are text, half random bytes, in folders of 32.
void Fill(const test::TempDir& dir, int64_t total) {
  // The fixed seed gives the same words and bytes in each run, so that timings of different runs
  // compare the same data.
  std::mt19937_64 random(7);
  const auto words = Fields(
      "the function returns connection error when test fails std::string const Result<T> file path store "
      "memory "
      "if (value) return 0; commit branch worker from import summary 7f3a9c 2026-12-29T04:00:00Z");
  std::string text;
  while (text.size() < kFileBytes) {
    for (int n = 0; n < 12; ++n) text.append(words[random() % words.size()]) += ' ';
    text += fmt::format("{}\n", random() % 100000);
  }
  // The loop above overshoots by part of a line. The cut makes a text file as long as a binary
  // one, and keeps the index used for the edit below within the string.
  text.resize(kFileBytes);
  std::string binary(kFileBytes, '\0');
  for (int64_t written = 0, i = 0; written < total; written += kFileBytes, ++i) {
    std::string* content = &text;
    if (i % 2 == 1) {
      // Fresh random bytes for each binary file, which a compressor cannot shrink. Whole 8-byte
      // words are copied, so the size has to stay a multiple of 8.
      for (size_t at = 0; at < binary.size(); at += 8) {
        const uint64_t word = random();
        std::memcpy(binary.data() + at, &word, 8);
      }
      content = &binary;
    } else {
      // The edits pile up, since the same string is written again: file 4 holds 'a', 'c' and 'e'
      // at offsets 0, 2 and 4. The rest of the text repeats 8 MiB apart, far beyond the 32 KiB
      // that gzip looks back.
      text[i % kFileBytes] = static_cast<char>('a' + i % 26);  // No two files alike.
    }
    // File 33, for example, becomes data/001/00033.bin.
    dir.Write(fmt::format("data/{:03}/{:05}.{}", i / 32, i, i % 2 == 1 ? "bin" : "txt"), *content);
  }
}

// One folder, archive and tarball of each size, made once.
struct Fixture {
  explicit Fixture(int64_t size)
      : config({{"DATABASE_URL", db.URL()},
                {"ARTIFACT_DIR", dir.Path("data")},
                {"BACKUP_DIR", dir.Path("out")}}) {
    Fill(dir, size);
  }

  // Members are built in the order of their declaration, and the initializer of config asks dir
  // and db for their paths and URL. Both therefore have to stay above it.
  test::TempDir dir;
  test::Database db;
  test::ScopedConfig config;
  // Empty until Create has run, as tarball is until TarGzip has. A filter that picks a later
  // benchmark alone leaves it without its input.
  std::string archive;
  std::string tarball;
};

// Released by the last benchmark of its size, since the disk holds one size at a time and nothing of it may
// outlive the isolation of main.
std::unique_ptr<Fixture>& Current() {
  static std::unique_ptr<Fixture> fixture;
  return fixture;
}

Fixture& For(int64_t size) {
  // This keeps its value after GunzipTar has released the fixture, so the size alone does not tell
  // that a fixture exists; the null check is needed too.
  static int64_t current_size = 0;
  if (!Current() || current_size != size) {
    // make_unique runs before an assignment frees the old pointer. Without this reset the old
    // folder would still be on the disk while Fill writes the new one.
    Current().reset();
    Current() = std::make_unique<Fixture>(size);
    current_size = size;
  }
  return *Current();
}

// The peak resident memory of this process since the last call, in MiB; the kernel's mark is reset each time.
double PeakSinceLastMiB() {
  const std::string status = os::ReadFile("/proc/self/status").value_or("");
  double peak = 0;
  for (const std::string_view line : Lines(status)) {
    if (const std::optional<std::string_view> rest = CutPrefix(line, "VmHWM:")) {
      // From `VmHWM: 524288 kB` the trims leave 524288, which is 512 MiB.
      peak = ParseDouble(Trim(TrimSuffix(Trim(*rest), "kB"))).value_or(0) / 1024;
    }
  }
  // What the allocator keeps from earlier work is not the next operation's.
  os::ReleaseFreeMemory();
  // The mark falls to what is resident at this moment, so the release has to come first. The next
  // reading therefore includes this base and is not the growth alone.
  os::WriteFile("/proc/self/clear_refs", "5").Ignore();
  return peak;
}

void RunShell(benchmark::State& state, const std::string& command) {
  const Result<proc::Output> run = proc::Run(Context::Background(), {"sh", "-c", command});
  if (!run || run->ExitCode != 0)
    state.SkipWithError(run ? run->Stderr.c_str() : run.error().Message().c_str());
}

void Create(benchmark::State& state) {
  // Built ahead of the loop, so that filling the folder is not timed.
  Fixture& fixture = For(state.range(0) * kGiB);
  double peak = 0;
  for (auto _ : state) {
    // The reading is thrown away; the call is made to start a new peak. The one after the
    // operation then covers that operation.
    PeakSinceLastMiB();
    // IncludeResults brings in the ARTIFACT_DIR folder, which is the one that Fill wrote.
    const Result<backup::CreateResult> made =
        backup::Create(Context::Background(), {.Passphrase = std::string(kPassphrase),
                                               .IncludeResults = true,
                                               .OutPath = fixture.dir.Path("a.zip")});
    peak = std::max(peak, PeakSinceLastMiB());
    if (!made) return state.SkipWithError(made.error().Message().c_str());
    fixture.archive = made->Path;
  }
  state.counters["peak_MiB"] = peak;
  state.SetBytesProcessed(state.iterations() * state.range(0) * kGiB);
}

void TarGzip(benchmark::State& state) {
  Fixture& fixture = For(state.range(0) * kGiB);
  fixture.tarball = fixture.dir.Path("a.tar.gz");
  for (auto _ : state)
    RunShell(state, fmt::format("tar -c -C {} data | gzip -6 > {}", fixture.dir.Path(), fixture.tarball));
}

void Verify(benchmark::State& state) {
  Fixture& fixture = For(state.range(0) * kGiB);
  double peak = 0;
  for (auto _ : state) {
    PeakSinceLastMiB();
    const Result<backup::Archive> archive = backup::Open(fixture.archive);
    // A failure to open and a failed check end up in the same Status, so that the peak is taken
    // before either is reported.
    const Status sound = archive ? archive->VerifyIntegrity() : Status(archive.error());
    peak = std::max(peak, PeakSinceLastMiB());
    if (!sound) return state.SkipWithError(sound.error().Message().c_str());
  }
  state.counters["peak_MiB"] = peak;
}

void Sha256sum(benchmark::State& state) {
  Fixture& fixture = For(state.range(0) * kGiB);
  for (auto _ : state) RunShell(state, "sha256sum " + fixture.archive + " > /dev/null");
}

void Extract(benchmark::State& state) {
  Fixture& fixture = For(state.range(0) * kGiB);
  double peak = 0;
  const std::string out = fixture.dir.Path("extracted");
  for (auto _ : state) {
    os::RemoveAll(out).Ignore();
    PeakSinceLastMiB();
    const Result<backup::Archive> archive = backup::Open(fixture.archive);
    const Status done =
        archive ? archive->Extract(Context::Background(), kPassphrase, out) : Status(archive.error());
    peak = std::max(peak, PeakSinceLastMiB());
    if (!done) return state.SkipWithError(done.error().Message().c_str());
  }
  // The extracted copy is as large as the source folder. It goes now, before GunzipTar unpacks
  // another one.
  os::RemoveAll(out).Ignore();
  state.counters["peak_MiB"] = peak;
}

void GunzipTar(benchmark::State& state) {
  Fixture& fixture = For(state.range(0) * kGiB);
  const std::string out = fixture.dir.Path("untarred");
  for (auto _ : state) {
    os::RemoveAll(out).Ignore();
    // tar does not create the folder named by -C, so it has to exist before the pipeline starts.
    os::MkdirAll(out).Ignore();
    RunShell(state, fmt::format("gzip -dc {} | tar -x -C {}", fixture.tarball, out));
  }
  Current().reset();
}

// An archive whose payload alone exceeds 4 GiB, so that its zip needs ZIP64: made, listed, verified and
// staged.
void Zip64Archive(benchmark::State& state) {
  test::TempDir dir;
  test::Database db;
  test::ScopedConfig config({{"DATABASE_URL", db.URL()}, {"ARTIFACT_DIR", dir.Path("data")}});
  std::mt19937_64 random(11);
  std::string block(kFileBytes, '\0');
  // The bound is 4.25 GiB, which makes 544 files. Random content keeps compression from bringing
  // the payload back under 4 GiB, and the size is checked again after Create.
  for (int64_t written = 0, i = 0; written < 4 * kGiB + kGiB / 4; written += kFileBytes, ++i) {
    for (size_t at = 0; at < block.size(); at += 8) {
      const uint64_t word = random();
      std::memcpy(block.data() + at, &word, 8);
    }
    dir.Write(fmt::format("data/{:03}/{:05}.bin", i / 32, i), block);
  }
  for (auto _ : state) {
    const Result<backup::CreateResult> made = backup::Create(
        Context::Background(), {.Passphrase = std::string(kPassphrase), .IncludeResults = true});
    if (!made) return state.SkipWithError(made.error().Message().c_str());
    if (made->Manifest.Payload.Size <= 4 * kGiB) return state.SkipWithError("the payload is not over 4 GiB");
    const std::vector<backup::Listed> listed = backup::List();
    // Exactly one archive may be listed, and its manifest has to be readable. The removal at the
    // end of the loop body keeps that true for a further iteration.
    if (listed.size() != 1 || !listed[0].Manifest) return state.SkipWithError("the archive is not listed");
    const Result<backup::Archive> archive = backup::Open(made->Path);
    if (Status sound = archive ? archive->VerifyIntegrity() : Status(archive.error()); !sound) {
      return state.SkipWithError(sound.error().Message().c_str());
    }
    // Another archive of over 4 GiB would add to the time and the disk space, hence no safety
    // backup before staging.
    if (Result<backup::StageInfo> staged = backup::Stage(
            Context::Background(), made->Path,
            {.Passphrase = std::string(kPassphrase), .Parts = {"results"}, .SkipSafetyBackup = true});
        !staged) {
      return state.SkipWithError(staged.error().Message().c_str());
    }
    state.counters["payload_GiB"] =
        static_cast<double>(made->Manifest.Payload.Size) / static_cast<double>(kGiB);
    backup::CancelStaged().Ignore();
    os::Remove(made->Path).Ignore();
  }
}
// Registered ahead of the sized benchmarks, so it runs while no Fixture exists, and its own folder
// is gone before the first is filled.
BENCHMARK(Zip64Archive)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// In this order for each size, since each uses what the one before made.
#define QV_BACKUP_BENCH(size)    \
  BENCHMARK(Create)              \
      ->Name("Create/" #size)    \
      ->Arg(size)                \
      ->Unit(benchmark::kSecond) \
      ->UseRealTime()            \
      ->Iterations(1);           \
  BENCHMARK(TarGzip)             \
      ->Name("TarGzip/" #size)   \
      ->Arg(size)                \
      ->Unit(benchmark::kSecond) \
      ->UseRealTime()            \
      ->Iterations(1);           \
  BENCHMARK(Verify)              \
      ->Name("Verify/" #size)    \
      ->Arg(size)                \
      ->Unit(benchmark::kSecond) \
      ->UseRealTime()            \
      ->Iterations(1);           \
  BENCHMARK(Sha256sum)           \
      ->Name("Sha256sum/" #size) \
      ->Arg(size)                \
      ->Unit(benchmark::kSecond) \
      ->UseRealTime()            \
      ->Iterations(1);           \
  BENCHMARK(Extract)             \
      ->Name("Extract/" #size)   \
      ->Arg(size)                \
      ->Unit(benchmark::kSecond) \
      ->UseRealTime()            \
      ->Iterations(1);           \
  BENCHMARK(GunzipTar)           \
      ->Name("GunzipTar/" #size) \
      ->Arg(size)                \
      ->Unit(benchmark::kSecond) \
      ->UseRealTime()            \
      ->Iterations(1)

// The argument counts GiB and also ends the names, as in Create/1. The GunzipTar of this size
// frees the disk before the next size begins.
QV_BACKUP_BENCH(1);
QV_BACKUP_BENCH(5);

}  // namespace
}  // namespace qv
