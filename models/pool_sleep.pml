/* SPDX-License-Identifier: Apache-2.0 */
/* A thread pool's idle workers searching, parking and being woken while work
   is queued.

   Two workers, each with a deque, the pool's injection queue and a poster
   outside the pool that queues two jobs there. The first job run waits
   until every other job has run (its worker is busy while the other one
   must find the rest); the next two each spawn one more into the deque of
   the worker running them. Queues are
   counts changed in single steps (a take is one compare-and-swap); a
   queue's length is what the other side reads. `injection` stands for the
   queue the poster queues into, its lane or the injection queue: both are
   pushed to by the poster alone here and taken from by any worker, without
   searching, and the protocol treats them alike.

   `searching` and `parked` are the two halves of one atomic word (`state`
   in the code): a read of both is one step, and so is every change of
   them. `guard` is the mutex of the list of parked workers; `listed[w]`
   says worker w is in the list, `picked[w]` that a waker picked it.

   A worker runs its own deque and the injection queue without searching.
   Finding neither, it counts itself a searcher and looks at the injection
   queue and the other deque. Found: it stops searching, and if it was the
   last searcher it looks at every queue and, if any holds a job, notifies.
   Not found: it parks (under `guard`: listed, and its count moved from
   searching to parked in one step); if it was the last searcher it looks at
   every queue once more (one queue per step) and, finding a job, unparks
   (under `guard`: unlisted and a searcher again, unless a waker picked it
   already) and searches again; else it sleeps until picked, and searches.
   A pusher publishes its job, then reads the state; nobody searching and a
   worker parked: it wakes one (under `guard`, if still nobody searches:
   unlists any listed worker, counts it a searcher and not parked, picks
   it). The poster may also wake a parked worker whatever the state, before
   either job (wake_some, as a parallel loop does before its pieces).

   Properties:
   - no worker sleeps while work is queued: whenever no process can move
     (every worker asleep, the poster done), nothing is queued and every
     job has run (the monitor below, through `timeout`);
   - no invalid end state.

   Defining BROKEN (spin -DBROKEN; check.sh does so) leaves out the last
   searcher's second look after it parked: a job published while that
   worker searched, by a pusher that saw it searching, is then missed by
   both sides, and the worker sleeps with the job queued. (Leaving out the
   look after a last searcher found work fails the same way: the finder
   runs the waiting job while the job left to it stays queued.) */

#define JOBS 4  /* two posted, one spawned by each of the second and third runs */

byte injection;
byte deque[2];
byte searching;
byte parked;
bool guard;
bool listed[2];
bool picked[2];
byte ran;
byte spawns = 2;
bool posted;

inline lock() {
  atomic { !guard -> guard = true }
}

inline unlock() {
  guard = false
}

/* Unlists worker w, counts it a searcher and picks it. Under `guard`. */
inline pick(w) {
  listed[w] = false;
  atomic { searching++; parked-- };
  picked[w] = true
}

inline wake_one() {
  lock();
  if
  :: searching == 0 && listed[0] -> pick(0)
  :: searching == 0 && listed[1] -> pick(1)
  :: else -> skip
  fi;
  unlock()
}

/* wake_some: picks a parked worker whether or not somebody searches (a
   loop about to queue its pieces wakes the workers it can use). */
inline wake_any() {
  lock();
  if
  :: listed[0] -> pick(0)
  :: listed[1] -> pick(1)
  :: else -> skip
  fi;
  unlock()
}

/* After a job is published. */
inline notify() {
  if
  :: searching == 0 && parked > 0 -> wake_one()
  :: else -> skip
  fi
}

inline take(queue, got) {
  atomic {
    if
    :: queue > 0 -> queue--; got = true
    :: else -> skip
    fi
  }
}

/* Every queue, one per step. */
inline look(found) {
  found = injection > 0;
  if :: !found -> found = deque[0] > 0 :: else -> skip fi;
  if :: !found -> found = deque[1] > 0 :: else -> skip fi
}

proctype worker(byte me) {
  bool got;
  bool last;
  bool found;
  bool first;
  do
  :: got = false;
     take(deque[me], got);
     if :: !got -> take(injection, got) :: else -> skip fi;
     if
     :: !got ->
        searching++;
search:
        take(injection, got);
        if :: !got -> take(deque[1 - me], got) :: else -> skip fi;
        if
        :: got ->
           atomic { last = (searching == 1); searching-- };
           if
           :: last -> look(found); if :: found -> notify() :: else -> skip fi
           :: else -> skip
           fi
        :: else ->
           lock();
           picked[me] = false;
           listed[me] = true;
           atomic { last = (searching == 1); searching--; parked++ };
           unlock();
#ifdef BROKEN
           found = false;
#else
           found = false;
           if :: last -> look(found) :: else -> skip fi;
#endif
           if
           :: found ->
              lock();
              if :: listed[me] -> pick(me) :: else -> skip fi;
              unlock()
           :: else ->
end_sleep:
              picked[me]
           fi;
           goto search
        fi
     :: else -> skip
     fi;
     /* run the job */
     atomic { ran++; first = (ran == 1) };
     if
     :: first ->
        /* waits for all the others (a wait that does not help) */
        ran == JOBS
     :: else ->
        got = false;
        take(spawns, got);
        if
        :: got -> deque[me]++; notify()
        :: else -> skip
        fi
     fi
  od
}

active proctype poster() {
  if :: wake_any() :: skip fi;
  injection++;
  notify();
  if :: wake_any() :: skip fi;
  injection++;
  notify();
  posted = true
}

active proctype monitor() {
end_watch:
  timeout -> assert(posted && injection == 0 && deque[0] == 0 && deque[1] == 0 && ran == JOBS)
}

init {
  atomic {
    run worker(0);
    run worker(1)
  }
}
