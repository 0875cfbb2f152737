/* SPDX-License-Identifier: Apache-2.0 */
/* The once-region protocol with failing initialisations: three threads
   enter one flag; an initialisation may fail (at most twice), which rolls
   the flag back, and the failing thread leaves with its exception. The
   once mutex is `om`; the once condition variable a broadcast counter `ocv`
   (a waiter releases om and records the counter in one step). Commit and
   rollback store under om and broadcast after unlocking it.

   Properties:
   - at most one initialiser at a time;
   - a thread told "done" (false) sees the flag done;
   - once every thread has left, the flag is done and exactly one
     initialisation succeeded (two failures, three threads);
   - no invalid end state: no thread waits for ever on a flag that was given
     back. */

#define NOT_STARTED 0
#define IN_PROGRESS 1
#define DONE 2

bit om;
byte ocv;
byte state = NOT_STARTED;
byte initialisers;
byte failures_left = 2;
byte commits;

inline lock() { atomic { om == 0 -> om = 1 } }
inline unlock() { om = 0 }

proctype caller() {
  bool owner;
  byte seen;
  /* enter_once_region */
  if
  :: state == DONE -> owner = false
  :: else ->
     lock();
     if
     :: state == DONE -> owner = false
     :: else ->
        do
        :: atomic { state == NOT_STARTED -> state = IN_PROGRESS }; owner = true; break
        :: state == DONE -> owner = false; break
        :: state == IN_PROGRESS -> atomic { seen = ocv; om = 0 }; ocv != seen; lock()
        od
     fi;
     unlock()
  fi;
  if
  :: !owner -> assert(state == DONE)
  :: owner ->
     /* initialising from here until the commit or rollback stores */
     initialisers++;
     assert(initialisers == 1);
     if
     :: atomic { failures_left > 0 -> failures_left-- };  /* throws: rollback */
        lock(); initialisers--; state = NOT_STARTED; unlock(); ocv++
     :: true ->  /* commit */
        commits++;
        lock(); initialisers--; state = DONE; unlock(); ocv++
     fi
  fi
}

init {
  atomic { run caller(); run caller(); run caller() };
  /* everybody has left: the flag is done, by exactly one commit */
  _nr_pr == 1 -> assert(state == DONE && commits == 1)
}
