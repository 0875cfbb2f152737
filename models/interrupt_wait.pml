/* SPDX-License-Identifier: Apache-2.0 */
/* The condition wait on a sequence word, with interruption and destruction.

   One waiting thread (interruption enabled), one notifier that also owns
   and destroys the condition, and one interrupter. The caller's mutex is
   `cm`, the waiter's state_mutex `sm`. The condition is two words: `seq`,
   moved by every notification that finds a waiter counted and by an
   interrupter's wake; `waiters`, the count of waits from before their read
   of `seq` to their last touch. The platform sleep returns once `seq`
   differs from the value read (a wake always follows a move, so a sleep
   that would miss a wake sees the move instead). `registered` is the
   record's waiting word, written without a lock and cleared under `sm`.

   The waiter waits until `flag` is set or it is interrupted. The notifier
   does nothing (then only the interruption can end the wait), or sets
   `flag` under `cm`, notifies inside or after `cm`, and destroys the
   condition: it waits until `waiters` is zero and marks it destroyed.

   Properties:
   - nothing touches the condition once destroyed (every access asserts);
   - no lost wake-up, no lost interrupt: every process ends (a waiter
     blocked for ever is an invalid end state);
   - a request is delivered at most once. */

bit cm, sm;
byte seq, waiters;
bool flag, pending, registered, destroyed;
byte delivered;

inline lock(x) { atomic { x == 0 -> x = 1 } }
inline unlock(x) { x = 0 }
inline touch() { assert(!destroyed) }
inline notify() {
  touch();
  if
  :: waiters > 0 -> touch(); seq++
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
        /* sleep_wait: until seq moved */
        atomic { touch(); seq != seen };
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
  lock(sm);
  pending = true;
  if
  :: registered -> touch(); seq++  /* wake_registered */
  :: else -> skip
  fi;
  unlock(sm)
}
