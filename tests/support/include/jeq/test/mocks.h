// GoogleTest mocks of the platform's components, and PointsTo, for the
// module's tests (target jeq_test_fixtures).
//
// Threads: as GoogleTest's mocks (expectations are set before the calls).
// Lifetime: owned by std::shared_ptr; the log, if given, outlives them.
#ifndef JEQ_TEST_MOCKS_H
#define JEQ_TEST_MOCKS_H

#include <memory>
#include <string>

#include <gmock/gmock.h>

#include "jeq/test/call_log.h"
#include "qel/dvcprx/jeq/ITransitionActionServer.h"
#include "qel/iface/ao/IObjectFactory.h"
#include "qel/iface/eii/IEngineInformationInterface.h"

namespace jeq::test {

class MockTransitionActionServer : public qel::dvcprx::jeq::ITransitionActionServer {
 public:
  MOCK_METHOD(void, registerClient,
              (std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> client), (override));
  MOCK_METHOD(void, unregisterClient,
              (std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> client), (override));
};

class MockEngineInfo : public qel::iface::eii::IEngineInformationInterface {
 public:
  explicit MockEngineInfo(CallLog* log = nullptr) : log_(log) {}
  ~MockEngineInfo() override {
    if (log_ != nullptr) {
      log_->add("engineInfo released");
    }
  }
  MOCK_METHOD(std::shared_ptr<qel::iface::eii::IActionServer>, getActionServer,
              (const std::string& name), (override));

 private:
  CallLog* const log_;
};

class MockObjectFactory : public qel::iface::ao::IObjectFactory {
 public:
  MOCK_METHOD(std::shared_ptr<qel::iface::ao::IActiveObject>, createActiveObject, (), (override));
};

// Matches a shared pointer to the object at `object`, without holding it.
MATCHER_P(PointsTo, object, "") { return static_cast<const void*>(arg.get()) == object; }

}  // namespace jeq::test

#endif  // JEQ_TEST_MOCKS_H
