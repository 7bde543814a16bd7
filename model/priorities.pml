// SPDX-License-Identifier: MIT
// The lock and the priorities of rtmodes on one CPU, for spin: the tasks,
// the manager, the console and a real-time load, each stepping only while
// no ready thread has a higher effective priority, and the lock, which
// with priority inheritance lends its holder the highest priority of its
// waiters. Time is left out: a sleeping thread's activation time, and a
// key at the console, may come at any moment. A thread's every step is
// checked, for the property compiled in (a PROP_ macro): none runs below a
// task that waits for the lock unless it holds the lock
// (nothing_below_runs); every thread runs at exactly its own priority,
// raised to its highest waiter's while it holds the lock (exact_priority).
// A WITNESS_ macro instead asserts that a behaviour those speak of never
// happens, which spin must refute.
//
// table.pml, written at build time from the program's own configuration,
// gives the mode table, the start modes and the priorities: the tasks',
// the manager's until its first change and after it, and the load's, just
// below every task. Every task runs here. model/check.py compiles it with
// one FAULT_ macro or none; see model/README.md.
#include "table.pml"

// The threads: task t is thread t, then these three.
#define MANAGER NUM_TASKS
#define CONSOLE (NUM_TASKS + 1)
#define LOAD (NUM_TASKS + 2)
#define NUM_THREADS (NUM_TASKS + 3)
#define FOR_EACH_THREAD(X) FOR_EACH_ROW(X); X(MANAGER); X(CONSOLE); X(LOAD)
#define ANY_THREAD(P) (ANY_ROW(P) || P(MANAGER) || P(CONSOLE) || P(LOAD))

// The console keeps the default policy: below every real-time priority (1..99).
#define CONSOLE_PRIORITY 0
#define NOBODY 255

// The program's shared state.
byte holder = NOBODY; // who holds the lock
byte current_mode = START_CURRENT_MODE;
byte requested_mode = START_REQUESTED_MODE;
// Whether each task's semaphore count is above 0. A wait that passes may
// leave it so or not: that stands for every count, however many posts
// pile up.
bool posted[NUM_TASKS];

// The scheduler's view of the threads.
byte prio[NUM_THREADS];       // each thread's own priority, as it last set it
bool ready[NUM_THREADS];      // neither asleep, nor waiting for a key, the lock or a post
bool lock_waits[NUM_THREADS]; // blocked in the lock
bool sem_waits[NUM_TASKS];    // blocked in its semaphore wait
byte lent;                    // what the lock lends its holder: its waiters' highest priority, else 0

// What the properties observe; none of it steers the threads.
bool changed; // the manager has made its first change
byte highest; // scratch within a step, 0 between: the highest own priority of the lock's waiters

// The priority at which thread t runs.
#define EFFECTIVE(t) ((holder == (t) && lent > prio[t]) -> lent : prio[t])

// Thread `me` may step: it is ready and no ready thread runs above it.
#define ABOVE_ME(u) (ready[u] && EFFECTIVE(u) > EFFECTIVE(me))
#define RUNS (ready[me] && !ANY_THREAD(ABOVE_ME))

// Task k waits for the lock while `me`, below k and without the lock, runs.
#define HELD_UP(k) (lock_waits[k] && holder != me && EFFECTIVE(me) < prio[k])

// The priority that thread t is entitled to by its own rule, whatever the
// model's bookkeeping (prio, lent) says: a task's from the table, the
// manager's descriptor's until its first change and the one after it from
// then on, the console's and the load's.
#define OWN(t)                                                                                     \
    ((t) < NUM_TASKS -> TASK_PRIORITY(t) :                                                         \
     ((t) == MANAGER -> (changed -> MANAGER_PRIORITY_AFTER_CHANGE : MANAGER_PRIORITY) :            \
      ((t) == CONSOLE -> CONSOLE_PRIORITY : LOAD_PRIORITY)))
#define RAISE_TO_WAITER(u)                                                                         \
    if                                                                                             \
    :: lock_waits[u] && OWN(u) > highest -> highest = OWN(u)                                       \
    :: else                                                                                        \
    fi
// Thread t runs at exactly its own priority, raised to the highest waiter's
// while it holds the lock, and nothing more.
#define ENTITLED(t) ((holder == (t) && highest > OWN(t)) -> highest : OWN(t))
#define NOT_EXACT(t) (EFFECTIVE(t) != ENTITLED(t))

inline say(t)
{
    if
    :: t < NUM_TASKS -> printf("task %d", t)
    :: t == MANAGER -> printf("manager")
    :: t == CONSOLE -> printf("console")
    :: t == LOAD -> printf("load")
    fi
}

inline say_who()
{
    say(me)
}

// The properties, each checked of the state a step runs from.
inline nothing_below_runs()
{
    if
    :: ANY_ROW(HELD_UP) ->
        say_who();
        printf(": runs while a task above it waits for the lock\n")
    :: else
    fi;
    assert(!ANY_ROW(HELD_UP))
}

#define SAY_NOT_EXACT(t)                                                                           \
    if                                                                                             \
    :: NOT_EXACT(t) ->                                                                             \
        say(t);                                                                                    \
        printf(": at priority %d, entitled to %d\n", EFFECTIVE(t), ENTITLED(t))                    \
    :: else                                                                                        \
    fi

inline exact_priority()
{
    highest = 0;
    FOR_EACH_THREAD(RAISE_TO_WAITER);
    FOR_EACH_THREAD(SAY_NOT_EXACT);
    assert(!ANY_THREAD(NOT_EXACT));
    highest = 0
}

// A witness: the load outranks a holder of the lock that could run.
inline load_over_holder()
{
    assert(!(me == LOAD && holder != NOBODY && ready[holder]))
}

#if defined(PROP_NOTHING_BELOW_RUNS)
#define CHECK_STEP nothing_below_runs()
#elif defined(PROP_EXACT_PRIORITY)
#define CHECK_STEP exact_priority()
#elif defined(WITNESS_LOAD_OVER_HOLDER)
#define CHECK_STEP load_over_holder()
#else
#define CHECK_STEP skip
#endif

// Every step of a thread begins here: the thread runs.
inline runs()
{
    CHECK_STEP
}

// Where a thread stands.
#define ASLEEP 0    // until its activation time, or a key for the console
#define LOCKING 1   // wants the lock, or holds it for its work under it
#define WAIT_DUE 2  // a task: found inactive, its semaphore wait next
#define LINE_DUE 3  // a task: found active, or past its wait: its line next
#define POSTING 4   // the manager: the mode stored, the posts to make

// One try at the lock: taken if free, else the thread blocks in it and
// lends it its priority.
inline try_lock()
{
    if
    :: holder == NOBODY ->
        holder = me;
        say_who();
        printf(": takes the lock\n")
    :: else ->
        lock_waits[me] = true;
        ready[me] = false;
#ifdef WITNESS_WAITS_FOR_LOCK
        assert(me >= NUM_TASKS);
#endif
#if defined(FAULT_INHERIT_FIRST_WAITER)
        if
        :: lent == 0 -> lent = prio[me]
        :: else
        fi;
#elif !defined(FAULT_PLAIN_MUTEX)
        lent = (prio[me] > lent -> prio[me] : lent);
#endif
        say_who();
        printf(": waits for the lock; its holder runs at priority %d\n", EFFECTIVE(holder))
    fi
}

// A release makes every waiter ready, to try again.
#define WAKE_FROM_LOCK(t)                                                                          \
    if                                                                                             \
    :: lock_waits[t] -> lock_waits[t] = false; ready[t] = true                                     \
    :: else                                                                                        \
    fi

inline release_lock()
{
#ifdef FAULT_BOOST_KEPT
    prio[holder] = EFFECTIVE(holder);
#endif
    holder = NOBODY;
#ifndef FAULT_LENT_KEPT
    lent = 0;
#endif
    FOR_EACH_THREAD(WAKE_FROM_LOCK)
}

// Its activation time comes, or a key, at any moment; the thread runs at
// once if nothing ready outranks it, and its first step is the lock. A
// wake-up while a higher thread runs is taken when that one lets it run:
// see model/README.md.
#define WAKES                                                                                      \
    at == ASLEEP && !ready[me] && !ANY_THREAD(ABOVE_ME) ->                                         \
        ready[me] = true;                                                                          \
        at = LOCKING;                                                                              \
        if                                                                                         \
        :: me == CONSOLE -> printf("console: reads a key\n")                                       \
        :: else -> say_who(); printf(": wakes\n")                                                  \
        fi;                                                                                        \
        runs()

// The thread's step that takes the lock, or blocks in it.
#define LOCKS at == LOCKING && holder != me && RUNS -> runs(); try_lock()

inline sleeps()
{
    ready[me] = false;
    at = ASLEEP
}

// A task: the mode check under the lock; found inactive, the wait, which
// passes on a post; the line.
proctype task(byte me)
{
    byte at = ASLEEP;
    do
    :: atomic { WAKES; try_lock() }
    :: atomic { LOCKS }
    :: atomic { at == LOCKING && holder == me && RUNS ->
           runs();
           if
           :: ACTIVE(me, current_mode) ->
               printf("task %d: checks mode %d: active\n", me, current_mode);
               at = LINE_DUE
           :: else ->
               printf("task %d: checks mode %d: inactive\n", me, current_mode);
               at = WAIT_DUE
           fi;
#ifdef FAULT_SEM_WAIT_HOLDING_LOCK
           if
           :: at == LINE_DUE -> release_lock()
           :: else
           fi
#else
           release_lock()
#endif
       }
    :: atomic { at == WAIT_DUE && RUNS ->
           runs();
           if
           :: posted[me] ->
               if
               :: posted[me] = false
               :: skip
               fi;
               printf("task %d: passes its wait\n", me)
           :: else ->
               sem_waits[me] = true;
               ready[me] = false;
               printf("task %d: waits for a post\n", me)
           fi;
           at = LINE_DUE
       }
    :: atomic { at == LINE_DUE && RUNS ->
           runs();
#ifdef FAULT_SEM_WAIT_HOLDING_LOCK
           if
           :: holder == me -> release_lock()
           :: else
           fi;
#endif
           printf("task %d: prints its line\n", me);
           sleeps()
       }
    od
}

inline post(i)
{
    if
    :: sem_waits[i] -> sem_waits[i] = false; ready[i] = true
    :: else -> posted[i] = true
    fi;
    printf("manager: posts task %d\n", i)
}

#define ENTERS(i) (!ACTIVE(i, old_mode) && ACTIVE(i, new_mode))

// The manager lets go of the lock before it sleeps.
#ifdef FAULT_SLEEP_HOLDING_LOCK
#define POLL_ENDS printf("manager: sleeps, holding the lock\n")
#define POLL_BEGINS                                                                                \
    if                                                                                             \
    :: holder == me -> release_lock()                                                              \
    :: else                                                                                        \
    fi
#else
#define POLL_ENDS                                                                                  \
    release_lock();                                                                                \
    printf("manager: lets go of the lock\n")
#define POLL_BEGINS skip
#endif

// The manager: a poll under the lock; at a change, the store and the drop
// of its own priority, then the posts, one a step, and the release.
proctype manager(byte me)
{
    byte at = ASLEEP;
    byte old_mode, new_mode, i;
    do
    :: atomic { WAKES; POLL_BEGINS; try_lock() }
    :: atomic { LOCKS }
    :: atomic { at == LOCKING && holder == me && RUNS ->
           runs();
           old_mode = current_mode;
           new_mode = requested_mode;
           if
           :: old_mode == new_mode ->
               printf("manager: finds no change\n");
               POLL_ENDS;
               old_mode = 0;
               new_mode = 0;
               sleeps()
           :: else ->
               current_mode = new_mode;
               changed = true;
#ifdef WITNESS_CHANGE_APPLIED
               assert(false);
#endif
#ifndef FAULT_NO_DROP
               prio[me] = MANAGER_PRIORITY_AFTER_CHANGE;
#endif
               printf("manager: mode %d -> %d, drops to priority %d\n", old_mode, new_mode, prio[me]);
               at = POSTING
           fi
       }
    :: atomic { at == POSTING && RUNS ->
           runs();
           do
           :: i < NUM_TASKS && !ENTERS(i) -> i++
           :: else -> break
           od;
           if
           :: i < NUM_TASKS ->
               post(i);
               i++
           :: else ->
               POLL_ENDS;
               i = 0;
               old_mode = 0;
               new_mode = 0;
               sleeps()
           fi
       }
    od
}

// The console: a key, at any moment, for either mode, stored under the
// lock. With FAULT_READ_HOLDING_LOCK it takes the lock before it reads.
proctype console(byte me)
{
#ifdef FAULT_READ_HOLDING_LOCK
    byte at = LOCKING;
    ready[me] = true;
#else
    byte at = ASLEEP;
#endif
    do
#ifdef FAULT_READ_HOLDING_LOCK
    :: atomic { WAKES }
    :: atomic { LOCKS;
           if
           :: holder == me ->
               printf("console: reads, holding the lock\n");
               sleeps()
           :: else
           fi
       }
#else
    :: atomic { WAKES; try_lock() }
    :: atomic { LOCKS }
#endif
    :: atomic { at == LOCKING && holder == me && RUNS ->
           runs();
           ANY_MODE(requested_mode);
           release_lock();
           printf("console: requests mode %d, lets go of the lock\n", requested_mode)
#ifndef FAULT_READ_HOLDING_LOCK
           ;
           sleeps()
#endif
       }
    od
}

// A real-time thread between the manager after its first change and the
// tasks, that wakes at any moment and runs for a while.
proctype load(byte me)
{
    byte at = ASLEEP;
    do
    :: atomic { WAKES;
           printf("load: runs\n");
           sleeps()
       }
    od
}

#define SET_TASK_PRIORITY(t) prio[t] = TASK_PRIORITY(t)

// The tasks start from the last to the first: spin's breadth-first search
// tries the thread started last first, so the shortest trail it gives
// names task 0 whatever the number of tasks.
init
{
    byte t = NUM_TASKS;
    atomic {
        FOR_EACH_ROW(SET_TASK_PRIORITY);
        prio[MANAGER] = MANAGER_PRIORITY;
        prio[CONSOLE] = CONSOLE_PRIORITY;
        prio[LOAD] = LOAD_PRIORITY;
        do
        :: t > 0 ->
            t--;
            run task(t)
        :: else -> break
        od;
        run manager(MANAGER);
        run console(CONSOLE);
        if
        :: LOAD_PRIORITY > 0 -> run load(LOAD)
        :: else
        fi
    }
}
