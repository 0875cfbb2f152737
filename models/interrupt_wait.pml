/* No lost wake-up between an interruptible condition wait and interrupt.

   One waiting thread, one notifier and one interrupter. The caller's mutex
   is `cm`, the waiter's state_mutex `sm`, the condition variable's inner
   mutex `im`; its condition is a broadcast counter `cond`: the platform
   wait releases `im` and records the counter in one step, and returns once
   the counter moved, holding `im` again.

   The waiter may first wait with interruption masked, for a predicate that
   the notifier sets under `cm` (such a wait is not registered, and a
   request made meanwhile must stay pending). Then, with interruption
   enabled, it waits in a loop that nothing but an interruption can end.

   Properties:
   - the request is delivered exactly once, and never while masked;
   - an interrupt is never lost: the waiter always ends (a waiter blocked
     for ever is an invalid end state), and so does everybody else;
   - the notifier's predicate is seen: the masked wait always ends. */

bit cm, sm, im;
byte cond;
bool pending, registered, notified;
byte delivered;

inline lock(x) { atomic { x == 0 -> x = 1 } }
inline unlock(x) { x = 0 }
inline broadcast() { lock(im); cond++; unlock(im) }
/* pthread_cond_wait on (cond, im), im held on entry and on return */
inline platform_wait(seen) { atomic { seen = cond; im = 0 }; cond != seen; lock(im) }
inline deliver() { pending = false; delivered++; assert(delivered == 1) }

active proctype waiter() {
  byte seen;
  bool interrupted;

  if
  :: true ->  /* a masked wait: unregistered, ends by the predicate only */
     lock(cm);
     do
     :: notified -> break
     :: else ->
        lock(im); unlock(cm);
        platform_wait(seen);
        unlock(im); lock(cm)
     od;
     unlock(cm);
     assert(delivered == 0)
  :: true -> skip
  fi;

  /* interruption enabled: wait until interrupted */
  lock(cm);
  do
  :: interrupted -> break
  :: else ->
     /* interruption_checker: check and register under sm, lock im before
        sm is released */
     lock(sm);
     if
     :: pending -> deliver(); interrupted = true; unlock(sm)
     :: else -> registered = true; lock(im); unlock(sm)
     fi;
     if
     :: !interrupted ->
        unlock(cm);
        platform_wait(seen);
        /* unlock_and_unregister: im first, then sm */
        unlock(im);
        lock(sm); registered = false; unlock(sm);
        lock(cm);
        /* the interruption point that ends every wait */
        lock(sm);
        if
        :: pending -> deliver(); interrupted = true
        :: else -> skip
        fi;
        unlock(sm)
     :: else -> skip
     fi
  od;
  unlock(cm);
  assert(delivered == 1 && !pending)
}

active proctype notifier() {
  lock(cm);
  notified = true;
  if
  :: broadcast(); unlock(cm)  /* notifying with the mutex held */
  :: unlock(cm); broadcast()  /* or after releasing it */
  fi
}

active proctype interrupter() {
  lock(sm);
  pending = true;
  if
  :: registered -> broadcast()  /* waiting_cond, under waiting_mutex */
  :: else -> skip
  fi;
  unlock(sm)
}
