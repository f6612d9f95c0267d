/*
 * The claim protocol of ServerDoneNotification, with the configure-done
 * callback that performAction installs and the creator's disarm after a
 * request call that throws.
 *
 * Files: server_done_notification.cpp (serverDone, disarmUnreported) and
 * configure_action.cpp (performAction, its callback, sendRequest), both in
 * dvcstatus/jeq/transition_actions/configure/src/. Each step names the
 * function and line it stands for. The reset-done callback of stateChanged
 * is the configure-done callback without its enqueue, so this model covers
 * it too.
 *
 * Who runs: the creator (performAction, then start on its own thread, which
 * may report inline, hand the notification to up to two reporting threads,
 * or throw before or after handing it over), the reporters (each reports,
 * and may report again after a failed report), and a dropper that lets the
 * client go at any point. enqueue may fail on every run of the callback.
 *
 * Shared pointers are counted in `refs`; the notification is destroyed when
 * it drops to zero. The callback's closure is alive from its installation
 * until `callback` is cleared (by itself or by the disarm) or the
 * notification is destroyed.
 *
 * Checked: never two completions for one request; exactly one when a report
 * returns having found the client; a refused request whose report had not
 * begun posts nothing and its notification is released; no step touches the
 * notification after it is destroyed or the closure after it is freed; at
 * the end the only notification still held is one whose failed report was
 * never retried, held by its own callback alone.
 *
 * notification_claim_broken.pml defines BROKEN_CLAIM before including this
 * file and gets the claim that moves "reported" to "reported" again.
 */

#define UNREPORTED 0
#define CLAIMED    1   /* the broken claim calls it "reported" */
#define FAILED     2
#define DISARMED   3

/* How a report ended. */
#define RETURNED 0
#define REFUSED  1   /* std::bad_function_call */
#define THREW    2   /* the callback's exception */

byte claim = UNREPORTED;     /* ServerDoneNotification::claim_ */
bool armed = false;          /* `callback` is set */
bool closureAlive = false;   /* the callback's closure exists */
byte refs = 0;               /* shared references to the notification */
bool clientAlive = true;     /* the client's last owner has not gone */
byte completions = 0;        /* LoggingActions enqueued */
byte returnedWithClient = 0; /* reports that returned and found the client */
bool startThrew = false;
bool reportBegan = false;    /* some report claimed the notification */

#define TOUCH_NOTIFICATION assert(refs > 0)
#define TOUCH_CLOSURE      assert(closureAlive)

/* One shared reference fewer; the last one destroys the notification and
 * with it whatever `callback` still holds. */
inline release() {
  atomic {
    assert(refs > 0);
    refs--;
    if
    :: refs == 0 && armed -> armed = false; closureAlive = false
    :: else -> skip
    fi
  }
}

/* callback = nullptr: destroys the closure, which releases its reference to
 * the notification. */
inline clearCallback() {
  atomic {
    TOUCH_NOTIFICATION;
    if
    :: armed -> armed = false; closureAlive = false; refs--
    :: else -> skip
    fi
  }
}

/* The configure-done callback, configure_action.cpp:114-129. `outcome` is
 * set to THREW when enqueue throws. */
inline configureDone(outcome, found) {
  /* configure_action.cpp:117, spent = notification: copies the capture */
  atomic { TOUCH_CLOSURE; refs++ };
  /* configure_action.cpp:118, self.lock(): reads the capture */
  atomic { TOUCH_CLOSURE; found = clientAlive };
  if
  :: !found ->
    /* configure_action.cpp:120, spent->callback = nullptr */
    clearCallback()
  :: else ->
    /* configure_action.cpp:123, configured.store(true): the client's, not
     * the closure's; configure_action.cpp:125-126, LoggingAction(done):
     * copies the captured done */
    TOUCH_CLOSURE;
    /* configure_action.cpp:127, enqueue: may throw */
    if
    :: outcome = THREW
    :: atomic { completions++; assert(completions <= 1) }
    fi;
    if
    :: outcome != THREW ->
      /* configure_action.cpp:128, spent->callback = nullptr */
      clearCallback()
    :: else -> skip
    fi
  fi;
  /* configure_action.cpp:129, `spent` goes, also on the way out of a throw */
  release()
}

#ifndef BROKEN_CLAIM

/* ServerDoneNotification::serverDone, server_done_notification.cpp:6-28. */
inline serverDone(outcome, from, found) {
  outcome = RETURNED;
  /* server_done_notification.cpp:7, claim_.load */
  atomic { TOUCH_NOTIFICATION; from = claim };
  do
  :: from != UNREPORTED && from != FAILED ->
    /* server_done_notification.cpp:9-10, refused */
    outcome = REFUSED;
    break
  :: else ->
    /* server_done_notification.cpp:12, compare_exchange_weak(from, kClaimed);
     * a spurious failure only loads `from` again */
    atomic {
      TOUCH_NOTIFICATION;
      if
      :: claim == from -> claim = CLAIMED; reportBegan = true; break
      :: else -> from = claim
      fi
    }
  od;
  if
  :: outcome == RETURNED ->
    /* server_done_notification.cpp:14-16, an empty callback gives the claim
     * back; never the case here, the creator installs it before start */
    atomic { TOUCH_NOTIFICATION; assert(armed) };
    /* server_done_notification.cpp:21, callback() */
    TOUCH_CLOSURE;
    configureDone(outcome, found);
    if
    :: outcome == THREW ->
      /* server_done_notification.cpp:25, claim_.store(kFailed) */
      atomic { TOUCH_NOTIFICATION; claim = FAILED }
    :: else ->
      /* returned: nothing of the notification is touched any more */
      skip
    fi
  :: else -> skip
  fi
}

#else

/* The broken claim: serverDone as it stood before the claim had a state
 * for a running report. Its loop moves "reported" to "reported" again, so a
 * report that overlaps another passes the claim too. */
inline serverDone(outcome, from, found) {
  outcome = RETURNED;
  /* load */
  atomic { TOUCH_NOTIFICATION; from = claim };
  do
  :: from == DISARMED -> break
  :: else ->
    /* compare_exchange_weak(state, kReported) */
    atomic {
      TOUCH_NOTIFICATION;
      if
      :: claim == from -> claim = CLAIMED; reportBegan = true; break
      :: else -> from = claim
      fi
    }
  od;
  if
  :: from == DISARMED -> outcome = REFUSED
  :: else ->
    /* if (!callback) throw */
    atomic {
      TOUCH_NOTIFICATION;
      if
      :: !armed -> outcome = REFUSED
      :: else -> skip
      fi
    };
    if
    :: outcome == RETURNED ->
      /* callback() */
      TOUCH_CLOSURE;
      configureDone(outcome, found)
    :: else -> skip
    fi
  fi
}

#endif

/* ServerDoneNotification::disarmUnreported,
 * server_done_notification.cpp:30-37. */
inline disarmUnreported(won) {
  /* server_done_notification.cpp:31-32, compare_exchange_strong(kUnreported,
   * kDisarmed) */
  atomic {
    TOUCH_NOTIFICATION;
    if
    :: claim == UNREPORTED -> claim = DISARMED; won = true
    :: else -> won = false
    fi
  };
  if
  :: won ->
    /* server_done_notification.cpp:36, callback = nullptr */
    clearCallback()
  :: else -> skip
  fi
}

/* A report by the action server: serverDone, and once more if the callback
 * threw and the server chooses to retry; then the server's reference goes.
 * The server holds that reference until its last serverDone has returned. */
inline reportAsServer(outcome, from, found) {
  serverDone(outcome, from, found);
  if
  :: outcome == THREW -> serverDone(outcome, from, found)
  :: true -> skip
  fi;
  if
  :: outcome == RETURNED && found -> returnedWithClient++
  :: else -> skip
  fi
}

/* A reporting thread of the action server; it owns one reference. */
proctype reporter() {
  byte outcome, from;
  bool found = false;
  reportAsServer(outcome, from, found);
  release()
}

proctype dropper() {
  /* the client's last owner lets go; a report's self.lock() then fails */
  clientAlive = false
}

/* AConfigureActionClient::performAction, configure_action.cpp:103-131, with
 * sendRequest (configure_action.cpp:74-81) and the server's start. */
proctype creator() {
  byte outcome, from;
  bool found = false;
  bool won;
  /* configure_action.cpp:108, make_shared: the local reference */
  refs = 1;
  /* configure_action.cpp:114, callback = [..., notification, ...]: the
   * closure holds a reference */
  atomic { armed = true; closureAlive = true; refs++ };
  /* configure_action.cpp:130 -> 76, actionServer->start(notification): the
   * argument is the server's reference */
  refs++;
  if
  :: /* start reports inline, on this thread; it may hand a second report
      * to another thread too, before or after its own */
    if
    :: atomic { refs++; run reporter() };
      reportAsServer(outcome, from, found)
    :: reportAsServer(outcome, from, found);
      if
      :: atomic { refs++; run reporter() }
      :: skip
      fi
    fi
  :: /* start hands the notification to one or two reporting threads */
    atomic { refs++; run reporter() };
    if
    :: atomic { refs++; run reporter() }
    :: skip
    fi
  :: /* start throws before handing it over */
    startThrew = true
  fi;
  /* start returns, or throws after reporting or handing over */
  if
  :: startThrew = true
  :: skip
  fi;
  /* the argument goes either way */
  release();
  if
  :: startThrew ->
    /* configure_action.cpp:78, notification.disarmUnreported() */
    disarmUnreported(won)
  :: else -> skip
  fi;
  /* configure_action.cpp:131, the local reference goes */
  release()
}

init {
  bool disarmWon;
  atomic { run creator(); run dropper() };
  /* every process has ended */
  _nr_pr == 1;
  disarmWon = claim == DISARMED;
  assert(completions <= 1);
  assert(returnedWithClient <= 1);
  assert(returnedWithClient == 0 || completions == 1);
  assert(!(startThrew && !reportBegan) || (disarmWon && completions == 0 && refs == 0));
  assert(refs == 0 || (claim == FAILED && armed && refs == 1));
  assert(closureAlive == armed)
}
