/*
 * The hand-off between producers and the worker of a threaded active
 * object: Worker in platform/src/ao/active_objects.cpp. Each step names the
 * function and line it stands for.
 *
 * Who runs: two producers, each enqueueing two actions (Worker::enqueue); a
 * stopper that asks the worker to stop (Worker::requestStop, as the handle's
 * destructor does) at any moment, also while producers still enqueue; and
 * the worker (Worker::run), which spins, sleeps on the condition variable,
 * or runs a batch at any of those moments.
 *
 * The mutex is `locked`. The condition variable keeps no memory: a
 * notify_one with no waiter is lost, and a waiter leaves wait() only when
 * notified. Spurious wake-ups are left out: they can only wake the worker
 * sooner, and the predicate loop takes them. `owed` counts threads that
 * took on to notify (their signalLocked answered true) and have not done so
 * yet.
 *
 * Checked: no lost wake-up (the worker never waits, unnotified, with work or
 * a stop pending while nobody holds the lock or owes it a notify); no action
 * runs twice; once the worker has ended, every action enqueued before the
 * stop has run; the worker ends (a worker stuck in wait is an invalid end
 * state).
 *
 * active_object_handoff_broken.pml defines BROKEN_HANDOFF before including
 * this file and gets a producer that reads `sleeping_` without the lock.
 */

#define PRODUCERS 2
#define PER_PRODUCER 2
#define ACTIONS 4

bool locked = false;         /* Worker::mutex_ */
chan incoming = [ACTIONS] of { byte };  /* Worker::incoming_ */
chan batch = [ACTIONS] of { byte };     /* Worker::batch_ */
bool stopRequested = false;  /* Worker::stopRequested_ */
bool sleeping = false;       /* Worker::sleeping_ */
bool signalled = false;      /* Worker::signalled_ */
bool waiting = false;        /* the worker is blocked in wakeUp_.wait */
bool notified = false;       /* a notify_one reached the waiting worker */
byte owed = 0;
byte executed[ACTIONS];
bool enqueuedBeforeStop[ACTIONS];
bool workerEnded = false;

inline lock() { atomic { !locked -> locked = true } }
inline unlock() { locked = false }

/* wakeUp_.notify_one() */
inline notifyOne() {
  atomic {
    if
    :: waiting -> notified = true
    :: else -> skip
    fi;
    owed--
  }
}

/* Worker::signalLocked, active_objects.cpp:144-147, with mutex_ held. */
inline signalLocked(wake) {
  /* active_objects.cpp:145, signalled_.store(true) */
  signalled = true;
  /* active_objects.cpp:146, std::exchange(sleeping_, false) */
  atomic {
    wake = sleeping;
    sleeping = false;
    if
    :: wake -> owed++
    :: else -> skip
    fi
  }
}

#ifndef BROKEN_HANDOFF

/* Worker::enqueue, active_objects.cpp:103-119. */
inline enqueue(id, wake) {
  /* active_objects.cpp:111, lock_guard */
  lock();
  /* active_objects.cpp:112, incoming_.push_back */
  atomic { incoming!id; enqueuedBeforeStop[id] = !stopRequested };
  /* active_objects.cpp:114, wake = signalLocked() */
  signalLocked(wake);
  /* active_objects.cpp:115, the lock goes */
  unlock();
  /* active_objects.cpp:116-118, notify when the worker sleeps */
  if
  :: wake -> notifyOne()
  :: else -> skip
  fi
}

#else

/* The broken producer: it reads `sleeping_` without the lock. Nothing orders
 * that read after the push (the compiler and the processor may move a plain
 * load ahead of the lock's release, or read a stale value), so the model lets
 * it read before the push: it may see a worker that is about to sleep as
 * awake. */
inline enqueue(id, wake) {
  /* if (sleeping_), read without mutex_ */
  wake = sleeping;
  lock();
  atomic { incoming!id; enqueuedBeforeStop[id] = !stopRequested };
  signalled = true;
  atomic {
    if
    :: wake -> sleeping = false; owed++
    :: else -> skip
    fi
  };
  unlock();
  if
  :: wake -> notifyOne()
  :: else -> skip
  fi
}

#endif

/* Worker::requestStop, active_objects.cpp:122-132. */
inline requestStop(wake) {
  /* active_objects.cpp:125, lock_guard */
  lock();
  /* active_objects.cpp:126, stopRequested_ = true */
  stopRequested = true;
  /* active_objects.cpp:127, wake = signalLocked() */
  signalLocked(wake);
  /* active_objects.cpp:128, the lock goes */
  unlock();
  /* active_objects.cpp:129-131 */
  if
  :: wake -> notifyOne()
  :: else -> skip
  fi
}

/* Worker::spinForSignal, active_objects.cpp:150-162: returns when
 * signalled_ is seen, or at the deadline, which may come at any moment. */
inline spinForSignal() {
  if
  :: /* active_objects.cpp:151-153 and 156, signalled_ seen */ signalled
  :: /* active_objects.cpp:158-159, the deadline passed */ true
  fi
}

/* Worker::takeBatch, active_objects.cpp:166-177; `more` is its answer. */
inline takeBatch(more, x) {
  /* active_objects.cpp:167 */
  spinForSignal();
  /* active_objects.cpp:168, unique_lock */
  lock();
  /* active_objects.cpp:169, incoming_.empty() && !stopRequested_ */
  if
  :: len(incoming) == 0 && !stopRequested ->
    /* active_objects.cpp:170, sleeping_ = true */
    sleeping = true;
    /* active_objects.cpp:171, wakeUp_.wait(lock, predicate): the predicate
     * is tested with the lock held; wait releases the lock and blocks in one
     * step, and takes the lock again after the notify */
    do
    :: len(incoming) > 0 || stopRequested -> break
    :: len(incoming) == 0 && !stopRequested ->
      atomic { waiting = true; locked = false };
      atomic { notified -> notified = false; waiting = false };
      lock()
    od;
    /* active_objects.cpp:172, sleeping_ = false */
    sleeping = false
  :: len(incoming) > 0 || stopRequested -> skip
  fi;
  /* active_objects.cpp:174, signalled_.store(false) */
  signalled = false;
  /* active_objects.cpp:175, batch_.swap(incoming_) (batch_ is empty here) */
  d_step {
    do
    :: incoming?x -> batch!x
    :: empty(incoming) -> break
    od
  };
  /* active_objects.cpp:176, !batch_.empty() */
  more = len(batch) > 0;
  /* the unique_lock goes */
  unlock()
}

/* Worker::runBatch, active_objects.cpp:179-187, without the lock. */
inline runBatch(x) {
  do
  :: batch?x ->
    /* active_objects.cpp:181, runAction: execute */
    atomic { executed[x]++; assert(executed[x] == 1) }
  :: empty(batch) -> break
  od
}

/* Worker::run, active_objects.cpp:135-139. */
proctype worker() {
  bool more;
  byte x;
  do
  :: takeBatch(more, x);
    if
    :: more -> runBatch(x)
    :: else -> break
    fi
  od;
  workerEnded = true
}

proctype producer(byte first) {
  bool wake;
  byte i = 0;
  do
  :: i < PER_PRODUCER -> enqueue(first + i, wake); i++
  :: else -> break
  od
}

proctype stopper() {
  bool wake;
  requestStop(wake)
}

/* Fires when the worker waits, unnotified, for work or a stop that is
 * already there while nobody holds the lock (so nobody is about to see
 * `sleeping_`) and nobody owes it a notify. */
active proctype lostWakeUp() {
end:
  atomic {
    (!locked && waiting && !notified && (len(incoming) > 0 || stopRequested) && owed == 0) ->
      assert(false)
  }
}

init {
  byte i;
  atomic {
    run worker();
    run producer(0);
    run producer(PER_PRODUCER);
    run stopper()
  };
  /* every process but the watcher has ended */
  _nr_pr == 2;
  assert(workerEnded);
  i = 0;
  do
  :: i < ACTIONS ->
    assert(executed[i] <= 1);
    assert(!enqueuedBeforeStop[i] || executed[i] == 1);
    i++
  :: else -> break
  od
}
