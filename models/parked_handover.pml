/* SPDX-License-Identifier: Apache-2.0 */
/* The hand-over of the lock-free waitables (sync/detail/parked_wait.hpp),
   for the semaphore: two acquirers on an empty semaphore, a releaser that
   adds two permits, and an interrupter aimed at the first acquirer. The
   first acquirer whose acquire returned destroys the semaphore at once: its
   destructor waits until `inside` is zero, then the object is gone. The
   latch and the barrier are the same protocol with a look that takes
   nothing.

   Both acquires begin before the release (an acquire that had not begun
   would call a destroyed object: that is the caller's error, not the
   protocol's). The object is the state word (`permits` and `sbit`, the sleepers bit,
   changed together by one compare-exchange) and `inside`, the count of
   acquires from their first touch to their last. The parking word `park`
   is outside the object and never destroyed; its sleep returns once `park`
   differs from the value read (a wake always follows a move, so a sleep
   that would miss a wake sees the move instead). `registered` is the first
   acquirer's record's waiting word, written without a lock and cleared
   under its state_mutex `sm`; the interrupter sets `pending` and, when it
   finds the registration, moves the parking word, under `sm`.

   An acquirer counts itself in, then loops: read `park`; look (take a
   permit, or make sure `sbit` is set); register (the first only) and take
   a pending request instead of sleeping; sleep; unregister and take a
   request. On the way out it counts itself out: its last touch. The
   releaser reads the state word and `inside`, and compare-exchanges the
   permits in (clearing `sbit` when nobody is inside); when the value it
   replaced had `sbit`, it moves `park`: never the object.

   Properties:
   - nothing touches the object once destroyed (every access asserts);
   - no lost wake-up, no lost interrupt: every process ends (a blocked one
     is an invalid end state);
   - an interrupted acquire takes no permit, and no permit is lost: the
     permits taken and those left add up to the two released.

   Defining BROKEN (spin -DBROKEN; check.sh does so) makes the releaser read
   `inside` after its releasing store, as a release that looks whether to
   wake anyone after publishing its permits: the destroyer can have freed
   the object by then. */

bit sm;
byte permits, inside, park;
bool sbit, pending, registered, destroyed, claimed;
byte taken, entered;  /* entered: acquires inside their call, a ghost */
bool took_a, interrupted_a, done_a, done_b, done_r;

inline lock(x) { atomic { x == 0 -> x = 1 } }
inline unlock(x) { x = 0 }
inline touch() { assert(!destroyed) }

/* The look of take_or_announce: one successful compare-exchange. */
inline look(took) {
  atomic {
    touch();
    if
    :: permits > 0 -> permits--; took = true
    :: else -> sbit = true; took = false
    fi
  }
}

/* The first to return destroys: the destructor drains `inside`. */
inline destroy_if_first() {
  if
  :: atomic { !claimed -> claimed = true };
     atomic { touch(); inside == 0 -> destroyed = true }
  :: else -> skip
  fi
}

active proctype first() {
  byte seen;
  atomic { touch(); inside++; entered++ };
  do
  :: seen = park;
     look(took_a);
     if
     :: took_a -> break
     :: else -> skip
     fi;
     /* sleep_parked: register, then a pending request instead of sleeping */
     registered = true;
     if
     :: pending ->
        lock(sm); registered = false; unlock(sm);
        pending = false; interrupted_a = true;
        break
     :: else -> skip
     fi;
     park != seen;
     lock(sm); registered = false; unlock(sm);
     if
     :: pending -> pending = false; interrupted_a = true; break
     :: else -> skip
     fi
  od;
  atomic { touch(); inside-- };  /* the last touch */
  assert(!(took_a && interrupted_a));
  if
  :: took_a -> atomic { taken++ }; destroy_if_first()
  :: else -> skip
  fi;
  done_a = true
}

active proctype second() {
  byte seen;
  bool took;
  atomic { touch(); inside++; entered++ };
  do
  :: seen = park;
     look(took);
     if
     :: took -> break
     :: else -> park != seen
     fi
  od;
  atomic { touch(); inside-- };
  atomic { taken++ };
  destroy_if_first();
  done_b = true
}

active proctype releaser() {
  byte p, in;
  bool b, ok;
  entered == 2;  /* both acquires have begun: neither is left to call a destroyed object */
  do
  :: atomic { touch(); p = permits; b = sbit };
#ifndef BROKEN
     atomic { touch(); in = inside };
#endif
     atomic {
       touch();
       if
       :: permits == p && sbit == b -> permits = p + 2; sbit = b && in > 0; ok = true
       :: else -> ok = false
       fi
     };
     if
     :: ok -> break
     :: else -> skip
     fi
  od;
#ifdef BROKEN
  atomic { touch(); in = inside };
#endif
  if
  :: b -> park++  /* wake_parked: by address only */
  :: else -> skip
  fi;
  done_r = true
}

active proctype interrupter() {
  lock(sm);
  pending = true;
  if
  :: registered -> park++  /* wake_registered: the parking word only */
  :: else -> skip
  fi;
  unlock(sm)
}

active proctype check() {
  (done_a && done_b && done_r) -> assert(taken + permits == 2 && destroyed)
}
