/* SPDX-License-Identifier: Apache-2.0 */
/* The wake descriptor of quorl::io: a thread's descriptor waits, its
   interrupter, and the close at the thread's end.

   One reader thread (interruption enabled) makes two waits, each polling a
   descriptor beside its wake descriptor (an eventfd, `count` its counter).
   The first wait can end only by an interruption; the second also when its
   descriptor becomes ready (`ready`, set by a writer at any time). Then the
   thread ends and closes the wake descriptor. An interrupter makes two
   requests. `reg` is the record's waiting_descriptor: 1 while a wait is
   registered, 0 when not; `sm` the reader's state_mutex.

   A wait: drains the counter if an earlier wait's registration was taken
   (`written`); registers, then reads the request flag (a pending request
   is taken at once); polls until the counter or its descriptor says ready;
   unregisters by an exchange, which tells whether an interrupter took the
   registration (then a write was made or is on its way: `written`, and
   `late`, for the close); a pending request is then taken; a counter left
   without one is stale and drained, and the wait polls again unless its
   descriptor is ready.

   A request, under sm: sets the flag, reads the registration and, when it
   is set, takes it by an exchange and writes the counter.

   Properties:
   - a wait that ends interrupted takes a pending request (assertion);
   - nothing writes the descriptor once closed (assertion);
   - no lost wake-up: every process ends (a wait blocked for ever is an
     invalid end state).

   With -DBROKEN a wait whose registration was taken counts as interrupted
   without looking at the flag: the interrupter of a request that the first
   wait took before polling may take the second wait's registration, which
   then ends with no request to deliver (assertion). */

bit sm;
bool pending, ready, closed;
byte count;  /* the eventfd's counter */
byte reg;    /* 1: registered */
bool written, late;

inline lock(x) { atomic { x == 0 -> x = 1 } }
inline unlock(x) { x = 0 }

/* One wait; `may_end`: its descriptor's readiness can end it. Sets
   `interrupted` when it took a request. */
inline wait_once(may_end) {
  bool taken, again;
  interrupted = false;
  if
  :: written -> count = 0; written = false  /* drain_written */
  :: else -> skip
  fi;
  again = true;
  do
  :: !again -> break
  :: else ->
     reg = 1;
     if
     :: pending ->
        atomic { taken = (reg == 0); reg = 0 };
        if
        :: taken -> written = true; late = true
        :: else -> skip
        fi;
        interrupted = true; again = false
     :: else ->
        /* ppoll: returns once the counter or the descriptor is ready */
        (count > 0 || (may_end && ready));
        atomic { taken = (reg == 0); reg = 0 };
        if
        :: taken -> written = true; late = true
        :: else -> skip
        fi;
#ifdef BROKEN
        if
        :: taken || pending -> interrupted = true; again = false
#else
        if
        :: pending -> interrupted = true; again = false
#endif
        :: else ->
           if
           :: count > 0 -> count = 0  /* a stale count */
           :: else -> skip
           fi;
           again = !(may_end && ready)
        fi
     fi
  od;
  if
  :: interrupted -> assert(pending); pending = false  /* take_interruption */
  :: else -> skip
  fi
}

active proctype reader() {
  bool interrupted;
  wait_once(false);
  wait_once(true);
  /* the thread's end: waits for a writer that took a registration */
  if
  :: late -> lock(sm); unlock(sm)
  :: else -> skip
  fi;
  closed = true
}

active proctype interrupter() {
  byte d;
  byte i;
  for (i : 1 .. 2) {
    lock(sm);
    pending = true;
    if
    :: reg == 1 ->
       atomic { d = reg; reg = 0 };
       if
       :: d == 1 -> assert(!closed); count++
       :: else -> skip
       fi
    :: else -> skip
    fi;
    unlock(sm)
  }
}

active proctype writer() {
  ready = true
}
