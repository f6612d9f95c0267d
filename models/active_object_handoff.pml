/*
 * The hand-off between producers and the worker of a threaded active
 * object: Worker in platform/src/ao/active_objects.cpp. Each step names the
 * line it stands for and quotes it.
 *
 * Who runs: PRODUCERS producers, each enqueueing PER_PRODUCER actions
 * (Worker::enqueue); a stopper that asks the worker to stop
 * (Worker::requestStop, as the handle's destructor does) at any moment, also
 * while producers still enqueue; and the worker (Worker::run).
 *
 * The idle policy: when the worker finds no news, its IdlePolicy answers a
 * spin of some length, or none. The model leaves the answer free: the worker
 * may skip the spin, or spin until it sees `signalled_` or until a deadline
 * that may come at any moment. So every policy (adaptive, always, never, any
 * budget) is covered; what the policy measures does not touch the hand-off.
 *
 * Producers set `signalled_` after they let the lock go; it is a hint for
 * the spin only, and a late one (after the worker took the news) is left
 * for the worker to find stale.
 *
 * The mutex is `locked`. The condition variable keeps no memory: a
 * notify_one with no waiter is lost. A waiter leaves wait() when notified,
 * or up to SPURIOUS times without a notify (a spurious wake-up), after which
 * the predicate loop must put it back to sleep. `owed` counts threads that
 * took on to notify (their signalLocked answered true) and have not done so
 * yet.
 *
 * Checked: no lost wake-up (the worker never waits, unnotified, with work or
 * a stop pending while nobody holds the lock or owes it a notify); no action
 * runs twice; once the worker has ended, every action enqueued before the
 * stop has run; the worker ends (a worker stuck in wait is an invalid end
 * state), also after spurious wake-ups.
 *
 * The bounds are parameters: spin -DPRODUCERS=3 -DPER_PRODUCER=3 -a
 * active_object_handoff.pml checks three producers of three actions each.
 *
 * active_object_handoff_broken.pml defines BROKEN_HANDOFF before including
 * this file and gets a producer that reads `sleeping_` without the lock.
 */

#ifndef PRODUCERS
#define PRODUCERS 2
#endif
#ifndef PER_PRODUCER
#define PER_PRODUCER 2
#endif
#ifndef SPURIOUS
#define SPURIOUS 1
#endif
#define ACTIONS (PRODUCERS * PER_PRODUCER)

bool locked = false;         /* Worker::mutex_ */
chan incoming = [ACTIONS] of { byte };  /* Worker::incoming_ */
chan batch = [ACTIONS] of { byte };     /* Worker::batch_ */
bool stopRequested = false;  /* Worker::stopRequested_ */
bool sleeping = false;       /* Worker::sleeping_ */
bool signalled = false;      /* Worker::signalled_ */
bool waiting = false;        /* the worker is blocked in wakeUp_.wait */
bool notified = false;       /* a notify_one reached the waiting worker */
byte spurious = 0;           /* spurious wake-ups so far */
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

/* Worker::wakeLocked, active_objects.cpp:220-227, with mutex_ held. */
inline wakeLocked(wake) {
  /* active_objects.cpp:221, if (!sleeping_) */
  /* active_objects.cpp:224, sleeping_ = false */
  atomic {
    wake = sleeping;
    sleeping = false;
    if
    :: wake -> owed++
    :: else -> skip
    fi
  }
}

/* Worker::signal, active_objects.cpp:233-240, after the lock went: the hint
 * for a spinning worker, then the notify that wakeLocked asked for. */
inline signal(wake) {
  /* the store is skipped when signalled_ is already set: the same */
  /* active_objects.cpp:235, signalled_.store(true, std::memory_order_release) */
  signalled = true;
  /* active_objects.cpp:238, wakeUp_.notify_one() */
  if
  :: wake -> notifyOne()
  :: else -> skip
  fi
}

#ifndef BROKEN_HANDOFF

/* Worker::enqueue, active_objects.cpp:165-180. */
inline enqueue(id, wake) {
  /* active_objects.cpp:173, const std::unique_lock<std::mutex> lock = lockPolling(mutex_, kTryLockPolls) */
  /* polling try_lock before lock() changes when the lock is taken, not how */
  lock();
  /* active_objects.cpp:174, incoming_.push_back(std::move(action)) */
  atomic { incoming!id; enqueuedBeforeStop[id] = !stopRequested };
  /* active_objects.cpp:176, wake = wakeLocked() */
  wakeLocked(wake);
  /* the lock goes at the end of its scope */
  /* active_objects.cpp:177, } */
  unlock();
  /* active_objects.cpp:179, signal(wake) */
  signal(wake)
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
  atomic {
    if
    :: wake -> sleeping = false; owed++
    :: else -> skip
    fi
  };
  unlock();
  signal(wake)
}

#endif

/* Worker::requestStop, active_objects.cpp:183-191. */
inline requestStop(wake) {
  /* active_objects.cpp:186, const std::lock_guard<std::mutex> lock(mutex_) */
  lock();
  /* active_objects.cpp:187, stopRequested_ = true */
  stopRequested = true;
  /* active_objects.cpp:188, wake = wakeLocked() */
  wakeLocked(wake);
  /* the lock goes at the end of its scope */
  /* active_objects.cpp:189, } */
  unlock();
  /* active_objects.cpp:190, signal(wake) */
  signal(wake)
}

/* The idle period before the lock, active_objects.cpp:258-271: no news
 * seen, then whatever spin the policy answers. */
inline idleSpin() {
  /* active_objects.cpp:258, const bool idle = !signalled_.load(std::memory_order_acquire) */
  if
  :: signalled -> skip
  :: else ->
    /* active_objects.cpp:266, policy.beginIdle(idleSince) */
    if
    :: skip /* the policy answers no spin */
    :: /* active_objects.cpp:267, spinForSignal(idleSince + spin) */
      if
      :: /* active_objects.cpp:245, signalled_.load(std::memory_order_acquire):
          * the poll of spin_wait.h:38, while (!done()) */
        signalled
      :: /* spin_wait.h:40, Clock::now() >= deadline */ true
      fi
    fi
  fi
}

/* Worker::takeBatch, active_objects.cpp:257-293; `more` is its answer. */
inline takeBatch(more, x) {
  idleSpin();
  /* active_objects.cpp:272, lockQueue(!idle || caught) */
  lock();
  /* active_objects.cpp:273, if (incoming_.empty() && !stopRequested_) */
  if
  :: len(incoming) == 0 && !stopRequested ->
    /* active_objects.cpp:274, sleeping_ = true */
    sleeping = true;
    /* The predicate is tested with the lock held; wait releases the lock
     * and blocks in one step, and takes the lock again when it wakes. */
    /* active_objects.cpp:279, wakeUp_.wait(lock, news), news: !incoming_.empty() || stopRequested_ */
    do
    :: len(incoming) > 0 || stopRequested -> break
    :: len(incoming) == 0 && !stopRequested ->
      atomic { waiting = true; locked = false };
      atomic {
        if
        :: notified -> notified = false
        :: spurious < SPURIOUS -> spurious++
        fi;
        waiting = false
      };
      lock()
    od;
    /* active_objects.cpp:281, sleeping_ = false */
    sleeping = false
  :: len(incoming) > 0 || stopRequested -> skip
  fi;
  /* active_objects.cpp:286, signalled_.store(false, std::memory_order_relaxed) */
  signalled = false;
  /* batch_ is empty here */
  /* active_objects.cpp:287, batch_.swap(incoming_) */
  d_step {
    do
    :: incoming?x -> batch!x
    :: empty(incoming) -> break
    od
  };
  /* active_objects.cpp:292, return !batch_.empty() */
  more = len(batch) > 0;
  /* active_objects.cpp:288, lock.unlock() */
  unlock()
}

/* Worker::runBatch, active_objects.cpp:295-306, without the lock. */
inline runBatch(x) {
  do
  :: batch?x ->
    /* active_objects.cpp:300, runAction(*action) */
    atomic { executed[x]++; assert(executed[x] == 1) }
  :: empty(batch) -> break
  od
}

/* Worker::run, active_objects.cpp:196-206. */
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
    i = 0;
    do
    :: i < PRODUCERS -> run producer(i * PER_PRODUCER); i++
    :: else -> break
    od;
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
