// The token scheduler: seeds, the PCT choice of the next holder, replay of a
// multi-threaded program, holders blocked outside the platform, leaving
// participants, and the threaded active objects with and without a
// scheduler.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel/iface/ao/IObjectFactory.h"
#include "qel/platform/active_objects.h"
#include "qel/platform/schedule.h"

namespace qel::platform {

void PrintTo(const ScheduleDecision& decision, std::ostream* os) { *os << describe(decision); }

namespace {

using qel::iface::ao::IAction;
using qel::iface::ao::IActiveObject;
using Kind = ScheduleDecision::Kind;
using std::chrono::milliseconds;

constexpr std::chrono::seconds kGenerous{20};
// A bound no holder of a test that replays reaches: only a lost token would.
constexpr milliseconds kNeverBlocked{10'000};

// Waits for `done` up to kGenerous; a test whose threads hang cannot end
// cleanly, so it stops the executable with the reason.
template <typename T>
T finishOrAbort(std::future<T>& done, const char* what) {
  if (done.wait_for(kGenerous) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish within " << kGenerous.count() << " s";
    std::abort();
  }
  return done.get();
}

// Joins `threads`, or stops the executable if they do not end within
// kGenerous.
void joinOrAbort(std::vector<std::thread>& threads, const char* what) {
  std::promise<void> joined;
  std::future<void> done = joined.get_future();
  std::thread joiner([&threads, &joined] {
    for (std::thread& t : threads) {
      t.join();
    }
    joined.set_value();
  });
  finishOrAbort(done, what);
  joiner.join();
}

class FunctionAction : public IAction {
 public:
  explicit FunctionAction(std::function<void()> run) : run_(std::move(run)) {}
  void execute() override { run_(); }

 private:
  std::function<void()> run_;
};

void post(IActiveObject& object, std::function<void()> run) {
  object.enqueue(std::make_shared<FunctionAction>(std::move(run)));
}

std::shared_ptr<Scheduler> newScheduler(ScheduleSeed seed, milliseconds bound = kNeverBlocked,
                                        unsigned changePoints = 3,
                                        std::uint64_t expectedSteps = 100) {
  SchedulerOptions options;
  options.seed = seed;
  options.blockedBound = bound;
  options.changePoints = changePoints;
  options.expectedSteps = expectedSteps;
  return std::make_shared<Scheduler>(options);
}

std::vector<ScheduleDecision> ofKind(const std::vector<ScheduleDecision>& decisions, Kind kind) {
  std::vector<ScheduleDecision> picked;
  std::copy_if(decisions.begin(), decisions.end(), std::back_inserter(picked),
               [kind](const ScheduleDecision& d) { return d.kind == kind; });
  return picked;
}

// The index of the first decision of `kind` for `thread`, or the size.
std::size_t firstOf(const std::vector<ScheduleDecision>& decisions, Kind kind,
                    const std::string& thread) {
  return static_cast<std::size_t>(std::find_if(decisions.begin(), decisions.end(),
                                               [&](const ScheduleDecision& d) {
                                                 return d.kind == kind && d.thread == thread;
                                               }) -
                                  decisions.begin());
}

class SchedulerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    installScheduler(nullptr);
    EXPECT_TRUE(waitForNoActiveObjects(kGenerous)) << "an active object's thread did not end";
  }
};

struct SeedCase {
  const char* text;
  std::optional<ScheduleSeed> parsed;
};

class ScheduleSeedTest : public ::testing::TestWithParam<SeedCase> {};

TEST_P(ScheduleSeedTest, ParsesAndPrintsBack) {
  const SeedCase& c = GetParam();
  const std::optional<ScheduleSeed> parsed = ScheduleSeed::parse(c.text);
  ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
  if (parsed) {
    EXPECT_EQ(*parsed, *c.parsed);
    EXPECT_EQ(ScheduleSeed::parse(parsed->toString()), parsed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ScheduleSeedTest,
    ::testing::Values(SeedCase{"5a3c:137", ScheduleSeed{0x5a3c, 137}},
                      SeedCase{"5A3C", ScheduleSeed{0x5a3c, 0}},
                      SeedCase{"0:0", ScheduleSeed{0, 0}},
                      SeedCase{"ffffffffffffffff:18446744073709551615",
                               ScheduleSeed{~std::uint64_t{0}, ~std::uint64_t{0}}},
                      SeedCase{"", std::nullopt}, SeedCase{":1", std::nullopt},
                      SeedCase{"5a3c:", std::nullopt}, SeedCase{"5a3c:1:2", std::nullopt},
                      SeedCase{"0x5a3c", std::nullopt}, SeedCase{"5a3g", std::nullopt},
                      SeedCase{"-1", std::nullopt}, SeedCase{"5a3c:+1", std::nullopt},
                      SeedCase{"5a3c:1a", std::nullopt},
                      SeedCase{"10000000000000000", std::nullopt},
                      SeedCase{"1:18446744073709551616", std::nullopt}));

TEST(ScheduleSeed, PrintsSeedInHexAndIndexInDecimal) {
  EXPECT_EQ((ScheduleSeed{0x5a3c, 137}).toString(), "5a3c:137");
  EXPECT_EQ((ScheduleSeed{0, 0}).toString(), "0:0");
}

// The draws of a seed, fixed by the standard's std::mt19937_64: the same on
// every CPU. A change of the mixing or the reduction changes them.
TEST(SchedulerDraws, AreTheSameOnEveryCpu) {
  const auto scheduler = newScheduler(ScheduleSeed{0x5a3c, 137}, kNeverBlocked, 3, 1000);
  EXPECT_THAT(scheduler->changePoints(), ::testing::ElementsAre(216, 318, 416));
  std::vector<unsigned> choices(8);
  for (unsigned& choice : choices) {
    choice = scheduler->choose("draw", 3);
  }
  EXPECT_THAT(choices, ::testing::ElementsAre(0, 2, 0, 1, 1, 2, 2, 1));
}

TEST(SchedulerDraws, ChangePointsFollowTheSeedWithinTheExpectedSteps) {
  const std::vector<std::uint64_t> first =
      newScheduler({7, 1}, kNeverBlocked, 5, 40)->changePoints();
  EXPECT_EQ(newScheduler({7, 1}, kNeverBlocked, 5, 40)->changePoints(), first);
  EXPECT_NE(newScheduler({7, 2}, kNeverBlocked, 5, 40)->changePoints(), first);
  EXPECT_NE(newScheduler({8, 1}, kNeverBlocked, 5, 40)->changePoints(), first);
  ASSERT_EQ(first.size(), 5U);
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  EXPECT_GE(first.front(), 1U);
  EXPECT_LE(first.back(), 40U);
}

TEST(SchedulerDraws, ChooseIsRecordedAndRefusesNoOptions) {
  const auto scheduler = newScheduler({1, 0});
  EXPECT_EQ(scheduler->choose("only", 1), 0U);
  EXPECT_THROW(scheduler->choose("none", 0), std::invalid_argument);
  EXPECT_THAT(scheduler->decisions(),
              ::testing::ElementsAre(ScheduleDecision{Kind::kChoice, 0, "", "only", 0}));
  SchedulerOptions noSteps;
  noSteps.expectedSteps = 0;
  EXPECT_THROW(Scheduler{noSteps}, std::invalid_argument);
}

// PCT, worked out by hand from the recorded priorities and change points:
// participants reserved in order (the first one reserved while the token is
// free holds it at once), each making `points` points and then leaving; the
// token goes to the ready participant of highest priority, and the one that
// makes a change-point step drops below all others.
std::vector<std::string> pctGrants(std::vector<std::string> names,
                                   std::vector<std::uint64_t> priorities,
                                   const std::vector<std::uint64_t>& changePoints, int points) {
  std::vector<int> left(names.size(), points);
  std::vector<bool> gone(names.size(), false);
  std::vector<std::string> grants{names.front()};
  std::size_t holder = 0;
  std::uint64_t step = 0;
  std::uint64_t lowered = changePoints.size();
  std::size_t nextChange = 0;
  for (;;) {
    ++step;
    while (nextChange < changePoints.size() && changePoints[nextChange] <= step) {
      ++nextChange;
      priorities[holder] = lowered--;
    }
    if (left[holder]-- == 0) {
      gone[holder] = true;
    }
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!gone[i] && (!best || priorities[i] > priorities[*best])) {
        best = i;
      }
    }
    if (!best) {
      return grants;
    }
    holder = *best;
    grants.push_back(names[holder]);
  }
}

class PctOrderTest : public SchedulerTest, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(PctOrderTest, GrantsFollowPrioritiesAndChangePoints) {
  constexpr int kPoints = 4;
  const std::vector<std::string> names{"p1", "p2", "p3"};
  const auto scheduler = newScheduler({GetParam(), 0}, kNeverBlocked, 3, 15);
  std::vector<ParticipantTicket> tickets;
  tickets.reserve(names.size());
  for (const std::string& name : names) {
    tickets.push_back(reserveParticipant(scheduler, name));
  }
  std::vector<std::thread> threads;
  threads.reserve(tickets.size());
  for (ParticipantTicket& ticket : tickets) {
    threads.emplace_back([t = std::move(ticket)]() mutable {
      const ScheduledThread self(std::move(t));
      for (int i = 0; i < kPoints; ++i) {
        schedulePoint("point");
      }
    });
  }
  joinOrAbort(threads, "the participants");

  const std::vector<ScheduleDecision> decisions = scheduler->decisions();
  std::vector<std::uint64_t> priorities;
  for (const ScheduleDecision& join : ofKind(decisions, Kind::kJoin)) {
    priorities.push_back(join.value);
  }
  ASSERT_EQ(priorities.size(), names.size());
  std::vector<std::string> granted;
  for (const ScheduleDecision& grant : ofKind(decisions, Kind::kGrant)) {
    granted.push_back(grant.thread);
  }
  EXPECT_EQ(granted, pctGrants(names, priorities, scheduler->changePoints(), kPoints));
  EXPECT_EQ(ofKind(decisions, Kind::kChangePoint).size(), 3U);
  EXPECT_EQ(scheduler->steps(), names.size() * (kPoints + 1));
}

INSTANTIATE_TEST_SUITE_P(Seeds, PctOrderTest, ::testing::Values(1, 2, 3, 0x5a3c, 0xdeadbeef));

// Two active objects and a driver thread post chains of hops to each other,
// and the host-side thread waits for them: a small multi-threaded program,
// all of whose waits are the platform's.
std::vector<ScheduleDecision> runPingPong(ScheduleSeed seed) {
  constexpr int kChains = 4;
  constexpr int kHops = 6;
  const auto scheduler = newScheduler(seed);
  installScheduler(scheduler);
  {
    const ScheduledThread self("main");
    std::mutex mutex;
    std::condition_variable changed;
    int chainsDone = 0;
    bool driverDone = false;
    std::shared_ptr<IActiveObject> objects[2] = {threadedObjectFactory()->createActiveObject(),
                                                 threadedObjectFactory()->createActiveObject()};
    std::function<void(int, int)> hop = [&](int at, int hopsLeft) {
      scheduler->choose("hop", 3);
      if (hopsLeft == 0) {
        const std::lock_guard<std::mutex> lock(mutex);
        ++chainsDone;
        changed.notify_all();
        return;
      }
      post(*objects[1 - at], [&hop, at, hopsLeft] { hop(1 - at, hopsLeft - 1); });
    };
    const auto startChain = [&](int at) { post(*objects[at], [&hop, at] { hop(at, kHops); }); };
    std::thread driver([&, ticket = reserveParticipant(scheduler, "driver")]() mutable {
      const ScheduledThread participant(std::move(ticket));
      for (int i = 0; i < kChains / 2; ++i) {
        startChain(i % 2);
        schedulePoint("driver posted");
      }
      const std::lock_guard<std::mutex> lock(mutex);
      driverDone = true;
      changed.notify_all();
    });
    for (int i = 0; i < kChains / 2; ++i) {
      startChain(1 - i % 2);
      schedulePoint("main posted");
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      waitFor(
          changed, lock, [&] { return chainsDone == kChains && driverDone; }, "main waits");
    }
    driver.join();
  }
  installScheduler(nullptr);
  return scheduler->decisions();
}

TEST_F(SchedulerTest, TheSameSeedGivesTheSameDecisions) {
  const std::vector<ScheduleDecision> first = runPingPong({0x5a3c, 1});
  ASSERT_EQ(ofKind(first, Kind::kBlockedOutside).size(), 0U)
      << "a wait of the program lost the token";
  for (int run = 0; run < 10; ++run) {
    ASSERT_EQ(runPingPong({0x5a3c, 1}), first) << "run " << run;
  }
  const auto grantsAtActions = std::count_if(first.begin(), first.end(), [](const auto& d) {
    return d.kind == Kind::kGrant && d.what == "action";
  });
  EXPECT_EQ(grantsAtActions, 4 * 7) << "every action of the active objects is a point";
  std::vector<std::string> joined;
  for (const ScheduleDecision& join : ofKind(first, Kind::kJoin)) {
    joined.push_back(join.thread);
  }
  EXPECT_THAT(joined, ::testing::ElementsAre("main", "ao-1", "ao-2", "driver"));
  EXPECT_EQ(ofKind(first, Kind::kChoice).size(), 4U * 7U);
}

// The holders of one schedule, one letter each: m(ain), d(river), ao-1, ao-2.
std::string grantedLetters(const std::vector<ScheduleDecision>& decisions) {
  std::string letters;
  for (const ScheduleDecision& grant : ofKind(decisions, Kind::kGrant)) {
    letters += grant.thread.back();
  }
  return letters;
}

// The schedule of 5a3c:1 as this build draws it on x86-64, aarch64 and
// armhf: neither the width of a word nor the CPU's order of memory changes a
// decision. (A change of the active objects' points changes it too.)
TEST_F(SchedulerTest, TheProgramsScheduleIsTheSameOnEveryCpu) {
  EXPECT_EQ(
      grantedLetters(runPingPong({0x5a3c, 1})),
      "n1n11n121n211n21n2nrn2rn2n2nrn21n2n2n1n2n2n1n2n2n1n2n2n1n2n2n1n2n2n1n2n2n1n2n2n1n21n2n2"
      "n1n2n2n1n2n1n");
}

// Every schedule of the program ends without a hand-over: no wait of the
// active objects or of the program loses the token, whatever the order.
TEST_F(SchedulerTest, EverySeedRunsTheProgramWithoutLosingTheToken) {
  for (std::uint64_t index = 0; index < 300; ++index) {
    const std::vector<ScheduleDecision> decisions = runPingPong({0x5eed, index});
    ASSERT_EQ(ofKind(decisions, Kind::kBlockedOutside).size(), 0U) << "schedule " << index;
  }
}

TEST_F(SchedulerTest, DifferentSeedsGiveDifferentDecisions) {
  const std::vector<ScheduleDecision> first = runPingPong({0x5a3c, 1});
  EXPECT_NE(runPingPong({0x5a3c, 2}), first);
  EXPECT_NE(runPingPong({0x5a3d, 1}), first);
}

TEST_F(SchedulerTest, AnObserverSeesEveryDecisionInOrder) {
  const auto scheduler = newScheduler({3, 3});
  std::vector<ScheduleDecision> seen;
  scheduler->setObserver([&seen](const ScheduleDecision& d) { seen.push_back(d); });
  {
    const ScheduledThread self(reserveParticipant(scheduler, "main"));
    schedulePoint("here");
    scheduler->choose("pick", 4);
  }
  EXPECT_EQ(seen, scheduler->decisions());
  EXPECT_EQ(seen.size(), 5U);
}

// How a holder blocks outside the platform, and how the other participant
// ("B") ends that block once it holds the token.
struct Rendezvous {
  std::mutex mutex;
  std::promise<void> bRuns;
  std::promise<void> bLocked;
};

struct BlockedCase {
  const char* name;
  // On B's thread before it takes its ticket.
  void (*beforeBJoins)(Rendezvous&);
  // On A while it holds the token.
  void (*blockA)(Rendezvous&, milliseconds bound);
  // On B once it holds the token.
  void (*onB)(Rendezvous&);
};

void nothing(Rendezvous& /*unused*/) {}

const BlockedCase kBlockedCases[] = {
    {"WaitOfItsOwn", nothing,
     [](Rendezvous& r, milliseconds /*bound*/) { r.bRuns.get_future().wait(); },
     [](Rendezvous& r) { r.bRuns.set_value(); }},
    {"MutexOfAnotherParticipant",
     [](Rendezvous& r) {
       r.mutex.lock();
       r.bLocked.set_value();
     },
     [](Rendezvous& r, milliseconds /*bound*/) {
       r.bLocked.get_future().wait();
       const std::lock_guard<std::mutex> lock(r.mutex);
     },
     [](Rendezvous& r) { r.mutex.unlock(); }},
    {"Sleep", nothing,
     [](Rendezvous& /*r*/, milliseconds bound) { std::this_thread::sleep_for(3 * bound); },
     nothing},
};

void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

class BlockedOutsideTest : public SchedulerTest,
                           public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(BlockedOutsideTest, IsNoticedWithinItsBoundAndTheProgramFinishes) {
  const BlockedCase& c = GetParam();
  constexpr milliseconds kBound{100};
  const auto scheduler = newScheduler({9, 9}, kBound);
  std::mutex timesMutex;
  std::optional<std::chrono::steady_clock::time_point> aGranted;
  std::optional<std::chrono::steady_clock::time_point> bGranted;
  scheduler->setObserver([&](const ScheduleDecision& d) {
    if (d.kind != Kind::kGrant) {
      return;
    }
    const std::lock_guard<std::mutex> lock(timesMutex);
    std::optional<std::chrono::steady_clock::time_point>& first =
        d.thread == "A" ? aGranted : bGranted;
    if (!first) {
      first = std::chrono::steady_clock::now();
    }
  });
  Rendezvous rendezvous;
  ParticipantTicket a = reserveParticipant(scheduler, "A");
  ParticipantTicket b = reserveParticipant(scheduler, "B");
  std::vector<std::thread> threads;
  threads.emplace_back([&, t = std::move(a)]() mutable {
    const ScheduledThread self(std::move(t));
    c.blockA(rendezvous, kBound);
    schedulePoint("after the block");
  });
  threads.emplace_back([&, t = std::move(b)]() mutable {
    c.beforeBJoins(rendezvous);
    const ScheduledThread self(std::move(t));
    c.onB(rendezvous);
  });
  joinOrAbort(threads, "the participants");

  const std::vector<ScheduleDecision> decisions = scheduler->decisions();
  const std::size_t passedOver = firstOf(decisions, Kind::kBlockedOutside, "A");
  ASSERT_LT(passedOver, decisions.size()) << "A was never taken to be blocked outside";
  EXPECT_EQ(decisions[passedOver].what, "start");
  EXPECT_LT(passedOver, firstOf(decisions, Kind::kGrant, "B"));
  const auto queuedAgain = std::find_if(decisions.begin(), decisions.end(), [](const auto& d) {
    return d.kind == Kind::kGrant && d.thread == "A" && d.what == "after the block";
  });
  EXPECT_NE(queuedAgain, decisions.end()) << "A did not queue for the token at its next point";
  const std::lock_guard<std::mutex> lock(timesMutex);
  ASSERT_TRUE(aGranted && bGranted);
  // B's grant waited for the bound: the observer saw A's grant at most a
  // little after the bound began, so half of it is a safe floor.
  EXPECT_GE(*bGranted - *aGranted, kBound / 2);
}

INSTANTIATE_TEST_SUITE_P(Blocks, BlockedOutsideTest, ::testing::ValuesIn(kBlockedCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LeaveCase {
  const char* name;
  // Ends A, the first participant, which holds the token, or makes it wait
  // inside the platform until B ran.
  void (*endA)(ParticipantTicket ticket, const std::shared_future<void>& bRan);
};

// Runs A as a participant that does `body` and leaves.
void runA(ParticipantTicket ticket, const std::function<void()>& body) {
  std::vector<std::thread> a;
  a.emplace_back([t = std::move(ticket), &body]() mutable {
    const ScheduledThread self(std::move(t));
    body();
  });
  joinOrAbort(a, "A");
}

const LeaveCase kLeaveCases[] = {
    {"ThreadLeaves",
     [](ParticipantTicket ticket, const std::shared_future<void>& /*bRan*/) {
       runA(std::move(ticket), [] {});
     }},
    {"TicketDroppedUntaken",
     [](ParticipantTicket ticket, const std::shared_future<void>& /*bRan*/) {
       ticket = ParticipantTicket();
     }},
    {"BlockedRegion",
     [](ParticipantTicket ticket, const std::shared_future<void>& bRan) {
       runA(std::move(ticket), [&bRan] {
         const BlockedRegion region("waits for B");
         bRan.wait();
       });
     }},
};

void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class LeaveTest : public SchedulerTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeaveTest, PassesTheTokenOnWithoutWaitingForTheBound) {
  const auto scheduler = newScheduler({4, 4});
  ParticipantTicket a = reserveParticipant(scheduler, "A");
  ParticipantTicket b = reserveParticipant(scheduler, "B");
  std::promise<void> bRan;
  const std::shared_future<void> ran = bRan.get_future().share();
  std::vector<std::thread> threadB;
  threadB.emplace_back([&, t = std::move(b)]() mutable {
    const ScheduledThread self(std::move(t));
    bRan.set_value();
  });
  GetParam().endA(std::move(a), ran);
  joinOrAbort(threadB, "B, waiting for the token");
  const std::vector<ScheduleDecision> decisions = scheduler->decisions();
  EXPECT_EQ(ofKind(decisions, Kind::kBlockedOutside).size(), 0U);
  EXPECT_LT(firstOf(decisions, Kind::kGrant, "A"), firstOf(decisions, Kind::kGrant, "B"));
}

INSTANTIATE_TEST_SUITE_P(Leaves, LeaveTest, ::testing::ValuesIn(kLeaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SchedulerTest, AThreadJoinsOneSchedulerAtATime) {
  const auto scheduler = newScheduler({5, 5});
  const ScheduledThread self(reserveParticipant(scheduler, "main"));
  EXPECT_TRUE(onScheduledThread());
  EXPECT_THROW(ScheduledThread(reserveParticipant(scheduler, "again")), std::logic_error);
}

// A scheduled active object still runs what a thread that is no participant
// enqueues: its idle wait sees the news while no participant runs.
TEST_F(SchedulerTest, ScheduledActiveObjectRunsWorkOfAThreadThatIsNoParticipant) {
  const auto scheduler = newScheduler({6, 6});
  installScheduler(scheduler);
  std::shared_ptr<IActiveObject> object = threadedObjectFactory()->createActiveObject();
  // Its first step is to park in its idle wait: the work comes after.
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (scheduler->steps() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the active object never went idle";
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::promise<bool> ran;
  post(*object, [&ran] { ran.set_value(onScheduledThread()); });
  std::future<bool> result = ran.get_future();
  EXPECT_TRUE(finishOrAbort(result, "the action enqueued by a thread that is no participant"))
      << "the active object's thread is no participant";
  object.reset();
  EXPECT_EQ(firstOf(scheduler->decisions(), Kind::kJoin, "ao-1"), 0U);
}

// Without a scheduler the active objects' threads are no participants, and a
// scheduler installed later or removed again takes none of them.
TEST_F(SchedulerTest, ActiveObjectsMadeWithoutASchedulerStayUnscheduled) {
  std::shared_ptr<IActiveObject> before = threadedObjectFactory()->createActiveObject();
  const auto scheduler = newScheduler({7, 7});
  installScheduler(scheduler);
  installScheduler(nullptr);
  std::shared_ptr<IActiveObject> after = threadedObjectFactory()->createActiveObject();
  installScheduler(scheduler);
  for (IActiveObject* object : {before.get(), after.get()}) {
    std::promise<bool> ran;
    post(*object, [&ran] { ran.set_value(onScheduledThread()); });
    std::future<bool> result = ran.get_future();
    EXPECT_FALSE(finishOrAbort(result, "the action"));
  }
  EXPECT_TRUE(scheduler->decisions().empty());
}

}  // namespace
}  // namespace qel::platform
