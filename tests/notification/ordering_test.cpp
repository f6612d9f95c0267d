// The notification's own memory ordering, with nothing else to synchronise
// through: a report whose callback throws writes plain data, and a report on
// another thread that claims the notification after it reads that data. Only
// the claim (taken with acquire) and the move to "failed" (stored with
// release) order the two, so ThreadSanitizer reports a race on the data if
// either is relaxed; in every build the retry must see what the failed
// report wrote.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "server_done_notification.h"

namespace jeq::test {
namespace {

using qel::dvcprx::jeq::ServerDoneNotification;

// Written by the failing report's callback, read by the retry's; plain on
// purpose. Both reach it through the callback's capture, never through a
// lock or an atomic of the test.
struct Handover {
  int written = 0;
  int seen = -1;
  std::thread::id failingThread;
};

TEST(NotificationOrdering, ARetryOnAnotherThreadSeesWhatTheFailedReportWrote) {
  auto notification = std::make_shared<ServerDoneNotification>();
  Handover handover;
  std::promise<void> failing;
  std::future<void> failingSeen = failing.get_future();
  // The retry thread starts only once the failing report holds the claim,
  // and from then on learns of its end through the notification alone.
  notification->callback = [&handover, &failing, raw = notification.get()] {
    if (std::this_thread::get_id() == handover.failingThread) {
      failing.set_value();
      handover.written = 42;
      throw std::runtime_error("the first report fails");
    }
    handover.seen = handover.written;
    raw->callback = nullptr;
  };

  std::thread first;
  std::thread retry;
  {
    std::promise<std::thread::id> id;
    std::future<std::thread::id> idSeen = id.get_future();
    first = std::thread([&notification, idSeen = std::move(idSeen)]() mutable {
      idSeen.wait();
      EXPECT_THROW(notification->serverDone(), std::runtime_error);
    });
    handover.failingThread = first.get_id();
    id.set_value(first.get_id());
  }
  ASSERT_EQ(failingSeen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::atomic<int> refusals{0};
  retry = std::thread([&notification, &refusals] {
    for (;;) {
      try {
        notification->serverDone();
        return;
      } catch (const std::bad_function_call&) {
        // The failing report still holds the claim.
        refusals.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::yield();
      }
    }
  });
  retry.join();
  first.join();

  EXPECT_EQ(handover.seen, 42);
  EXPECT_FALSE(notification->callback);
  EXPECT_THROW(notification->serverDone(), std::bad_function_call) << "the notification is spent";
}

}  // namespace
}  // namespace jeq::test
