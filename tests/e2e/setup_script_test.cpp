// What scripts/setup does about the machine's packages for a user who is not root, driven through its own
// functions with stand-ins of sudo and the package tools.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "os/elevation.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/accounts.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/source_path.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

class SetupScriptUnixTest : public ::testing::Test {
 protected:
  SetupScriptUnixTest() {
    Must(os::Chmod(tools_.Path(), 0777));
    // A sudo that would need a password, and package tools that know every package but those in MISSING.
    tools_.Write(
        "sudo", "#!/bin/sh\necho \"sudo $*\" >>\"$CALLS\"\necho 'sudo: a password is required' >&2\nexit 1\n",
        0755);
    tools_.Write("dpkg-query",
                 "#!/bin/sh\nshift 3\nfor name; do case \" $MISSING \" in *\" $name \"*) ;; *) echo "
                 "\"installed $name\" "
                 ";; esac; done\n",
                 0755);
    tools_.Write("apt-get", "#!/bin/sh\necho \"apt-get $*\" >>\"$CALLS\"\n", 0755);
    tools_.Write("apt-cache", "#!/bin/sh\n", 0755);
    Must(os::Chmod(tools_.Write("calls", ""), 0666));
  }

  // Runs the lines after the package functions of scripts/setup as an ordinary user: under root, as nobody.
  // PostgreSQL is found where FOUND says, and its build from source only says that it would run.
  proc::Output Run(const std::string& lines, const std::string& missing, const std::string& found) const {
    return RunAsUser(
        fmt::format("source {0}/common.sh && source {0}/apt.sh && source {0}/postgres.sh\n"
                    "find_postgres() {{ echo \"$FOUND\"; }}\nbuild_once() {{ echo \"build $1\"; }}\n{1}",
                    SourcePath("scripts/lib"), lines),
        {{"JOBS", "1"}, {"MISSING", missing}, {"FOUND", found}});
  }

  // Runs a script as an ordinary user with the stand-ins first on PATH, and `env` besides.
  proc::Output RunAsUser(const std::string& script, const proc::Env& env) const {
    proc::Argv argv;
    if (os::IsElevated()) argv = AsAccount(kOrdinaryUser);
    argv.insert(argv.end(), {SystemTool("bash"), "-c", script});
    proc::Env all{
        {"PATH", tools_.Path() + ":/usr/bin:/bin"}, {"HOME", tools_.Path()}, {"CALLS", tools_.Path("calls")}};
    all.SetAll(env);
    return Must(proc::Run(Context::Background(), argv, {.Env = all}));
  }

  std::string Calls() const { return Must(os::ReadFile(tools_.Path("calls"))); }

  const TempDir tools_;
};

// With nothing missing nobody is asked for root; a PostgreSQL that is missing is built where that needs no
// root, without refreshing the package lists, which would.
TEST_F(SetupScriptUnixTest, NothingMissingAsksForNoRoot) {
  const proc::Output present =
      Run("install_packages git xvfb && install_postgres && echo done", "", "/pg/bin");
  EXPECT_EQ(present.ExitCode, 0) << present.Stderr;
  EXPECT_EQ(present.Stdout, "done\n");
  EXPECT_THAT(present.Stderr, Not(HasSubstr("sudo"))) << present.Stderr;
  EXPECT_THAT(present.Stderr, Not(HasSubstr("package lists"))) << present.Stderr;

  const proc::Output built = Run("install_postgres", "", "");
  EXPECT_EQ(built.ExitCode, 0) << built.Stderr;
  EXPECT_THAT(built.Stdout, HasSubstr("build ")) << built.Stderr;
  EXPECT_THAT(built.Stderr, Not(HasSubstr("sudo"))) << built.Stderr;
  EXPECT_THAT(built.Stderr, Not(HasSubstr("package lists"))) << built.Stderr;
  EXPECT_EQ(Calls().find("apt-get"), std::string::npos) << Calls();
}

// Something missing: the user is told what and why root is needed before sudo is asked, and where sudo
// cannot ask, what to run instead.
TEST_F(SetupScriptUnixTest, SomethingMissingSaysWhatAndWhyBeforeAskingForRoot) {
  const proc::Output missing = Run("install_packages git xvfb jq", "xvfb jq", "/pg/bin");
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_EQ(
      missing.Stderr,
      "error: installing xvfb jq, which this machine lacks, needs root, and sudo cannot ask for a password "
      "without a terminal: run this in a terminal, or run as root: apt-get install xvfb jq\n");
  EXPECT_EQ(Calls().find("apt-get"), std::string::npos) << Calls();
}

// PostgreSQL and whisper.cpp build side by side, and their compilers together stay within JOBS. The
// stand-ins of their build tools keep as many cores busy for a moment as they were asked for, and note how
// many were busy in all; the sources are fetched as nothing.
TEST_F(SetupScriptUnixTest, JobsBoundsTheBuildsFromSourceTogether) {
  tools_.Write("busy", R"(#!/bin/sh
exec 7>>"$BUSY.lock"
flock 7
now=$(($(cat "$BUSY" 2>/dev/null || echo 0) + $1))
echo "$now" >"$BUSY"
echo "$now" >>"$BUSY.peaks"
flock -u 7
sleep 0.3
flock 7
echo $(($(cat "$BUSY") - $1)) >"$BUSY"
)",
               0755);
  tools_.Write("make", R"(#!/bin/sh
n=1
for a; do case $a in -j*) n=${a#-j} ;; esac; done
exec busy "$n"
)",
               0755);
  tools_.Write("cmake", R"(#!/bin/sh
n=1 prev=
for a; do [ "$prev" = --parallel ] && n=$a; prev=$a; done
exec busy "$n"
)",
               0755);
  const std::string script = fmt::format(
      "source {0}/common.sh && source {0}/apt.sh && source {0}/postgres.sh && source {0}/whisper.sh\n"
      "find_postgres() {{ :; }}\n"
      "fetch_source() {{ mkdir -p \"$2\" && printf '#!/bin/sh\\nexec busy 1\\n' >\"$2/configure\" && "
      "chmod +x \"$2/configure\"; }}\n"
      "fetch_whisper_source() {{ mkdir -p whisper.cpp \"$WHISPER_PREFIX/bin\"; }}\n"
      "install_postgres & postgres=$!\ninstall_whisper & whisper=$!\nwait $postgres && wait $whisper\n",
      SourcePath("scripts/lib"));
  const proc::Output built = RunAsUser(script, {{"QUORVANTELISK_CACHE_DIR", tools_.Path("cache")},
                                                {"JOBS", "4"},
                                                {"MISSING", ""},
                                                {"BUSY", tools_.Path("busy.now")}});
  ASSERT_EQ(built.ExitCode, 0) << built.Stderr;

  // Configuring PostgreSQL, three makes of it, configuring whisper.cpp and building it.
  const std::string noted = Must(os::ReadFile(tools_.Path("busy.now.peaks")));
  const std::vector<std::string_view> peaks = Split(Trim(noted), "\n");
  ASSERT_THAT(peaks, SizeIs(6));
  EXPECT_THAT(peaks, Each(AnyOf("1", "4"))) << Join(peaks, " ");
  EXPECT_THAT(peaks, Contains("4").Times(3)) << Join(peaks, " ");
}

}  // namespace
}  // namespace qv::test
