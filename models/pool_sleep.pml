/* SPDX-License-Identifier: Apache-2.0 */
/* A thread pool's idle workers going to sleep while work is queued.

   Two workers, each with a deque, the pool's injection queue and a poster
   outside the pool that queues two jobs there. The first job a worker runs
   spawns one more into that worker's own deque. Queues are counts changed
   in single steps (each is taken under its guard); a queue's length is what
   the workers read without the guard.

   A worker looks for a job in its own deque, the injection queue, then the
   other deque (a steal). Finding none it announces itself (++sleepers, then
   reads `epoch` as its ticket), looks at every queue's length once more,
   and either cancels (--sleepers) and looks again, or sleeps on `epoch`:
   back at once if it moved since the ticket, else until a wake picks it,
   and --sleepers. A pusher publishes its job, then reads `sleepers`; if
   any, it moves `epoch` and wakes one sleeper (any). Each of these is its
   own step, as in the code: the count, the lengths and the epoch are
   sequentially consistent atomics.

   Properties:
   - no worker sleeps while work is queued: whenever no process can move
     (every worker asleep, the poster done), nothing is queued and every
     job has run (the monitor below, through `timeout`);
   - no invalid end state.

   Defining BROKEN (spin -DBROKEN; check.sh does so) leaves out the second
   look after the announcement: a job published between a worker's first
   look and its count is then missed by both sides, and the worker sleeps
   with the job queued. */

#define JOBS 4  /* two posted, one spawned by each of the first two runs */

byte injection;
byte deque[2];
byte sleepers;
byte epoch;
bool asleep[2];
byte ran;
byte spawns = 2;
bool posted;

inline wake_one() {
  atomic {
    if
    :: asleep[0] -> asleep[0] = false
    :: asleep[1] -> asleep[1] = false
    :: else -> skip
    fi
  }
}

/* after a job is published */
inline wake_after_push() {
  if
  :: sleepers > 0 -> epoch++; wake_one()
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

proctype worker(byte me) {
  bool got;
  byte ticket;
  do
  :: got = false;
     take(deque[me], got);
     if :: !got -> take(injection, got) :: else -> skip fi;
     if :: !got -> take(deque[1 - me], got) :: else -> skip fi;
     if
     :: got ->
        ran++;
        got = false;
        take(spawns, got);
        if
        :: got -> deque[me]++; wake_after_push()
        :: else -> skip
        fi
     :: else ->
        sleepers++;
        ticket = epoch;
#ifdef BROKEN
        skip;
#else
        if
        :: injection > 0 || deque[0] > 0 || deque[1] > 0 -> sleepers--; goto again
        :: else -> skip
        fi;
#endif
        atomic {
          if
          :: epoch != ticket -> skip
          :: else -> asleep[me] = true
          fi
        };
end_sleep:
        !asleep[me];
        sleepers--;
again:
        skip
     fi
  od
}

active proctype poster() {
  injection++;
  wake_after_push();
  injection++;
  wake_after_push();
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
