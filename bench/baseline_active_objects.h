// Two active objects to compare the platform's threaded one against, each
// behind an IObjectFactory so that the client uses them unchanged:
//
// - asioObjectFactory(): a boost::asio::io_context run on one thread of its
//   own; enqueue is boost::asio::post.
// - condvarObjectFactory(): a std::thread with a std::mutex, a
//   std::condition_variable and a std::deque of actions; the worker sleeps as
//   soon as the queue is empty.
// - spinningCondvarObjectFactory(): the same queue, whose worker first polls
//   an atomic count of queued actions for up to `spin` before it sleeps, as
//   the platform's worker does when its idle policy spins.
// - inlineObjectFactory(): no hand-off at all: enqueue runs the action on
//   the caller's thread and releases it (the floor of a round trip).
//
// All run actions in FIFO order on their one thread, swallow an exception
// from execute(), and release each action after it ran. Releasing an object
// runs what is queued and joins its thread (if it has one), so the last
// reference must not be dropped on that thread.
#ifndef JEQ_BENCH_BASELINE_ACTIVE_OBJECTS_H
#define JEQ_BENCH_BASELINE_ACTIVE_OBJECTS_H

#include <chrono>
#include <memory>

#include "qel/iface/ao/IObjectFactory.h"

namespace jeq::bench {

std::shared_ptr<qel::iface::ao::IObjectFactory> asioObjectFactory();
std::shared_ptr<qel::iface::ao::IObjectFactory> condvarObjectFactory();
std::shared_ptr<qel::iface::ao::IObjectFactory> spinningCondvarObjectFactory(
    std::chrono::microseconds spin);
std::shared_ptr<qel::iface::ao::IObjectFactory> inlineObjectFactory();

}  // namespace jeq::bench

#endif  // JEQ_BENCH_BASELINE_ACTIVE_OBJECTS_H
