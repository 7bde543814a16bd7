// SPDX-License-Identifier: MIT
// Lateness probe, loaded into an unmodified executable with LD_PRELOAD.
//
// It wraps clock_nanosleep and sem_wait. For every absolute (TIMER_ABSTIME)
// sleep that returns it records the thread, the requested time and the time
// read on the same clock right after the real call returned; for every
// sem_wait it records when the wait began and when it returned, so that a
// reader can see a suspension and tell a resume from a step off the grid.
//
// The hot path neither allocates nor locks: records go into a buffer mapped
// and touched in the constructor, before the program's threads exist, and a
// slot is claimed with one lock-free fetch_add. The records are written out
// once, at exit or on SIGTERM/SIGINT (unless the program installs handlers of
// its own, which then replace the probe's), with async-signal-safe calls only.
//
// Environment:
//   RTMODES_PROBE_OUT      output file (default /tmp/rtmodes-probe.<pid>.txt)
//   RTMODES_PROBE_RECORDS  buffer capacity in records (default 65536)
//
// A static executable, or one that sleeps through a raw syscall, bypasses
// the wrappers: the probe then records nothing.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

enum record_kind : int32_t {
    KIND_SLEEP = 1,       // an absolute clock_nanosleep returned
    KIND_SEM_RESUME = 2,  // a sem_wait returned
    KIND_SEM_SUSPEND = 3, // a sem_wait began
};

struct probe_record {
    std::atomic<int32_t> ready; // set last, so the dump skips a slot still being filled
    int32_t kind;
    int32_t tid;
    int32_t clock;
    int32_t result;    // the real call's return value
    int32_t cpu;       // the CPU the thread ran on right after the call
    int64_t wanted_ns; // requested time (sleeps only)
    int64_t woke_ns;   // time on the same clock right after the real call returned
};

static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<int32_t>::is_always_lock_free);

using clock_nanosleep_fn = int (*)(clockid_t, int, const timespec *, timespec *);
using sem_wait_fn = int (*)(sem_t *);

constexpr uint64_t DEFAULT_CAPACITY = 65536;
constexpr int MAX_THREADS = 256; // distinct threads named in the dump
constexpr int THREAD_NAME_SIZE = 16;

// A thread's name as it was at its first record: a thread that has ended by
// the time of the dump can no longer be looked up in /proc.
struct thread_name {
    std::atomic<int32_t> ready;
    int32_t tid = 0;
    char name[THREAD_NAME_SIZE] = {};
};
constexpr int64_t NS_PER_SEC = 1000000000;

clock_nanosleep_fn real_clock_nanosleep = nullptr;
sem_wait_fn real_sem_wait = nullptr;
probe_record *records = nullptr;
uint64_t capacity = 0;
std::atomic<uint64_t> claimed{0};
std::atomic<bool> dumped{false};
thread_name thread_names[MAX_THREADS];
std::atomic<int> threads_named{0};
// Static TLS (the probe is loaded at start-up), so reading it never allocates.
__attribute__((tls_model("initial-exec"))) thread_local int32_t cached_tid = 0;
char out_path[256];

int64_t to_ns(const timespec *t)
{
    return static_cast<int64_t>(t->tv_sec) * NS_PER_SEC + t->tv_nsec;
}

// The calling thread's id; its first call also keeps the thread's name.
int32_t current_tid()
{
    if (cached_tid != 0) {
        return cached_tid;
    }
    cached_tid = static_cast<int32_t>(syscall(SYS_gettid));
    const int slot = threads_named.fetch_add(1, std::memory_order_relaxed);
    if (slot < MAX_THREADS) {
        thread_name *entry = &thread_names[slot];
        entry->tid = cached_tid;
        prctl(PR_GET_NAME, entry->name);
        entry->ready.store(1, std::memory_order_release);
    }
    return cached_tid;
}

// Claims a slot, or nullptr once the buffer is full; the overflow still
// counts in `claimed`, so the dump can report how many were lost.
probe_record *claim_record()
{
    const uint64_t slot = claimed.fetch_add(1, std::memory_order_relaxed);
    return slot < capacity ? &records[slot] : nullptr;
}

// The C library's entry point that this file's clock_nanosleep stands in
// for. On a 32-bit target built with 64-bit time, glibc's header renames the
// call to __clock_nanosleep_time64, so the program calls that and this file's
// definition takes that name too: it must forward there, not to the 32-bit
// clock_nanosleep, which would read the 64-bit request as a 32-bit one.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
constexpr const char *REAL_SLEEP_NAME = "__clock_nanosleep_time64";
constexpr const char *REAL_SLEEP_VERSION = "GLIBC_2.34";
#else
constexpr const char *REAL_SLEEP_NAME = "clock_nanosleep";
constexpr const char *REAL_SLEEP_VERSION = "GLIBC_2.17";
#endif

// Prefers the symbol versions that glibc 2.34 and later give programs
// linked against it, and falls back to the default version elsewhere.
void resolve_real_functions()
{
    void *sleep = dlvsym(RTLD_NEXT, REAL_SLEEP_NAME, REAL_SLEEP_VERSION);
    if (sleep == nullptr) {
        sleep = dlsym(RTLD_NEXT, REAL_SLEEP_NAME);
    }
    void *wait = dlvsym(RTLD_NEXT, "sem_wait", "GLIBC_2.34");
    if (wait == nullptr) {
        wait = dlsym(RTLD_NEXT, "sem_wait");
    }
    real_clock_nanosleep = reinterpret_cast<clock_nanosleep_fn>(sleep);
    real_sem_wait = reinterpret_cast<sem_wait_fn>(wait);
}

// --- Async-signal-safe text output: a fixed line buffer and write(2). ---

struct line_writer {
    int fd;
    char text[256];
    size_t used;
};

void put_text(line_writer *out, const char *s)
{
    for (; *s != '\0' && out->used < sizeof out->text; ++s) {
        out->text[out->used++] = *s;
    }
}

void put_int(line_writer *out, int64_t value)
{
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) {
        digits[n++] = '-';
    }
    while (n > 0 && out->used < sizeof out->text) {
        out->text[out->used++] = digits[--n];
    }
}

void end_line(line_writer *out)
{
    put_text(out, "\n");
    for (size_t done = 0; done < out->used;) {
        const ssize_t n = write(out->fd, out->text + done, out->used - done);
        if (n <= 0 && errno != EINTR) {
            break;
        }
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    out->used = 0;
}

// Reads up to size-1 bytes of a small /proc file into `dest` and ends them
// with a NUL. Result: the bytes read, or 0 if it cannot be read.
ssize_t read_proc_file(const char *path, char *dest, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const ssize_t n = read(fd, dest, size - 1);
    close(fd);
    const ssize_t kept = n > 0 ? n : 0;
    dest[kept] = '\0';
    return kept;
}

// Copies the first line of a small /proc file into `dest` (at most size-1
// bytes), or "?" if it cannot be read.
void read_proc_line(const char *path, char *dest, size_t size)
{
    const ssize_t n = read_proc_file(path, dest, size);
    if (n == 0) {
        dest[0] = '?';
        dest[1] = '\0';
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        if (dest[i] == '\n') {
            dest[i] = '\0';
            break;
        }
    }
}

// VmHWM of this process in kB, from /proc/self/status; -1 if unknown.
int64_t peak_rss_kb()
{
    char status[4096];
    if (read_proc_file("/proc/self/status", status, sizeof status) == 0) {
        return -1;
    }
    const char *field = strstr(status, "VmHWM:");
    if (field == nullptr) {
        return -1;
    }
    int64_t kb = 0;
    for (field += 6; *field == ' ' || *field == '\t'; ++field) {
    }
    for (; *field >= '0' && *field <= '9'; ++field) {
        kb = kb * 10 + (*field - '0');
    }
    return kb;
}

// Prefers the thread's present name, and falls back to the name kept at its
// first record once the thread has ended.
void dump_thread_names(line_writer *out)
{
    const int named = threads_named.load(std::memory_order_acquire);
    for (int i = 0; i < named && i < MAX_THREADS; ++i) {
        const thread_name *entry = &thread_names[i];
        if (entry->ready.load(std::memory_order_acquire) == 0) {
            continue;
        }
        line_writer path = {-1, {}, 0};
        put_text(&path, "/proc/self/task/");
        put_int(&path, entry->tid);
        put_text(&path, "/comm");
        path.text[path.used] = '\0';
        char name[32];
        read_proc_line(path.text, name, sizeof name);
        put_text(out, "thread ");
        put_int(out, entry->tid);
        put_text(out, " ");
        put_text(out, name[0] == '?' ? entry->name : name);
        end_line(out);
    }
}

void dump_records(line_writer *out, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        const probe_record *r = &records[i];
        if (r->ready.load(std::memory_order_acquire) == 0) {
            continue;
        }
        put_text(out, r->kind == KIND_SLEEP        ? "sleep "
                      : r->kind == KIND_SEM_RESUME ? "resume "
                                                   : "suspend ");
        put_int(out, r->tid);
        put_text(out, " ");
        put_int(out, r->clock);
        put_text(out, " ");
        put_int(out, r->wanted_ns);
        put_text(out, " ");
        put_int(out, r->woke_ns);
        put_text(out, " ");
        put_int(out, r->result);
        put_text(out, " ");
        put_int(out, r->cpu);
        end_line(out);
    }
}

// Writes every finished record once, whichever of exit or a signal comes
// first. File format, one item a line:
//   probe <claimed> <capacity> <buffer bytes> <process cpu ns> <VmHWM kB>
//   thread <tid> <name>
//   sleep <tid> <clock> <requested ns> <woke ns> <result> <cpu>
//   suspend <tid> <clock> 0 <ns at the call> 0 <cpu>
//   resume <tid> <clock> 0 <woke ns> <result> <cpu>
void dump_once()
{
    if (records == nullptr || dumped.exchange(true)) {
        return;
    }
    const int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const uint64_t total = claimed.load(std::memory_order_acquire);
    const uint64_t count = total < capacity ? total : capacity;
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    line_writer out = {fd, {}, 0};
    put_text(&out, "probe ");
    put_int(&out, static_cast<int64_t>(total));
    put_text(&out, " ");
    put_int(&out, static_cast<int64_t>(capacity));
    put_text(&out, " ");
    put_int(&out, static_cast<int64_t>(capacity * sizeof(probe_record)));
    put_text(&out, " ");
    put_int(&out, to_ns(&cpu));
    put_text(&out, " ");
    put_int(&out, peak_rss_kb());
    end_line(&out);
    dump_thread_names(&out);
    dump_records(&out, count);
    close(fd);
}

void dump_and_reraise(int sig)
{
    dump_once();
    static_cast<void>(signal(sig, SIG_DFL));
    static_cast<void>(raise(sig));
}

// A signal that the parent set to be ignored stays ignored: the probe must
// not make a background job killable by a stray Ctrl-C.
void catch_unless_ignored(int sig)
{
    struct sigaction previous = {};
    sigaction(sig, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action = {};
    action.sa_handler = dump_and_reraise;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

void set_out_path()
{
    const char *wanted = getenv("RTMODES_PROBE_OUT");
    if (wanted != nullptr && wanted[0] != '\0') {
        line_writer p = {-1, {}, 0};
        put_text(&p, wanted);
        memcpy(out_path, p.text, p.used < sizeof out_path ? p.used : sizeof out_path - 1);
        return;
    }
    line_writer p = {-1, {}, 0};
    put_text(&p, "/tmp/rtmodes-probe.");
    put_int(&p, getpid());
    put_text(&p, ".txt");
    memcpy(out_path, p.text, p.used);
}

uint64_t wanted_capacity()
{
    const char *text = getenv("RTMODES_PROBE_RECORDS");
    if (text == nullptr) {
        return DEFAULT_CAPACITY;
    }
    const unsigned long long value = strtoull(text, nullptr, 10);
    return value > 0 ? value : DEFAULT_CAPACITY;
}

__attribute__((constructor)) void probe_start()
{
    resolve_real_functions();
    set_out_path();
    const uint64_t wanted = wanted_capacity();
    const size_t bytes = wanted * sizeof(probe_record);
    // An anonymous mapping takes no file; -1 is the portable "no descriptor".
    // cppcheck-suppress invalidFunctionArg
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return;
    }
    // Writing to every page now keeps page faults off the hot path; the
    // mapping is already zero, which is an empty record.
    const long page = sysconf(_SC_PAGESIZE);
    for (size_t offset = 0; offset < bytes; offset += static_cast<size_t>(page)) {
        static_cast<volatile char *>(memory)[offset] = 0;
    }
    records = static_cast<probe_record *>(memory);
    capacity = wanted;
    catch_unless_ignored(SIGTERM);
    catch_unless_ignored(SIGINT);
}

__attribute__((destructor)) void probe_stop()
{
    dump_once();
}

// Stamps one event on `clock` now and stores it with the caller's result and
// requested time (0 for a semaphore event).
void record_event(record_kind kind, clockid_t clock, int result, int64_t wanted_ns)
{
    if (records == nullptr) {
        return;
    }
    timespec now{};
    clock_gettime(clock, &now);
    probe_record *r = claim_record();
    if (r != nullptr) {
        r->kind = kind;
        r->tid = current_tid();
        r->clock = static_cast<int32_t>(clock);
        r->result = result;
        r->cpu = sched_getcpu();
        r->wanted_ns = wanted_ns;
        r->woke_ns = to_ns(&now);
        r->ready.store(1, std::memory_order_release);
    }
}

} // namespace

// The parameter names are the probe's own, not glibc's reserved ones.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec *request,
                               timespec *remain)
{
    if (real_clock_nanosleep == nullptr) {
        resolve_real_functions();
    }
    const int result = real_clock_nanosleep(clock, flags, request, remain);
    if ((flags & TIMER_ABSTIME) != 0) {
        const int saved_errno = errno;
        record_event(KIND_SLEEP, clock, result, to_ns(request));
        errno = saved_errno;
    }
    return result;
}

extern "C" int sem_wait(sem_t *sem)
{
    if (real_sem_wait == nullptr) {
        resolve_real_functions();
    }
    // Semaphore events are stamped on CLOCK_REALTIME, the clock of the sleeps.
    record_event(KIND_SEM_SUSPEND, CLOCK_REALTIME, 0, 0);
    const int result = real_sem_wait(sem);
    const int saved_errno = errno;
    record_event(KIND_SEM_RESUME, CLOCK_REALTIME, result, 0);
    errno = saved_errno;
    return result;
}
