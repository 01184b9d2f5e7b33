/*
 * Asks the image-watch route for its answer before a watch starts, while it runs and after its
 * host reports it done. The fixture passes its own watch set to the route, so the test starts
 * watches in the very set that the route reads.
 */
#include "api/artifacts/image_watch.h"

#include <memory>

#include <gtest/gtest.h>

#include "api/testing.h"
#include "artifacts/imagewatch/testing.h"
#include "base/time.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qv::api::artifacts {
namespace {

class ImageWatchRouteTest : public test::RouteTest {
 protected:
  // Stops what still runs before the members are destroyed, as a test that fails half-way leaves
  // its watch running.
  ~ImageWatchRouteTest() override { watches_.StopAll(10s); }

  imagewatch::WatchSet watches_;
  test::TempDir folder_;
  // Declared after watches_, to which the route holds a reference: members are destroyed in
  // reverse order, so the client goes first.
  const test::ApiClient api_ = Serve([this](Router& router, const Deps& deps) {
                                 RegisterImageWatch(router, deps, watches_);
                               }).WithoutToken();
};

TEST_F(ImageWatchRouteTest, ShowsARunningWatchAndOnlyThat) {
  EXPECT_EQ(api_.Get("/internal/tasks/IMG-1/image-watch").JSON(),
            json::Value(json::Object{{"active", false}}));

  const Time started = std::chrono::floor<std::chrono::milliseconds>(Clock::System().Now()) + 250ms;
  imagewatch::WatchState state{.TaskKey = "IMG-1",
                               .Folder = folder_.Path(),
                               .Mode = "ocr",
                               .MaxHours = 0.5,
                               .ResultDir = folder_.Path(),
                               .StartedAt = started};
  state.Processed.resize(3);
  // One pending and one in flight make the "pending" of 2 expected below; the three processed are
  // its "count".
  state.Pending.resize(1);
  state.InFlight.resize(1);
  auto host = std::make_unique<test::RecordingWatchHost>();
  host->State->Lock()->Status = "running";
  // The host is moved into the watch, so this shared state is how the test changes the status
  // later.
  const auto calls = host->State;
  ASSERT_TRUE(watches_.Start(std::make_shared<imagewatch::Watch>(state, std::move(host), log_.Logger())));

  const test::ApiResponse shown = api_.Get("/internal/tasks/IMG-1/image-watch");
  ASSERT_EQ(shown.Status, 200);
  EXPECT_EQ(shown.JSON(), json::Value(json::Object{{"active", true},
                                                   {"folder", folder_.Path()},
                                                   {"mode", "ocr"},
                                                   {"count", 3},
                                                   {"pending", 2},
                                                   {"since", FormatRFC3339Nano(started)},
                                                   {"max_hours", 0.5}}));

  calls->Lock()->Status = "done";
  // The watch notices the new status in its own time, hence the wait until the set has dropped it.
  EXPECT_TRUE(test::Eventually([&] { return watches_.Get("IMG-1") == nullptr; }));
  EXPECT_EQ(api_.Get("/internal/tasks/IMG-1/image-watch").JSON(),
            json::Value(json::Object{{"active", false}}));
}

}  // namespace
}  // namespace qv::api::artifacts
