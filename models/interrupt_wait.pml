/* SPDX-License-Identifier: Apache-2.0 */
/* The condition wait on a sequence word, with interruption and destruction.

   One waiting thread (interruption enabled), one notifier that also owns
   and destroys the condition, and one interrupter. The caller's mutex is
   `cm`, the waiter's state_mutex `sm`. The condition is two words: `seq`,
   moved by every notification that finds a waiter counted and by an
   interrupter's wake; `waiters`, the count of waits from before their read
   of `seq` to their last touch. The platform sleep is a wait by address:
   in one step it reads `seq` and returns if it moved, or goes to sleep
   until a wake by address (every wake follows its move, so a sleep that
   would miss a wake sees the move instead). A wake by address does not
   touch the condition: made after its destruction it is harmless (at
   worst a spurious wake of whatever sleeps there next). `registered` is
   the record's waiting word, written without a lock and cleared under
   `sm`.

   The interrupter moves `seq` under `sm` (the waiter is still registered,
   so the condition still exists) and wakes by address after releasing
   `sm`, so the woken waiter does not find `sm` held.

   The waiter waits until `flag` is set or it is interrupted. The notifier
   does nothing (then only the interruption can end the wait), or sets
   `flag` under `cm`, notifies inside or after `cm`, and destroys the
   condition: it waits until `waiters` is zero and marks it destroyed.

   Properties:
   - nothing touches the condition once destroyed (every access asserts);
   - no lost wake-up, no lost interrupt: every process ends (a waiter
     blocked for ever is an invalid end state);
   - a request is delivered at most once.

   With -DBROKEN the interrupter reads `registered` under `sm` but moves
   `seq` after releasing it: the waiter may meanwhile be notified,
   unregister and let the condition be destroyed, and the late move
   writes a destroyed condition (assertion). */

bit cm, sm;
byte seq, waiters;
bool flag, pending, registered, destroyed, asleep;
byte delivered;

inline lock(x) { atomic { x == 0 -> x = 1 } }
inline unlock(x) { x = 0 }
inline touch() { assert(!destroyed) }
inline wake() { asleep = false }  /* by address: no touch */
inline notify() {
  touch();
  if
  :: waiters > 0 -> touch(); seq++; wake()
  :: else -> skip
  fi
}
inline deliver() { pending = false; delivered++; assert(delivered == 1) }

active proctype waiter() {
  byte seen;
  bool interrupted;

  lock(cm);
  do
  :: flag || interrupted -> break
  :: else ->
     /* begin_wait, under cm: count in, read, register, test the request */
     touch(); waiters++;
     touch(); seen = seq;
     registered = true;
     if
     :: pending ->
        lock(sm); registered = false; unlock(sm);
        touch(); waiters--;
        deliver(); interrupted = true
     :: else ->
        unlock(cm);
        /* sleep_wait: by address, returns at once if seq moved */
        atomic {
          touch();
          if
          :: seq != seen -> skip
          :: else -> asleep = true
          fi
        };
        !asleep;
        /* end_wait: unregister under sm, then the last touch */
        lock(sm); registered = false; unlock(sm);
        touch(); waiters--;
        if
        :: pending -> deliver(); interrupted = true
        :: else -> skip
        fi;
        lock(cm)
     fi
  od;
  unlock(cm);
  assert(delivered <= 1)
}

active proctype notifier() {
  if
  :: skip  /* or nobody notifies: only the interruption ends the wait */
  :: lock(cm);
     flag = true;
     if
     :: notify(); unlock(cm)  /* notifying with the mutex held */
     :: unlock(cm); notify()  /* or after releasing it */
     fi;
     /* the destructor: waits until every counted waiter made its last touch */
     atomic { waiters == 0 -> destroyed = true }
  fi
}

active proctype interrupter() {
  bool moved;

  lock(sm);
  pending = true;
#ifdef BROKEN
  moved = registered;
  unlock(sm);
  if
  :: moved -> touch(); seq++  /* the move after the unlock */
  :: else -> skip
  fi;
#else
  if
  :: registered -> touch(); seq++; moved = true  /* move_registered */
  :: else -> skip
  fi;
  unlock(sm);
#endif
  if
  :: moved -> wake()  /* wake_registered, by address after the unlock */
  :: else -> skip
  fi
}
