// Two active objects to compare the platform's threaded one against, each
// behind an IObjectFactory so that the client uses them unchanged:
//
// - asioObjectFactory(): a boost::asio::io_context run on one thread of its
//   own; enqueue is boost::asio::post.
// - condvarObjectFactory(): a std::thread with a std::mutex, a
//   std::condition_variable and a std::deque of actions; the worker sleeps as
//   soon as the queue is empty.
//
// Both run actions in FIFO order on their one thread, swallow an exception
// from execute(), and release each action after it ran. Releasing an object
// runs what is queued and joins its thread, so the last reference must not
// be dropped on that thread.
#ifndef JEQ_BENCH_BASELINE_ACTIVE_OBJECTS_H
#define JEQ_BENCH_BASELINE_ACTIVE_OBJECTS_H

#include <memory>

#include "qel/iface/ao/IObjectFactory.h"

namespace jeq::bench {

std::shared_ptr<qel::iface::ao::IObjectFactory> asioObjectFactory();
std::shared_ptr<qel::iface::ao::IObjectFactory> condvarObjectFactory();

}  // namespace jeq::bench

#endif  // JEQ_BENCH_BASELINE_ACTIVE_OBJECTS_H
