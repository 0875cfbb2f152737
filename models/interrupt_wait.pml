/* No lost wake-up between an interruptible condition wait and interrupt.
   The waiter loops on a condition wait (as callers do: nobody notifies it,
   so only an interruption can end the loop); the interrupter makes one
   request. state_mutex is `sm`, the condition variable's inner mutex `im`,
   its condition a broadcast counter `cond`: the platform wait releases `im`
   and records the counter in one step.

   Properties:
   - the request is delivered exactly once and the waiter ends (an invalid
     end state would be the waiter blocked for ever: a lost interrupt);
   - the registered pair is only used while the wait is registered. */

bit sm, im;
byte cond;
bool pending, registered;
byte delivered;

inline lock(x) { atomic { x == 0 -> x = 1 } }
inline unlock(x) { x = 0 }

active proctype waiter() {
  byte seen;
  do
  :: /* interruption_checker: check, register, lock im before sm goes */
     lock(sm);
     if
     :: pending -> pending = false; delivered++; unlock(sm); break
     :: else -> registered = true; lock(im); unlock(sm)
     fi;
     /* the platform wait */
     atomic { seen = cond; im = 0 };
     cond != seen;
     lock(im);
     /* unlock_and_unregister: im first, then sm */
     unlock(im);
     lock(sm); registered = false; unlock(sm);
     /* the interruption point that ends every wait */
     lock(sm);
     if
     :: pending -> pending = false; delivered++; unlock(sm); break
     :: else -> unlock(sm)
     fi
  od;
  assert(delivered == 1)
}

active proctype interrupter() {
  lock(sm);
  pending = true;
  if
  :: registered -> lock(im); cond++; unlock(im)
  :: else -> skip
  fi;
  unlock(sm)
}
