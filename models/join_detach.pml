/* SPDX-License-Identifier: Apache-2.0 */
/* The join/detach claim protocol: the ending thread, a joiner, a timed
   joiner (which may give up at its deadline and then joins again) and a
   detacher, all on one record. The record's state_mutex is `m`; finished_cv
   is a broadcast counter `cv` (a waiter releases m and records the counter
   in one step, as the condition variable's inner mutex guarantees).

   Properties:
   - exactly one operating-system join or detach: never a second one, and
     one by the time everybody is done;
   - the operating-system join begins only after the thread marked itself
     finished;
   - every joiner returns only after the join or detach was completed;
   - no invalid end state (nobody waits for ever). */

bit m;
byte cv;
bool finished, claimed, completed;
byte os_joins, os_detaches;
byte done;

inline lock() { atomic { m == 0 -> m = 1 } }
inline unlock() { m = 0 }
inline wait(seen) { atomic { seen = cv; m = 0 }; cv != seen; lock() }
inline broadcast() { cv++ }

/* The claim and the join, once `finished` was seen under m (m held). */
inline claim_and_join(seen, mine) {
  if
  :: claimed ->
     do
     :: completed -> break
     :: else -> wait(seen)
     od;
     mine = false
  :: else -> claimed = true; mine = true
  fi;
  unlock();
  if
  :: mine ->
     assert(finished);
     os_joins++;
     assert(os_joins + os_detaches == 1);
     lock(); completed = true; broadcast(); unlock()
  :: else -> skip
  fi;
  /* returns only after the one join or detach was done */
  assert(completed && os_joins + os_detaches == 1)
}

active proctype ending_thread() {
  lock(); finished = true; broadcast(); unlock();
  done++
}

active proctype joiner() {
  byte seen; bool mine;
  lock();
  do
  :: finished -> break
  :: else -> wait(seen)
  od;
  claim_and_join(seen, mine);
  done++
}

active proctype timed_joiner() {
  byte seen; bool mine; bool timed_out;
  lock();
  do
  :: finished -> break
  :: else ->
     if
     :: wait(seen)
     :: true -> /* the deadline passed: test finished once more */
        if
        :: finished -> break
        :: else -> timed_out = true; break
        fi
     fi
  od;
  if
  :: timed_out ->
     /* not joined: the handle stays joinable; join again without deadline */
     unlock();
     lock();
     do
     :: finished -> break
     :: else -> wait(seen)
     od
  :: else -> skip
  fi;
  claim_and_join(seen, mine);
  done++
}

active proctype detacher() {
  lock();
  if
  :: !claimed ->
     os_detaches++;
     assert(os_joins + os_detaches == 1);
     claimed = true; completed = true
  :: else -> skip
  fi;
  unlock();
  done++
}

active proctype all_done() {
  done == 4 -> assert(os_joins + os_detaches == 1)
}
