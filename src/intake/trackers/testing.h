#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/sync.h"
#include "intake/trackers/integration.h"

namespace qv::test {

// A tracker that hands out the items it is given, and remembers how it was asked.
//
//   test::FakeTracker tracker;
//   tracker.Items({{.ExternalID = "1", .Key = "1", .Rev = "1", .Title = "Crash"}});
//   RunSync(ctx, pool, log, id, {}, result, tracker.Factory());
class FakeTracker {
 public:
  void Items(std::vector<connectors::Item> items) { state_->Lock()->Items = std::move(items); }
  void Fail(std::string message) { state_->Lock()->Failure = std::move(message); }
  // Each fetch waits until this many have begun.
  void Rendezvous(size_t fetches) { state_->Lock()->Rendezvous = fetches; }

  std::vector<connectors::Query> Queries() const { return state_->Lock()->Queries; }
  std::vector<connectors::Config> Configs() const { return state_->Lock()->Configs; }

  trackers::ConnectorFactory Factory() const {
    return
        [state = state_](std::string_view kind,
                         const connectors::Config& config) -> Result<std::unique_ptr<connectors::Connector>> {
          state->Lock()->Configs.push_back(config);
          return std::make_unique<Connector>(state, std::string(kind));
        };
  }

 private:
  struct State {
    std::vector<connectors::Item> Items;
    std::string Failure;
    size_t Rendezvous = 0;
    std::shared_ptr<Event> AllBegun = std::make_shared<Event>();
    std::vector<connectors::Query> Queries;
    std::vector<connectors::Config> Configs;
  };

  class Connector final : public connectors::Connector {
   public:
    Connector(std::shared_ptr<Guarded<State>> state, std::string kind)
        : state_(std::move(state)), kind_(std::move(kind)) {}

    Result<std::vector<connectors::Item>> Fetch(const Context& ctx,
                                                const connectors::Query& query) const override {
      std::shared_ptr<Event> all_begun;
      size_t wanted = 0;
      {
        auto state = state_->Lock();
        state->Queries.push_back(query);
        if (!state->Failure.empty()) return Error(state->Failure);
        all_begun = state->AllBegun;
        wanted = state->Rendezvous;
        if (state->Queries.size() >= wanted) all_begun->Set();
      }
      if (wanted > 1 && !all_begun->WaitFor(ctx, std::chrono::seconds(10))) return Error("no rendezvous");
      return state_->Lock()->Items;
    }
    std::string_view KindID() const override { return kind_; }
    Status Test(const Context&, connectors::Info& info) const override {
      info.Project = "fake";
      return {};
    }

   private:
    std::shared_ptr<Guarded<State>> state_;
    std::string kind_;
  };

  std::shared_ptr<Guarded<State>> state_ = std::make_shared<Guarded<State>>();
};

}  // namespace qv::test
