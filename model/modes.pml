// SPDX-License-Identifier: MIT
// The mode protocol of rtmodes for spin: the console's requests, the
// manager's polls and the tasks' mode checks, waits and lines, with the one
// lock and the counted semaphores. Time and priorities are left out (the
// priorities are model/priorities.pml's): what is checked is every order in
// which these steps can happen, and the counts.
//
// table.pml, written at build time from the program's own configuration,
// gives the mode table (ACTIVE_MASK), the start modes and the tasks that
// stand for the program's rows (see model/README.md). The manager posts
// over every row; only the tasks that stand for the rows run. A run
// chooses with -D what to check (the PROP_, LTL_, CLAIM_ and WITNESS_
// macros; a witness asserts that a behaviour the properties speak of never
// happens, which spin must refute) and, to plant a fault, one FAULT_ macro;
// model/check.py pairs them.
#include "table.pml"

#ifndef REQUESTS
#define REQUESTS 8 // the requests the console makes before it falls quiet
#endif

// Who holds the lock.
#define FREE 0
#define MANAGER 1
#define OWNER(id) (2 + (id))

// Where a task stands in its pass. The gap between SUSPENDING (its mode
// check found it inactive and let go of the lock) and WAITING (it is in the
// semaphore wait) is the moment at which a wake-up could be lost.
#define CHECKING 0   // about to check the mode
#define LINE_DUE 1   // found active: its line comes next
#define SUSPENDING 2 // found inactive, the wait not yet begun
#define WAITING 3    // in the wait: blocked while its count is 0
#define RESUMED 4    // passed its wait: its line comes next

// The program's shared state.
byte lock = FREE;
byte current_mode = START_CURRENT_MODE;
byte requested_mode = START_REQUESTED_MODE;
byte task_sem[NUM_TASKS]; // each row's semaphore count

// What the properties observe; none of it steers the protocol.
byte phase[NUM_TASKS];
// The row's entries into activity (the mode in force changed from one that
// does not run it to one that does) that no passed wait has spent yet,
// counted from the table at the manager's store, not by its posts.
byte unspent[NUM_TASKS];
byte credit[NUM_TASKS]; // lines an inactive task may still print once settled
bool changing;          // the manager is inside a poll that changes the mode
bool quiet;             // the console has made its last request
bool settled;           // quiet, and the last request is in force: no poll will change the mode again

#define blocked(i) (phase[i] == WAITING && task_sem[i] == 0)
#define line_due(i) (phase[i] == LINE_DUE || phase[i] == RESUMED)
// A lost wake-up: a task blocked in a mode that runs it.
#define lost(i) (ACTIVE(i, current_mode) && blocked(i))
// A task at rest for the mode: running in it, or blocked.
#define at_rest(i) (ACTIVE(i, current_mode) || blocked(i))

// Once settled, an inactive task still prints the line of a check made
// before the change, and one line for each entry into activity that it has
// not spent: no more, and no fewer.
#define GIVE_CREDIT(i)                                                                             \
    if                                                                                             \
    :: ACTIVE(i, current_mode) -> skip                                                             \
    :: else -> credit[i] = unspent[i] + line_due(i)                                                \
    fi

inline settle_if_settled()
{
    if
    :: quiet && !changing && current_mode == requested_mode && !settled ->
        settled = true;
        FOR_EACH_TASK(GIVE_CREDIT)
    :: else
    fi
}

// The console: REQUESTS stores of any mode, each under the lock, at any
// moment, then nothing more.
active proctype console()
{
    byte made = 0;
    do
    :: made < REQUESTS ->
        atomic {
            lock == FREE ->
            ANY_MODE(requested_mode);
            printf("console: requests mode %d\n", requested_mode);
            made++;
            if
            :: made == REQUESTS -> quiet = true; settle_if_settled()
            :: else
            fi
        }
    :: else -> break
    od
}

// One post of row i's semaphore.
inline post(i)
{
#ifdef FAULT_BINARY_SEMAPHORE
    task_sem[i] = 1;
#else
    task_sem[i]++;
#endif
    // The trails show the tasks that run; the other rows' posts are checked.
    if
    :: MODELLED(i) -> printf("manager: posts task %d (count %d)\n", i, task_sem[i])
    :: else
    fi
}

#ifdef FAULT_SHORT_LOOP
// Short of the last row that some change makes enter activity, whichever
// row of the table that is: that row is never posted.
#define LOOP_END LAST_ENTERING_ROW
#else
#define LOOP_END NUM_TASKS
#endif

// activate_new_task: every row inactive in the old mode and active in the
// new one, in increasing order, posted once.
inline activate_new_task(new_mode, old_mode)
{
    i = 0;
    do
    :: i < LOOP_END ->
        if
#if defined(FAULT_POST_WAITING_ONLY)
        :: !ACTIVE(i, old_mode) && ACTIVE(i, new_mode) && phase[i] == WAITING ->
#elif defined(FAULT_SWAPPED_MODES)
        :: !ACTIVE(i, new_mode) && ACTIVE(i, old_mode) ->
#elif defined(FAULT_POST_EVERY_ACTIVE)
        :: ACTIVE(i, new_mode) ->
#elif defined(FAULT_POST_EVERY_CHANGE)
        :: ACTIVE(i, old_mode) != ACTIVE(i, new_mode) ->
#else
        :: !ACTIVE(i, old_mode) && ACTIVE(i, new_mode) ->
#endif
            post(i);
#ifdef FAULT_POST_TWICE
            post(i)
#endif
        :: else
        fi;
        i++
    :: else -> break
    od;
    i = 0
}

// At the store: the entry of row i into activity, if the change makes one.
#define COUNT_ENTRY(i)                                                                             \
    if                                                                                             \
    :: !ACTIVE(i, old_mode) && ACTIVE(i, new_mode) -> unspent[i]++                                \
    :: else                                                                                        \
    fi

// After the posts: each row's semaphore holds exactly its unspent entries.
// A row that no modelled task waits on is checked one change at a time,
// then cleared: nobody spends its posts, so its count after every change
// equals its entries ever made exactly when each change posts it once for
// its entry and not otherwise.
#ifdef PROP_ONE_POST_PER_ENTRY
#define CHECK_POSTS(i)                                                                             \
    if                                                                                             \
    :: task_sem[i] != unspent[i] ->                                                                \
        printf("manager: leaves task %d's count at %d, its unspent entries at %d\n", i, task_sem[i], \
               unspent[i])                                                                         \
    :: else                                                                                        \
    fi;                                                                                            \
    assert(task_sem[i] == unspent[i])
#else
#define CHECK_POSTS(i) skip
#endif
#define CLOSE_POSTS(i)                                                                             \
    CHECK_POSTS(i);                                                                                \
    if                                                                                             \
    :: !MODELLED(i) -> task_sem[i] = 0; unspent[i] = 0                                             \
    :: else                                                                                        \
    fi

// The manager: polls for ever. A poll that finds the request in force reads
// two values under the lock and lets go; it is one step. A poll that
// changes the mode holds the lock over three: the reads, the store, and the
// posts with the release. The posts and the release are one step because
// posting only adds to counts: nobody can tell them apart in time.
active proctype manager()
{
    byte old_mode, new_mode, i;
    do
    :: atomic {
           lock == FREE ->
           if
           :: current_mode != requested_mode ->
               lock = MANAGER;
               changing = true;
               old_mode = current_mode;
               new_mode = requested_mode
           :: else
           fi
       };
       if
       :: changing ->
           d_step {
               current_mode = new_mode;
               FOR_EACH_ROW(COUNT_ENTRY);
               printf("manager: mode %d -> %d\n", old_mode, new_mode);
#ifdef WITNESS_CHANGE_APPLIED
               assert(false)
#else
               skip
#endif
           };
#ifdef FAULT_RELEASE_BEFORE_POSTS
           lock = FREE;
           atomic { lock == FREE -> lock = MANAGER };
#endif
           d_step {
               activate_new_task(new_mode, old_mode);
               FOR_EACH_ROW(CLOSE_POSTS);
               old_mode = 0;
               new_mode = 0;
               changing = false;
               lock = FREE;
               settle_if_settled()
           }
       :: else
       fi
    od
}

#ifdef FAULT_CHECK_READS_REQUESTED
#define MODE_SEEN requested_mode
#else
#define MODE_SEEN current_mode // what the mode check reads
#endif

// A task: the mode check under the lock (isInMode), the wait without it
// when inactive (task_disable), the line. The sleep to the next activation
// orders nothing here, so the pass simply starts again.
proctype task(byte id)
{
    do
    :: atomic {
#ifndef FAULT_CHECK_WITHOUT_LOCK
           lock == FREE ->
#endif
#ifdef FAULT_WAIT_HOLDING_LOCK
           lock = OWNER(id);
#endif
           if
           :: ACTIVE(id, MODE_SEEN) ->
               phase[id] = LINE_DUE;
               printf("task %d: checks mode %d: active\n", id, MODE_SEEN)
           :: else ->
               phase[id] = SUSPENDING;
               printf("task %d: checks mode %d: inactive\n", id, MODE_SEEN)
           fi;
#ifdef FAULT_WAIT_HOLDING_LOCK
           if
           :: phase[id] == LINE_DUE -> lock = FREE
           :: else
           fi;
#endif
#ifdef PROP_WHOLE_MODE
           // The mode in force as it stands before or after a poll.
           assert(!changing)
#endif
       };
       if
       :: phase[id] == SUSPENDING ->
           atomic {
               phase[id] = WAITING;
               printf("task %d: waits\n", id)
#ifdef PROP_SILENCE_LINES
               // Blocking for good, it has printed every line it was owed.
               ;
               if
               :: settled && !ACTIVE(id, current_mode) && task_sem[id] == 0 -> assert(credit[id] == 0)
               :: else
               fi
#endif
           };
           atomic {
#ifdef FAULT_WAIT_WITHOUT_COUNT
               if
               :: task_sem[id] > 0 -> task_sem[id]--
               :: else
               fi;
#else
               task_sem[id] > 0 -> task_sem[id]--;
#endif
               phase[id] = RESUMED;
               printf("task %d: passes its wait in mode %d\n", id, current_mode);
#ifdef WITNESS_RESUMES_AFTER_POST
               assert(false);
#endif
#ifdef FAULT_WAIT_HOLDING_LOCK
               lock = FREE;
#endif
#ifdef PROP_ONE_POST_PER_ENTRY
               // A wait passes only on an entry not yet spent, and spends it.
               assert(unspent[id] > 0);
#endif
#ifdef CLAIM_RESUMES_ACTIVE
               assert(ACTIVE(id, current_mode));
#endif
               if
               :: unspent[id] > 0 -> unspent[id]--
               :: else
               fi;
#ifdef PROP_ONE_POST_PER_ENTRY
               // The posts of a change in progress may still be to come.
               assert(changing || task_sem[id] == unspent[id])
#endif
           }
       :: else
       fi;
       atomic {
           printf("task %d: prints its line in mode %d\n", id, current_mode);
#ifdef CLAIM_NO_LINE_AFTER_CHANGE
           assert(phase[id] != LINE_DUE || ACTIVE(id, current_mode));
#endif
#ifdef PROP_SILENCE_LINES
           if
           :: settled && !ACTIVE(id, current_mode) -> assert(credit[id] > 0); credit[id]--
           :: else
           fi;
#endif
           phase[id] = CHECKING
       }
    od
}

init
{
    atomic { RUN_TASKS }
}

#ifdef LTL_NO_LOST_WAKEUP
// Once settled, no task that the mode runs stays blocked.
ltl no_lost_wakeup { [] (settled -> <> [] !ANY_TASK(lost)) }
#endif
#ifdef LTL_SILENCE
// Once settled, every task that the mode does not run ends up blocked for good.
ltl silence_comes { [] (settled -> <> [] EVERY_TASK(at_rest)) }
#endif
