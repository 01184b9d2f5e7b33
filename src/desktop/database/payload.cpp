/*
 * Brings the state root in line with the shipped runtime and proves beforehand that it can be
 * written. RefreshRuntimePayload drives the rest: it makes the folders, probes them with real
 * writes, copies the payload when the release text differs from the stamp, and seeds skills and
 * .env. The order matters, because the probes need the folders, and the stamp may be written only
 * after the trees are copied. Failures of folders, probes and tree copies end the run with a
 * message for the user, while those of single files and of the stamp are ignored.
 */
#include "desktop/database/payload.h"

#include <fmt/format.h>

#include "base/path.h"
#include "os/fs.h"

namespace qv::database {

Status CopyTree(const std::string& source, const std::string& target) {
  // A source that is a plain file also counts as nothing to copy, and the target is then not even
  // made.
  if (!os::IsDir(source)) return {};
  if (Status made = os::MkdirAll(target); !made) return Errorf("{}: {}", target, made.error().Message());
  const auto entries = TRY(os::ReadDir(source));
  for (const os::DirEntry& entry : entries) {
    const std::string from = path::Join(source, entry.Name);
    const std::string to = path::Join(target, entry.Name);
    if (os::IsDir(from)) {
      // The first failure ends the whole copy and leaves in place what was copied before it. The
      // error already names the path it arose at, so it is passed up unchanged.
      TRY(CopyTree(from, to));
    } else if (Status copied = os::CopyFileTo(from, to); !copied) {
      return Errorf("{}: {}", to, copied.error().Message());
    }
  }
  return {};
}

namespace {

// A page of real bytes: a full disk still lets an empty file be made, and PostgreSQL then fails on its
// first write.
constexpr size_t kProbeSize = 4096;

Error Unwritable(const std::string& root, const Error& error) {
  // Want of room is sorted out first, since advice about permissions would not help there.
  if (error.Is(os::kErrNoSpace)) return DiskFull(root, error);
  return Errorf(
      "Quorvantelisk cannot write its state folder {} ({}). Make it writable for this user, and check that "
      "its "
      "disk is neither full nor mounted read-only, then Retry.",
      root, error.Message());
}

}  // namespace

Status ProbeWrite(const std::string& folder) {
  const std::string bytes(kProbeSize, '\n');
  const std::string probe = path::Join(folder, ".quorvantelisk-write-test");
  const Status written = os::WriteFile(probe, bytes);
  // A failed write may leave a part of the file; a folder in the probe's place is not ours to remove.
  if (written || os::IsRegularFile(probe)) os::Remove(probe).Ignore();
  // The caller learns how the write went; a probe that could not be removed is not reported.
  return written;
}

Error DiskFull(const std::string& folder, const Error& error) {
  return Errorf(
      "The disk that holds {} is full ({}). Free some space on it, then Retry: until then the database and "
      "the tasks cannot write.",
      folder, error.Message());
}

Status MakeStateFolder(const std::string& root, const std::string& folder) {
  const Status made = os::MkdirAll(folder);
  if (made) return {};
  // Looks for the file in the way by climbing from the folder towards the root. With root /s and
  // folder /s/logs/tasks it tests /s/logs/tasks, then /s/logs, and stops at /s, which is no longer
  // than the root. The second condition ends the climb where a path is its own parent, which would
  // otherwise loop forever.
  for (std::string at = folder; at.size() > root.size() && at != path::Dir(at); at = path::Dir(at)) {
    if (os::Exists(at) && !os::IsDir(at)) {
      return Errorf(
          "{} is a file where Quorvantelisk keeps a folder: move it aside or delete it, then Retry.", at);
    }
  }
  return Unwritable(root, made.error());
}

Status ProbeWritable(const std::string& root, const std::string& folder) {
  if (Status written = ProbeWrite(folder); !written) return Unwritable(root, written.error());
  return {};
}

Status RefreshRuntimePayload(const startup::ShellPaths& paths) {
  // Making "tasks" also makes the log folder above it, which the probes below write into.
  for (const std::string& folder : {path::Join(paths.LogsDir, "tasks"), paths.RunDir}) {
    TRY(MakeStateFolder(paths.Root, folder));
  }
  for (const std::string& folder : {paths.Root, paths.LogsDir, paths.RunDir})
    TRY(ProbeWritable(paths.Root, folder));
  // PostgreSQL writes its lock file into the data folder, and without it refuses to start at all.
  if (paths.Pg && os::IsDir(paths.Pg->DataDir)) {
    if (Status written = ProbeWrite(paths.Pg->DataDir); !written) {
      if (written.error().Is(os::kErrNoSpace)) return DiskFull(paths.Pg->DataDir, written.error());
      return Errorf(
          "Quorvantelisk cannot write its database folder {} ({}), where PostgreSQL keeps its lock file. "
          "Make it and what it holds writable for this user, and check that its disk is neither full nor "
          "mounted read-only, then Retry.",
          paths.Pg->DataDir, written.error().Message());
    }
  }
  const std::string release_file = path::Join(paths.Runtime, "release.env");
  const std::string stamp = path::Join(paths.Root, ".runtime-payload");
  // A file that cannot be read counts as empty text. Without a release.env and without a stamp the
  // two are equal, and nothing is copied.
  const std::string release = os::ReadFile(release_file).value_or("");
  if (release != os::ReadFile(stamp).value_or("")) {
    for (const char* folder : {"docs", "scripts", "database", "config"}) {
      TRY(CopyTree(path::Join(paths.Runtime, folder), path::Join(paths.Root, folder)));
    }
    for (const char* file : {"version.json", "release.env"}) {
      os::CopyFileTo(path::Join(paths.Runtime, file), path::Join(paths.Root, file)).Ignore();
    }
    // Written last: a CopyTree that fails returns before this, so the stamp keeps its old text and
    // the next run copies again. If the stamp itself cannot be written, the next run merely
    // repeats the copy.
    os::WriteFile(stamp, release).Ignore();
  }
  const std::string skills = path::Join(paths.Root, "skills");
  // The folder's existence decides, not its content, so a skill that the user deleted does not
  // come back.
  if (!os::Exists(skills)) TRY(CopyTree(path::Join(paths.Runtime, "share", "skills"), skills));
  // Owner-only, as the worker writes it: the file comes to hold secrets.
  if (!os::Exists(paths.EnvFile)) os::WriteFile(paths.EnvFile, kStarterEnv, os::kPrivateFile).Ignore();
  return {};
}

}  // namespace qv::database
