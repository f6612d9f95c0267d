// The floor client. See floor_client.h.
#include "floor_client.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "configure_action.h"
#include "trace/dus_trc.h"

namespace jeq::bench {
namespace {

class FloorClient final : public qel::dvcprx::jeq::ITransitionActionClient {
 public:
  bool evaluateState(int state) override {
    const bool verdict = state == 3 && !configured_.load(std::memory_order_acquire);
    // The answer changes nothing here; the call is what the floor pays for.
    static_cast<void>(trace_enabled(2));
    return verdict;
  }

  void performAction(int /*state*/, const boost::function<void()>& /*done*/) override {}
  void stateChanged(int /*state*/) override {}

 private:
  // Never written; stands for the real client's flag.
  std::atomic<bool> configured_{false};
};

class TracingFloorClient final : public qel::dvcprx::jeq::ITransitionActionClient {
 public:
  explicit TracingFloorClient(qel::platform::TraceSink sink) : sink_(std::move(sink)) {
    record_.component = "JEQ";
    record_.function = "qel::dvcprx::jeq::AConfigureActionClient::evaluateState";
  }

  bool evaluateState(int state) override {
    const bool verdict = state == 3 && !configured_.load(std::memory_order_acquire);
    if (trace_enabled(2) == 0) {
      return verdict;
    }
    std::snprintf(message_, sizeof message_, "AConfigureActionClient has %s.",
                  verdict ? "SOMETHING_TO_DO" : "NOTHING_TO_DO");
    sink_(record_);
    return verdict;
  }

  void performAction(int /*state*/, const boost::function<void()>& /*done*/) override {}
  void stateChanged(int /*state*/) override {}

 private:
  // Never written; stands for the real client's flag.
  std::atomic<bool> configured_{false};
  // Set at construction; only called afterwards.
  const qel::platform::TraceSink sink_;
  // Set at construction; read by the sink.
  qel::platform::TraceRecord record_;
  // The formatted message. Written by evaluateState with tracing on, which
  // the floor runs on one thread only.
  char message_[64] = {};
};

}  // namespace

std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> makeFloorClient() {
  return std::make_shared<FloorClient>();
}

std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> makeTracingFloorClient(
    qel::platform::TraceSink sink) {
  return std::make_shared<TracingFloorClient>(std::move(sink));
}

std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> makeConfigureClient() {
  using qel::dvcprx::jeq::AConfigureActionClient;
  // Made as the module makes it, with the count in a block of its own.
  // NOLINTNEXTLINE(modernize-make-shared)
  return std::shared_ptr<AConfigureActionClient>(new AConfigureActionClient);
}

}  // namespace jeq::bench
