// ExploredSchedule: the host's own decisions in one schedule of --explore,
// drawn from the run's seed and the schedule's number.
//
// Each decision is one draw from a stream that depends on nothing but the
// seed and the number, so the same schedule takes the same decisions in the
// same order whenever the calls come in the same order (the token scheduler
// makes them come so). Each is recorded as a point on the timeline, on the
// track of the thread that asked, with what was decided.
//
// Thread safety: every member may be called from any thread; the stream is
// guarded by an internal mutex.
#ifndef JEQ_HOST_WORKER_EXPLORED_SCHEDULE_H
#define JEQ_HOST_WORKER_EXPLORED_SCHEDULE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/timeline.h"

namespace jeq::host {

class ExploredSchedule {
 public:
  // Where the action server reports one request.
  enum class Report {
    // Inside start or stop, on the caller's thread.
    inside,
    // On the reporting thread after `delay`.
    delayed,
    // Held, and reported later: at the point `heldFor` says, in an order
    // drawn then.
    held,
  };

  // `heldFor` of a request held until the client has been unregistered and
  // released: reported in the teardown, before the unload checks.
  static constexpr int kUntilReleased = -1;
  // `heldFor` of a request held until the next settled point: the next
  // expectation, or the scenario's end.
  static constexpr int kUntilSettled = std::numeric_limits<int>::max();

  struct RequestPlan {
    Report report = Report::delayed;
    std::chrono::milliseconds delay{0};
    // The same delay in steps of the token scheduler, 0 to 2.
    int delaySteps = 0;
    // For a held request: how many later transitions are delivered before
    // it is reported (before the next one begins), or kUntilSettled, or
    // kUntilReleased.
    int heldFor = 0;
  };

  // Schedule `number` of `seed`; delays are drawn from 0 to `longestDelay`.
  ExploredSchedule(std::uint64_t seed, std::uint64_t number, std::chrono::milliseconds longestDelay,
                   Timeline& timeline);
  ExploredSchedule(const ExploredSchedule&) = delete;
  ExploredSchedule& operator=(const ExploredSchedule&) = delete;

  // While `kept` is true, a request that is held is held only until the end
  // of its own transition (the draws are made all the same): the
  // transitions that an expectation of the scenario looks back on stay
  // settled.
  void keepTransitionsSettled(bool kept);

  // How request `request` (e.g. "start #2") is reported.
  RequestPlan planRequest(const std::string& request);

  // Whether the transition to `state` is delivered without settling (true):
  // it then does not wait for its completions and reports, nor for those of
  // the earlier transitions, and the next one comes while they may still be
  // outstanding.
  bool deliverUnsettled(int state);

  // The action server holds request `place` (its number among all requests
  // of the cycle, starts and stops together) as planned: `heldFor` of its
  // plan.
  void held(int place, int heldFor);

  // The held requests to report at the end of a transition, once its calls
  // returned: those whose `heldFor` later transitions have now been
  // delivered, in an order drawn now. Counts the transition for the others.
  std::vector<int> dueAfterTransition();

  // The held requests to report at a settled point (before an expectation,
  // at the end of the scenario): every one but those held until the client
  // is released, or with `released`, those too; in an order drawn now.
  std::vector<int> dueAtSettledPoint(bool released);

  [[nodiscard]] std::uint64_t number() const { return number_; }

 private:
  // A draw from 0 to `choices` - 1 for `what`, recorded on the timeline as
  // `what` with the word `word(choice)`.
  template <typename Word>
  std::size_t draw(const std::string& what, std::size_t choices, Word word);
  // Takes the held requests that `due` picks out of the held ones, in an
  // order drawn now.
  template <typename Due>
  std::vector<int> takeHeld(Due due);

  struct Held {
    int place;
    // Transitions still to be delivered before it is due, or
    // kUntilReleased.
    int heldFor;
  };

  const std::uint64_t number_;
  const std::chrono::milliseconds longestDelay_;
  Timeline& timeline_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::mt19937_64 stream_;
  bool keptSettled_ = false;
  std::vector<Held> held_;
};

}  // namespace jeq::host

#endif  // JEQ_HOST_WORKER_EXPLORED_SCHEDULE_H
