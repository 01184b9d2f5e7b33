#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/guarded.h"
#include "base/json.h"
#include "base/sync.h"
#include "platform/httpapi/request.h"
#include "support/http_fake.h"
#include "support/matchers.h"

namespace qv::test {

struct WorkItem {
  int64_t Rev = 1;
  std::string Title;
  std::string Description;
};

// A tracker on loopback that answers the queries and the batch reads of its work items. With a rendezvous,
// each query waits until that many have arrived.
class Tracker {
 public:
  Tracker() {
    http_.On("POST /org/{project}/_apis/wit/wiql", [this](const httpapi::Request& request) {
      AwaitOthers(request.Ctx);
      json::Array ids;
      for (const auto& [id, item] : items_.Copy()) ids.emplace_back(json::Object{{"id", id}});
      return Answer(200, json::Encode(json::Object{{"workItems", std::move(ids)}}));
    });
    http_.On("POST /org/{project}/_apis/wit/workitemsbatch", [this](const httpapi::Request& request) {
      const json::Value body = Must(json::Parse(Must(httpapi::ReadBody(request))));
      const std::map<int64_t, WorkItem> items = items_.Copy();
      json::Array value;
      for (const json::Value& id : body["ids"].Items()) {
        const WorkItem& item = items.at(id.Int());
        value.emplace_back(json::Object{{"id", id.Int()},
                                        {"rev", item.Rev},
                                        {"fields", json::Object{{"System.Title", item.Title},
                                                                {"System.Description", item.Description},
                                                                {"System.State", "New"},
                                                                {"System.WorkItemType", "Bug"},
                                                                {"System.Tags", "auth; ui"},
                                                                {"Microsoft.VSTS.Common.Priority", 2}}}});
      }
      return Answer(200, json::Encode(json::Object{{"value", std::move(value)}}));
    });
  }

  void Set(int64_t id, WorkItem item) { (*items_.Lock())[id] = std::move(item); }
  void Rendezvous(int count) { *waiting_.Lock() = count; }
  std::string URL() const { return http_.URL("/org/"); }
  const HttpFake& Http() const { return http_; }

 private:
  httpapi::Response Answer(int status, std::string body) const {
    return test::Answer(status, std::move(body));
  }

  void AwaitOthers(const Context& ctx) {
    bool wait = false;
    {
      auto waiting = waiting_.Lock();
      if (*waiting > 0 && --*waiting == 0) arrived_.Set();
      wait = *waiting > 0;
    }
    if (wait && !arrived_.WaitFor(ctx, std::chrono::seconds(10)))
      ADD_FAILURE() << "the other sync never came";
  }

  Guarded<std::map<int64_t, WorkItem>> items_;
  Guarded<int> waiting_{0};
  Event arrived_;
  HttpFake http_;
};

}  // namespace qv::test
