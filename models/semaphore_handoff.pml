/* SPDX-License-Identifier: Apache-2.0 */
/* A semaphore's permit handed over while its waiter is interrupted.

   Two acquirers on a semaphore with no permit, a releaser that adds one
   permit, and an interrupter that interrupts the first acquirer at any
   moment. The semaphore's mutex is `m`, the first acquirer's state_mutex
   `sm`. The permits are an atomic count changed by single steps (the
   compare-exchange loops); the waiter count is changed under `m` and read
   by the releaser without it.

   The condition variable is its two words: `seq`, moved by a notification
   that finds a waiter counted and by an interrupter's wake of a registered
   waiter, and `cvwaiters`, the count of waits from before their read of
   `seq` to their last touch. A wait counts itself in and reads `seq` under
   `m`, registers (the first acquirer only: the second is never
   interrupted), takes a pending request instead of sleeping, releases `m`
   and sleeps: at once back if `seq` already moved, else until a wake picks
   it. notify_one wakes one sleeper (any), notify_all and the interrupter's
   wake all of them. On the way out it unregisters under `sm`, counts
   itself out, takes a request if it was registered and one is pending,
   and retakes `m`. There are no spurious wake-ups: each wake-up here is
   one the code asked for.

   Each acquirer takes the fast path (one attempt without the mutex), then
   counts itself under `m` and waits until an attempt succeeds. On the way
   out, taken or interrupted, it uncounts itself and, while permits are left
   and another waiter is counted, passes a wake-up on (notify_one). The first
   acquirer gives a permit it took back, so that the second can always end.

   Properties:
   - no permit is lost: the second acquirer always ends (blocked for ever
     would be an invalid end state), and at the end no permit is left;
   - an interrupted acquire takes nothing: the first acquirer either took
     the permit or was interrupted, not both;
   - no invalid end state.

   Defining BROKEN (spin -DBROKEN; check.sh does so) leaves the wake-up of an
   interrupted waiter unpassed: a permit released while it is interrupted
   is then stranded with the second acquirer blocked. */

bit m, sm;
byte permits, waiters;       /* the semaphore's count of blocked acquirers */
byte seq, cvwaiters;         /* the condition variable's words */
bool asleep_a, asleep_b;     /* inside the platform sleep, not yet woken */
bool pending, registered;    /* the first acquirer's record */
bool took_a, interrupted_a, done_a, done_b, done_r;

inline lock(x) { atomic { x == 0 -> x = 1 } }
inline unlock(x) { x = 0 }
inline try_take(took) { atomic { if :: permits > 0 -> permits--; took = true :: else -> took = false fi } }
inline wake_one() {
  atomic {
    if
    :: asleep_a -> asleep_a = false
    :: asleep_b -> asleep_b = false
    :: else -> skip
    fi
  }
}
inline notify_one() {
  if
  :: cvwaiters > 0 -> seq++; wake_one()
  :: else -> skip
  fi
}
inline wake_all() { atomic { asleep_a = false; asleep_b = false } }
/* the platform sleep on `seq`: back at once if it moved since `seen`, else
   until a wake clears the mark */
inline sleep_on_seq(seen, asleep) {
  atomic {
    if
    :: seq != seen -> skip
    :: else -> asleep = true
    fi
  };
  !asleep
}
inline release() {
  permits++;
  if
  :: waiters > 0 -> lock(m); notify_one(); unlock(m)
  :: else -> skip
  fi
}
/* the counted waiter's end, under m */
inline leave() {
  waiters--;
  if
  :: waiters > 0 && permits > 0 -> notify_one()
  :: else -> skip
  fi
}

active proctype first() {
  byte seen;
  try_take(took_a);
  if
  :: took_a -> goto out
  :: else -> skip
  fi;
  lock(m);
  waiters++;
  do
  :: try_take(took_a);
     if
     :: took_a -> break
     :: else -> skip
     fi;
     /* begin_wait, under m: count in, read, register, take a request */
     cvwaiters++;
     seen = seq;
     registered = true;
     lock(sm);
     if
     :: pending ->
        pending = false; interrupted_a = true;
        registered = false; unlock(sm);
        cvwaiters--;
        break  /* thrown with m held */
     :: else -> unlock(sm)
     fi;
     unlock(m);
     sleep_on_seq(seen, asleep_a);
     /* end_wait: unregister under sm, count out, take a request */
     lock(sm); registered = false; unlock(sm);
     cvwaiters--;
     lock(sm);
     if
     :: pending -> pending = false; interrupted_a = true
     :: else -> skip
     fi;
     unlock(sm);
     lock(m);
     if
     :: interrupted_a -> break
     :: else -> skip
     fi
  od;
#ifdef BROKEN
  if
  :: interrupted_a -> waiters--
  :: else -> leave()
  fi;
#else
  leave();
#endif
  unlock(m);
out:
  assert(!(took_a && interrupted_a));
  if
  :: took_a -> release()
  :: else -> skip
  fi;
  done_a = true
}

active proctype second() {
  bool took;
  byte seen;
  try_take(took);
  if
  :: took -> goto out
  :: else -> skip
  fi;
  lock(m);
  waiters++;
  do
  :: try_take(took);
     if
     :: took -> break
     :: else ->
        cvwaiters++; seen = seq;
        unlock(m);
        sleep_on_seq(seen, asleep_b);
        cvwaiters--;
        lock(m)
     fi
  od;
  leave();
  unlock(m);
out:
  done_b = true
}

active proctype releaser() {
  release();
  done_r = true
}

active proctype interrupter() {
  lock(sm);
  pending = true;
  if
  :: registered -> seq++; wake_all()  /* wake_registered */
  :: else -> skip
  fi;
  unlock(sm)
}

active proctype check() {
  (done_a && done_b && done_r) -> assert(permits == 0 && waiters == 0 && cvwaiters == 0)
}
