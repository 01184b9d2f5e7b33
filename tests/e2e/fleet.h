#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gitops/testing.h"
#include "messaging/telegram/testing.h"
#include "support/cluster.h"
#include "support/database.h"
#include "support/http_fake.h"
#include "support/worker.h"

namespace qv::test {

// Two workers with one database, vault and worktree folder, and a batch of tasks on two hosted repositories.
// Every task is granted kCanary, and its agent prints that and writes "<key>.txt".
//
// The first worker starts alone and has room for just the two victims, so a fault can be aimed at them.
class Fleet {
 public:
  static constexpr std::string_view kCanary = "yellow-bird-0f7c41d9e2";

  struct Task {
    std::string_view Key;
    size_t Host;
    std::string_view Flow;
  };
  static constexpr std::array<Task, 2> kVictims{{{"HIT-1", 0, "branch"}, {"HIT-2", 1, "commit"}}};
  static constexpr std::array<Task, 4> kBystanders{
      {{"BY-1", 0, "branch"}, {"BY-2", 0, "commit"}, {"BY-3", 1, "branch"}, {"BY-4", 1, "commit"}}};

  // `own_server` gives the fleet a database server that the test may stop.
  explicit Fleet(bool own_server);

  static std::vector<Task> Batch();
  // What an agent does with its task unless it is told otherwise: `before`, and then the work.
  static Script Work(Script before = {});

  Worker& First() { return *workers_[0]; }
  Worker& Second() { return *workers_[1]; }
  const Cluster& Server() const { return server_.value(); }
  const Database& DB() const { return *db_; }
  GitHost& HostOf(const Task& task) { return hosts_[task.Host]; }
  const BotFake& Bot() const { return bot_; }
  GitRepo WorktreeOf(const Task& task) const;

  // Scripts the first worker's first answer to a task.
  void Once(const Task& task, const Script& script);

  // As the dashboard does it, also for a retry.
  void Enqueue(const Task& task) const;
  void StartVictims();
  void StartBystanders();

  // These leave the first worker running again. A kill also ages its heartbeats, so that its jobs are
  // orphans.
  void KillFirst();
  void RestartFirst();
  // Stops it in order while the database server is stopped, with `stopping` between the signal and the end.
  // Then the server is started, unless `stopping` has done that, and so is the worker. Its heartbeats are
  // aged as after a kill, since the jobs that it could not give back are orphans.
  void StopFirstWithoutDatabase(const std::function<void()>& stopping = {});

  // Waits until the queue is empty, without sitting out a delay or a poll.
  void Drain() const;

  // Stops both in order, and expects none of their agents to be left.
  void Stop();

  // By where it was found, all that a person or a program could read: every log, table and notice, the pull
  // requests, and the answers of the routes that need no token. It stops the fleet.
  std::map<std::string, std::string> Disclosures();

 private:
  void StopInOrder(Worker& worker);
  // Keeps its log, and expects none of its agents to be left.
  void Stopped(Worker& worker);
  void AgeHeartbeats(std::string_view manager_id) const;
  std::vector<std::string> OpenTargets() const;

  std::optional<Cluster> server_;
  std::optional<Database> db_;
  std::array<GitHost, 2> hosts_;
  BotFake bot_;
  HttpFake discord_;
  TempDir worktrees_;
  std::string past_logs_;
  std::array<std::optional<Worker>, 2> workers_;
};

}  // namespace qv::test
