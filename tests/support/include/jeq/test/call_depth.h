// CallDepth: how many calls into the module are under way on one thread, so
// that a completion that runs inside performAction or serverDone is caught.
//
// A driver raises it around each call it makes into the module with a
// Scope, and a completion asks inside() when it runs.
//
// Threads: a CallDepth belongs to one thread (a driver's member on the
// driver's thread, or a thread_local); nothing is synchronised. Lifetime: it
// outlives every Scope made on it.
#ifndef JEQ_TEST_CALL_DEPTH_H
#define JEQ_TEST_CALL_DEPTH_H

namespace jeq::test {

class CallDepth {
 public:
  // Raises `depth` by one for the scope's lifetime.
  class Scope {
   public:
    explicit Scope(CallDepth& depth) : depth_(depth) { ++depth_.calls_; }
    ~Scope() { --depth_.calls_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallDepth& depth_;
  };

  // Whether a call into the module is under way on this thread.
  [[nodiscard]] bool inside() const { return calls_ > 0; }

 private:
  // Calls under way; changed only by Scope.
  int calls_ = 0;
};

}  // namespace jeq::test

#endif  // JEQ_TEST_CALL_DEPTH_H
