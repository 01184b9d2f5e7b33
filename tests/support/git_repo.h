#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/proc/proc.h"
#include "support/temp_dir.h"

namespace qv::test {

// A real git repository. Copies name the same one. A git command that fails throws, which fails the test.
// Commits are by "Test Author <author@example.test>", an identity that is not written to any configuration.
//
//   GitRepo repo = GitRepo::Create({{"main.cpp", "int main() {}\n"}});
//   GitRepo origin = repo.AddRemote();
//   ...
//   EXPECT_EQ(origin.Show("agent/X-1", "main.cpp"), ...);
class GitRepo {
 public:
  using Files = std::map<std::string, std::string>;

  // These make a repository on the branch "main" in a temporary folder that goes with the last copy.
  static GitRepo Create(const Files& first_commit = {{"README.md", "# Test\n"}});
  static GitRepo CreateEmpty();
  static GitRepo CreateBare();
  // A bare repository that holds one commit, for use as a clone URL.
  static GitRepo CreateRemote(const Files& first_commit = {{"README.md", "# Test\n"}});
  // A bare repository of `count` Python files of about 2 KB, twenty to a folder: a small service to deliver
  // to.
  static GitRepo CreateServiceRemote(int count);

  // A repository without commits in a folder of the test's choosing, which is created.
  static GitRepo Init(std::string_view path);

  // An existing repository or worktree, such as one made by the code under test.
  explicit GitRepo(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  std::string Path(std::string_view name) const;

  // Standard output without the line ends that close it.
  std::string Git(const proc::Argv& arguments) const;
  // For a command that may fail.
  proc::Output TryGit(const proc::Argv& arguments) const;

  // Files of the working tree. Write creates missing folders.
  void Write(std::string_view name, std::string_view content) const;
  std::string Read(std::string_view name) const;

  // Writes the files, commits every change of the working tree, and gives the commit's id.
  std::string Commit(const Files& files, std::string_view message = "change") const;

  // Makes a bare repository, adds it under `name` and pushes the current branch to it as upstream.
  GitRepo AddRemote(std::string_view name = "origin");
  GitRepo Clone() const;
  // Commits to a branch of this bare repository from a fresh clone, as somebody else would. A new branch
  // starts at HEAD.
  std::string PushCommit(std::string_view branch, const Files& files,
                         std::string_view message = "change") const;

  std::string Rev(std::string_view ref = "HEAD") const;
  bool HasRef(std::string_view ref) const;
  std::string CurrentBranch() const;
  std::vector<std::string> Branches() const;
  // The exact content of a file at `ref`, and all the paths there.
  std::string Show(std::string_view ref, std::string_view name) const;
  std::vector<std::string> Tree(std::string_view ref = "HEAD") const;
  // The subject lines of a revision range, newest first.
  std::vector<std::string> Subjects(std::string_view range = "HEAD") const;
  bool IsClean() const;

 private:
  static GitRepo InTempDir(std::string_view name);
  std::string RawGit(const proc::Argv& arguments) const;

  std::string path_;
  // The folders of this repository and of the remotes that it made.
  std::vector<std::shared_ptr<TempDir>> owned_;
};

}  // namespace qv::test
