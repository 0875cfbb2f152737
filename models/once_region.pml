/* The once-region protocol with failing initialisations: three threads
   enter one flag; an initialisation may fail (at most twice), which rolls
   the flag back, and the failing thread leaves with its exception. The
   once mutex is `om`; the once condition variable a broadcast counter `ocv`
   (a waiter releases om and records the counter in one step). Commit and
   rollback store under om and broadcast after unlocking it.

   Properties:
   - at most one initialiser at a time;
   - a thread told "done" (false) sees the flag done;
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
     initialisers++;
     assert(initialisers == 1);
     initialisers--;
     if
     :: atomic { failures_left > 0 -> failures_left-- };  /* throws: rollback */
        lock(); state = NOT_STARTED; unlock(); ocv++
     :: true ->  /* commit */
        lock(); state = DONE; unlock(); ocv++
     fi
  fi
}

init {
  atomic { run caller(); run caller(); run caller() }
}
