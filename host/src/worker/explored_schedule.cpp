/*
 * Turns one seeded random stream into the host's choices, each taken by draw(). A request is first
 * planned by planRequest(); one that is held is entered through held() and stays in the list until
 * takeHeld() removes it, at a transition or a settled point. Since all draws share the stream,
 * adding, dropping or reordering one changes every later choice of the same schedule. One mutex
 * guards the stream, the held list and the settling flag.
 */
#include "worker/explored_schedule.h"

#include <array>
#include <vector>

#include "common/thread_role.h"

namespace jeq::host {
namespace {

// The stream's seed: the run's seed and the schedule's number, each as two
// 32-bit words, through std::seed_seq, whose mixing the standard fixes (as
// it fixes std::mt19937_64), so a schedule draws alike on every platform.
std::mt19937_64 streamOf(std::uint64_t seed, std::uint64_t number) {
  constexpr unsigned kWord = 32;
  std::seed_seq words{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> kWord),
                      static_cast<std::uint32_t>(number),
                      static_cast<std::uint32_t>(number >> kWord)};
  return std::mt19937_64(words);
}

// The index drawn here is cast to `Report`, so the words must keep the order of its enumerators.
constexpr const char* kReportWords[] = {"reported inside the request",
                                        "reported on the reporting thread", "held"};
constexpr const char* kDelayWords[] = {"at once", "after half the delay", "after the delay"};
constexpr const char* kHeldWords[] = {"until the next transition", "across 1 transition",
                                      "across 2 transitions", "until the next settled point",
                                      "until the client is unregistered and released"};
// Runs parallel to `kHeldWords`: the same index picks the count here and its word there.
constexpr std::array<int, 5> kHeldFor = {0, 1, 2, ExploredSchedule::kUntilSettled,
                                         ExploredSchedule::kUntilReleased};
// The word of each choice of `words`.
template <std::size_t N>
auto wordOf(const char* const (&words)[N]) {
  // Keeps a reference to the array, so `words` must outlive the returned function; the tables here
  // are static.
  return [&words](std::size_t choice) { return words[choice]; };
}

constexpr const char* kDeliveryWords[] = {"settled", "delivered without settling"};

}  // namespace

ExploredSchedule::ExploredSchedule(std::uint64_t seed, std::uint64_t number,
                                   std::chrono::milliseconds longestDelay, Timeline& timeline)
    : number_(number),
      longestDelay_(longestDelay),
      timeline_(timeline),
      stream_(streamOf(seed, number)) {}

ExploredSchedule::RequestPlan ExploredSchedule::planRequest(const std::string& request) {
  RequestPlan plan;
  plan.report = static_cast<Report>(draw(request, std::size(kReportWords), wordOf(kReportWords)));
  if (plan.report == Report::delayed) {
    const std::size_t step = draw(request + " delay", std::size(kDelayWords), wordOf(kDelayWords));
    // Multiplies before halving: with a longest delay of 25 ms, step 1 gives 12 ms and step 2 the
    // full 25 ms.
    plan.delay = longestDelay_ * static_cast<int>(step) / 2;
    plan.delaySteps = static_cast<int>(step);
  } else if (plan.report == Report::held) {
    plan.heldFor = kHeldFor.at(draw(request + " held", kHeldFor.size(), wordOf(kHeldWords)));
    const std::lock_guard<std::mutex> lock(mutex_);
    // Overrides the count only after it was drawn, so the stream advances equally whether or not
    // the flag is set. The timeline still shows the drawn word.
    if (keptSettled_) {
      plan.heldFor = 0;
    }
  }
  return plan;
}

void ExploredSchedule::keepTransitionsSettled(bool kept) {
  const std::lock_guard<std::mutex> lock(mutex_);
  keptSettled_ = kept;
}

bool ExploredSchedule::deliverUnsettled(int state) {
  // Choice 1 is the second word of `kDeliveryWords`.
  return draw("state " + std::to_string(state), std::size(kDeliveryWords),
              wordOf(kDeliveryWords)) == 1;
}

void ExploredSchedule::held(int place, int heldFor) {
  const std::lock_guard<std::mutex> lock(mutex_);
  held_.push_back(Held{place, heldFor});
}

std::vector<int> ExploredSchedule::dueAfterTransition() {
  // Takes the zeros before counting down, so a count of 2 becomes 1, then 0, and is reported on
  // the third call.
  std::vector<int> due = takeHeld([](const Held& h) { return h.heldFor == 0; });
  const std::lock_guard<std::mutex> lock(mutex_);
  for (Held& h : held_) {
    // Both sentinels are left out of the count: `kUntilReleased` is negative, and `kUntilSettled`
    // has to keep its value.
    if (h.heldFor > 0 && h.heldFor != kUntilSettled) {
      --h.heldFor;
    }
  }
  return due;
}

std::vector<int> ExploredSchedule::dueAtSettledPoint(bool released) {
  // Requests with transitions left to count are taken as well, since a settled point ends their
  // hold early.
  return takeHeld([released](const Held& h) { return released || h.heldFor != kUntilReleased; });
}

template <typename Due>
std::vector<int> ExploredSchedule::takeHeld(Due due) {
  std::vector<int> places;
  {
    // The lock ends with this block because draw() below locks the same mutex, which is not
    // recursive.
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto h = held_.begin(); h != held_.end();) {
      if (due(*h)) {
        places.push_back(h->place);
        h = held_.erase(h);
      } else {
        ++h;
      }
    }
  }
  // A drawn order: each report in turn is drawn from those still left.
  std::vector<int> order;
  while (!places.empty()) {
    // A lone request is taken without a draw. For places 4, 7 and 9, a draw of 1 reports 7 first,
    // and the next draw is between 4 and 9.
    const std::size_t next =
        places.size() == 1
            ? 0
            : draw("held report of " + std::to_string(places.size()), places.size(),
                   [&places](std::size_t i) { return "request " + std::to_string(places[i]); });
    order.push_back(places[next]);
    places.erase(places.begin() + static_cast<std::ptrdiff_t>(next));
  }
  return order;
}

template <typename Word>
std::size_t ExploredSchedule::draw(const std::string& what, std::size_t choices, Word word) {
  std::size_t choice = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The remainder keeps the choice below `choices`, which must not be 0.
    choice = static_cast<std::size_t>(stream_() % choices);
  }
  // Recorded after the lock is released and the number is taken, so a disabled timeline leaves the
  // choices unchanged.
  if (timeline_.enabled()) {
    timeline_.instant(currentThreadRole(), what + ": " + std::string(word(choice)),
                      Timeline::Clock::now(),
                      {{"schedule", number_}, {"decision", what}, {"choice", choice}});
  }
  return choice;
}

}  // namespace jeq::host
