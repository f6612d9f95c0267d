// The floors that evaluateState is measured against: transition-action
// clients that do the least the operation can do. Both make one acquire load,
// one comparison and one trace_enabled(2) call; the tracing floor adds, when
// tracing is on, one snprintf of the same message and one call of `sink` with
// a record prepared at construction. performAction and stateChanged do
// nothing.
//
// The clients live in a translation unit of their own and are reached only
// through ITransitionActionClient, so calls to them stay virtual calls, as the
// transition-action server's calls of the real client are.
//
// Threads: evaluateState of the plain floor may run on any number of threads
// at once; that of the tracing floor on one thread at a time.
#ifndef JEQ_BENCH_FLOOR_CLIENT_H
#define JEQ_BENCH_FLOOR_CLIENT_H

#include <memory>

#include "qel/dvcprx/jeq/ITransitionActionClient.h"
#include "qel/platform/trace.h"

namespace jeq::bench {

std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> makeFloorClient();
std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> makeTracingFloorClient(
    qel::platform::TraceSink sink);

// A new AConfigureActionClient, seen only through its interface.
std::shared_ptr<qel::dvcprx::jeq::ITransitionActionClient> makeConfigureClient();

}  // namespace jeq::bench

#endif  // JEQ_BENCH_FLOOR_CLIENT_H
