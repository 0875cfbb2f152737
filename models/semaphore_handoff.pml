/* A semaphore's permit handed over while its waiter is interrupted.

   Two acquirers on a semaphore with no permit, a releaser that adds one
   permit, and an interrupter that interrupts the first acquirer at any
   moment. The semaphore's mutex is `m`, the condition variable's inner
   mutex `im`; the first acquirer's state_mutex is `sm`. The permits are an
   atomic count changed by single steps (the compare-exchange loops); the
   waiter count is changed under `m` and read by the releaser without it.

   The condition variable is modelled by who is blocked in it: the platform
   wait releases `im` and marks its caller blocked in one step, and returns
   once a notify cleared the mark, holding `im` again; notify_one clears one
   mark (any), a broadcast (notify_all, and the interrupter's wake-up of the
   registered condition) clears all. There are no spurious wake-ups: each
   wake-up here is one the code asked for.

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

bit m, im, sm;
byte permits, waiters;
bool blocked_a, blocked_b;   /* inside the platform wait, not yet notified */
bool pending, registered;    /* the first acquirer's record */
bool took_a, interrupted_a, done_a, done_b, done_r;

inline lock(x) { atomic { x == 0 -> x = 1 } }
inline unlock(x) { x = 0 }
inline try_take(took) { atomic { if :: permits > 0 -> permits--; took = true :: else -> took = false fi } }
inline notify_one() {
  lock(im);
  if
  :: blocked_a -> blocked_a = false
  :: blocked_b -> blocked_b = false
  :: else -> skip
  fi;
  unlock(im)
}
inline broadcast() { lock(im); blocked_a = false; blocked_b = false; unlock(im) }
/* pthread_cond_wait on the condition, im held on entry and on return */
inline platform_wait(blocked) { atomic { im = 0; blocked = true }; !blocked; lock(im) }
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
     /* interruption_checker: check and register under sm, lock im before
        sm is released */
     lock(sm);
     if
     :: pending -> pending = false; interrupted_a = true; unlock(sm); break
     :: else -> registered = true; lock(im); unlock(sm)
     fi;
     unlock(m);
     platform_wait(blocked_a);
     unlock(im);
     lock(sm); registered = false; unlock(sm);
     lock(m);
     /* the interruption point after the caller's mutex is retaken */
     lock(sm);
     if
     :: pending -> pending = false; interrupted_a = true; unlock(sm); break
     :: else -> unlock(sm)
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
     :: else -> lock(im); unlock(m); platform_wait(blocked_b); unlock(im); lock(m)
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
  :: registered -> broadcast()  /* the registered condition, under its mutex */
  :: else -> skip
  fi;
  unlock(sm)
}

active proctype check() {
  (done_a && done_b && done_r) -> assert(permits == 0 && waiters == 0)
}
