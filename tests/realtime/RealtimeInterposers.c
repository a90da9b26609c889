/* Replacements of the C library functions that the audio thread must never reach. Each one
   tells the realtime trap (which records only on an armed thread) and forwards to the C
   library: the allocation functions to glibc's own entry points, the others to the next
   definition in the search order, found once with dlsym.

   Defined in the executable, these definitions take the place of the C library's for every
   shared object of the process (libstdc++'s std::mutex and futex waits included), because
   the dynamic linker resolves the symbols to the executable first. glibc is built to allow
   this for its allocator. */

#define _GNU_SOURCE 1

#include "RealtimeTrapHooks.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Finds the definition of `name` that the search order puts after this executable, and caches it
   in `*cache`; a NULL cache means not looked up yet. If two threads race here, both call dlsym and
   both store what it returned. */
static void* nextDefinition (void* volatile* cache, const char* name)
{
    /* Acquire pairs with the release store below, so a thread that finds an address filled in by
       another thread reads it whole. */
    void* address = __atomic_load_n (cache, __ATOMIC_ACQUIRE);

    /* A failed lookup leaves the cache at NULL, so it is tried again on the next call rather than
       remembered as missing. */
    if (address == NULL)
    {
        /* RTLD_NEXT skips this executable's own definition, which the dynamic linker resolves
           first; the default search would return the interposer itself, and calling it would
           recurse forever. */
        address = dlsym (RTLD_NEXT, name);
        __atomic_store_n (cache, address, __ATOMIC_RELEASE);
    }

    return address;
}

/* Declares the cache of one forwarded function and a typed accessor for it. ISO C has no
   conversion from an object pointer to a function pointer, so the address is copied. */
#define ONDRELIX_NEXT(name, type)                                      \
    static void* volatile name##Next = NULL;                          \
    static type name##Real (void)                                     \
    {                                                                 \
        void* address = nextDefinition (&name##Next, #name);          \
        type function;                                                \
        memcpy (&function, &address, sizeof function);                \
        return function;                                              \
    }

/* Every interposer records before it forwards, so a call is recorded even when the real function
   then blocks, fails or never returns. */
#define ONDRELIX_RECORD(kind, name) ondrelix_realtime_trap_record (kind, name)

/* ---- heap ---------------------------------------------------------------------------- */

#if ONDRELIX_REALTIME_TRAP_REPLACES_MALLOC

extern void* __libc_malloc (size_t size);
/* The allocator is reached by these fixed entry point names rather than through nextDefinition, so
   malloc works from the very first call in the process, before any constructor has run and with no
   lookup. */
extern void __libc_free (void* pointer);
extern void* __libc_calloc (size_t count, size_t size);
extern void* __libc_realloc (void* pointer, size_t size);
extern void* __libc_memalign (size_t alignment, size_t size);
extern void* __libc_valloc (size_t size);
extern void* __libc_pvalloc (size_t size);

/* Recorded for every size, zero included; the result, NULL on failure, is returned unchanged. */
void* malloc (size_t size)
{
    ONDRELIX_RECORD (ondrelixTrapAllocation, "malloc");
    return __libc_malloc (size);
}

void free (void* pointer)
{
    /* free(NULL) does nothing, so it is not recorded: only a call that hands memory back counts as
       a deallocation, and deleting a null pointer on an armed thread stays allowed. */
    if (pointer != NULL)
        ONDRELIX_RECORD (ondrelixTrapDeallocation, "free");

    __libc_free (pointer);
}

void* calloc (size_t count, size_t size)
{
    ONDRELIX_RECORD (ondrelixTrapAllocation, "calloc");
    return __libc_calloc (count, size);
}

/* Recorded as an allocation whatever the arguments, including a NULL pointer or a size of zero. */
void* realloc (void* pointer, size_t size)
{
    ONDRELIX_RECORD (ondrelixTrapAllocation, "realloc");
    return __libc_realloc (pointer, size);
}

/* value & (value - 1) clears the lowest set bit, so the result is zero only when one bit was set:
   64 & 63 is 0, giving 1, but 48 & 47 is 32, giving 0. Zero is excluded first, because 0 & (value
   - 1) is also zero. */
static int isPowerOfTwo (size_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

int posix_memalign (void** result, size_t alignment, size_t size)
{
    void* pointer;

    /* Recorded before the arguments are checked, so a request that is rejected still counts. */
    ONDRELIX_RECORD (ondrelixTrapAllocation, "posix_memalign");

    /* posix_memalign asks for a power of two that is also a multiple of the pointer size: with
       8-byte pointers, 16 passes while 4 and 24 are rejected. */
    if (! isPowerOfTwo (alignment) || alignment % sizeof (void*) != 0)
        return EINVAL;

    pointer = __libc_memalign (alignment, size);

    /* posix_memalign reports errors as its return value, not through errno, and leaves *result
       untouched on failure. */
    if (pointer == NULL)
        return ENOMEM;

    *result = pointer;
    return 0;
}

void* aligned_alloc (size_t alignment, size_t size)
{
    ONDRELIX_RECORD (ondrelixTrapAllocation, "aligned_alloc");

    /* aligned_alloc asks only for a power of two, and reports a bad alignment through errno and a
       NULL result. */
    if (! isPowerOfTwo (alignment))
    {
        errno = EINVAL;
        return NULL;
    }

    return __libc_memalign (alignment, size);
}

/* memalign, valloc and pvalloc forward their arguments as given, with no check here. */
void* memalign (size_t alignment, size_t size)
{
    ONDRELIX_RECORD (ondrelixTrapAllocation, "memalign");
    return __libc_memalign (alignment, size);
}

void* valloc (size_t size)
{
    ONDRELIX_RECORD (ondrelixTrapAllocation, "valloc");
    return __libc_valloc (size);
}

void* pvalloc (size_t size)
{
    ONDRELIX_RECORD (ondrelixTrapAllocation, "pvalloc");
    return __libc_pvalloc (size);
}

#endif

/* ---- locks and waits ----------------------------------------------------------------- */

#if ONDRELIX_REALTIME_TRAP_LOCKS

typedef int (*MutexFunction) (pthread_mutex_t*);
/* Each typedef is the exact signature of the function it forwards to, so the pointer that the
   accessor returns is called with the interposer's own arguments. */
typedef int (*MutexTimedFunction) (pthread_mutex_t*, const struct timespec*);
typedef int (*MutexClockFunction) (pthread_mutex_t*, clockid_t, const struct timespec*);
typedef int (*RwlockFunction) (pthread_rwlock_t*);
typedef int (*RwlockTimedFunction) (pthread_rwlock_t*, const struct timespec*);
typedef int (*RwlockClockFunction) (pthread_rwlock_t*, clockid_t, const struct timespec*);
typedef int (*SpinFunction) (pthread_spinlock_t*);
typedef int (*SemFunction) (sem_t*);
typedef int (*SemTimedFunction) (sem_t*, const struct timespec*);
typedef int (*SemClockFunction) (sem_t*, clockid_t, const struct timespec*);
typedef int (*CondWaitFunction) (pthread_cond_t*, pthread_mutex_t*);
typedef int (*CondTimedFunction) (pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
typedef int (*CondClockFunction) (pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
typedef int (*CondSignalFunction) (pthread_cond_t*);
/* Matches the guard parameter declared for __cxa_guard_acquire below. */
typedef int (*GuardFunction) (int64_t*);
/* The real syscall is called through this fixed form, with the number and exactly six longs, into
   which the variable arguments are copied. */
typedef long (*SyscallFunction) (long, long, long, long, long, long, long);
typedef int (*YieldFunction) (void);
typedef int (*NanosleepFunction) (const struct timespec*, struct timespec*);
typedef int (*ClockNanosleepFunction) (clockid_t, int, const struct timespec*, struct timespec*);
typedef int (*UsleepFunction) (useconds_t);
typedef unsigned (*SleepFunction) (unsigned);

/* Each line gives one function a cache named after it with Next appended and an accessor with Real
   appended; the interposers call the accessor, and the constructor at the end calls every accessor
   once. */
ONDRELIX_NEXT (pthread_mutex_lock, MutexFunction)
ONDRELIX_NEXT (pthread_mutex_trylock, MutexFunction)
ONDRELIX_NEXT (pthread_mutex_timedlock, MutexTimedFunction)
ONDRELIX_NEXT (pthread_mutex_clocklock, MutexClockFunction)
ONDRELIX_NEXT (pthread_rwlock_rdlock, RwlockFunction)
ONDRELIX_NEXT (pthread_rwlock_wrlock, RwlockFunction)
ONDRELIX_NEXT (pthread_rwlock_tryrdlock, RwlockFunction)
ONDRELIX_NEXT (pthread_rwlock_trywrlock, RwlockFunction)
ONDRELIX_NEXT (pthread_rwlock_timedrdlock, RwlockTimedFunction)
ONDRELIX_NEXT (pthread_rwlock_timedwrlock, RwlockTimedFunction)
ONDRELIX_NEXT (pthread_rwlock_clockrdlock, RwlockClockFunction)
ONDRELIX_NEXT (pthread_rwlock_clockwrlock, RwlockClockFunction)
ONDRELIX_NEXT (pthread_spin_lock, SpinFunction)
ONDRELIX_NEXT (pthread_spin_trylock, SpinFunction)
ONDRELIX_NEXT (sem_wait, SemFunction)
ONDRELIX_NEXT (sem_trywait, SemFunction)
ONDRELIX_NEXT (sem_timedwait, SemTimedFunction)
ONDRELIX_NEXT (sem_clockwait, SemClockFunction)
ONDRELIX_NEXT (sem_post, SemFunction)
ONDRELIX_NEXT (pthread_cond_wait, CondWaitFunction)
ONDRELIX_NEXT (pthread_cond_timedwait, CondTimedFunction)
ONDRELIX_NEXT (pthread_cond_clockwait, CondClockFunction)
ONDRELIX_NEXT (pthread_cond_signal, CondSignalFunction)
ONDRELIX_NEXT (pthread_cond_broadcast, CondSignalFunction)
ONDRELIX_NEXT (__cxa_guard_acquire, GuardFunction)
ONDRELIX_NEXT (syscall, SyscallFunction)
ONDRELIX_NEXT (sched_yield, YieldFunction)
ONDRELIX_NEXT (nanosleep, NanosleepFunction)
ONDRELIX_NEXT (clock_nanosleep, ClockNanosleepFunction)
ONDRELIX_NEXT (usleep, UsleepFunction)
ONDRELIX_NEXT (sleep, SleepFunction)

int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    ONDRELIX_RECORD (ondrelixTrapLock, "pthread_mutex_lock");
    return pthread_mutex_lockReal() (mutex);
}

int pthread_mutex_trylock (pthread_mutex_t* mutex)
{
    /* The try-variants are recorded as locks too, although they return at once when the lock is
       held elsewhere. */
    ONDRELIX_RECORD (ondrelixTrapLock, "pthread_mutex_trylock");
    return pthread_mutex_trylockReal() (mutex);
}

int pthread_mutex_timedlock (pthread_mutex_t* mutex, const struct timespec* deadline)
{
    ONDRELIX_RECORD (ondrelixTrapLock, "pthread_mutex_timedlock");
    return pthread_mutex_timedlockReal() (mutex, deadline);
}

int pthread_mutex_clocklock (pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline)
{
    ONDRELIX_RECORD (ondrelixTrapLock, "pthread_mutex_clocklock");
    return pthread_mutex_clocklockReal() (mutex, clock, deadline);
}

int pthread_rwlock_rdlock (pthread_rwlock_t* lock)
{
    ONDRELIX_RECORD (ondrelixTrapLock, "pthread_rwlock_rdlock");
    return pthread_rwlock_rdlockReal() (lock);
}

int pthread_rwlock_wrlock (pthread_rwlock_t* lock)
{
    ONDRELIX_RECORD (ondrelixTrapLock, "pthread_rwlock_wrlock");
    return pthread_rwlock_wrlockReal() (lock);
}

int pthread_rwlock_tryrdlock (pthread_rwlock_t* lock)
{
    ONDRELIX_RECORD (ondrelixTrapLock, "pthread_rwlock_tryrdlock");
    return pthread_rwlock_tryrdlockReal() (lock);
}

int pthread_rwlock_trywrlock (pthread_rwlock_t* lock)
{
    ONDRELIX_RECORD (ondrelixTrapLock, "pthread_rwlock_trywrlock");
    return pthread_rwlock_trywrlockReal() (lock);
}

int pthread_rwlock_timedrdlock (pthread_rwlock_t* lock, const struct timespec* deadline)
{
    ONDRELIX_RECORD (ondrelixTrapLock, "pthread_rwlock_timedrdlock");
    return pthread_rwlock_timedrdlockReal() (lock, deadline);
}

int pthread_rwlock_timedwrlock (pthread_rwlock_t* lock, const struct timespec* deadline)
{
    ONDRELIX_RECORD (ondrelixTrapLock, "pthread_rwlock_timedwrlock");
    return pthread_rwlock_timedwrlockReal() (lock, deadline);
}

int pthread_rwlock_clockrdlock (pthread_rwlock_t* lock, clockid_t clock, const struct timespec* deadline)
{
    ONDRELIX_RECORD (ondrelixTrapLock, "pthread_rwlock_clockrdlock");
    return pthread_rwlock_clockrdlockReal() (lock, clock, deadline);
}

int pthread_rwlock_clockwrlock (pthread_rwlock_t* lock, clockid_t clock, const struct timespec* deadline)
{
    ONDRELIX_RECORD (ondrelixTrapLock, "pthread_rwlock_clockwrlock");
    return pthread_rwlock_clockwrlockReal() (lock, clock, deadline);
}

int pthread_spin_lock (pthread_spinlock_t* lock)
{
    ONDRELIX_RECORD (ondrelixTrapLock, "pthread_spin_lock");
    return pthread_spin_lockReal() (lock);
}

int pthread_spin_trylock (pthread_spinlock_t* lock)
{
    ONDRELIX_RECORD (ondrelixTrapLock, "pthread_spin_trylock");
    return pthread_spin_trylockReal() (lock);
}

int sem_wait (sem_t* semaphore)
{
    ONDRELIX_RECORD (ondrelixTrapWait, "sem_wait");
    return sem_waitReal() (semaphore);
}

/* sem_trywait never sleeps but is recorded as a wait, like the other semaphore waits. */
int sem_trywait (sem_t* semaphore)
{
    ONDRELIX_RECORD (ondrelixTrapWait, "sem_trywait");
    return sem_trywaitReal() (semaphore);
}

int sem_timedwait (sem_t* semaphore, const struct timespec* deadline)
{
    ONDRELIX_RECORD (ondrelixTrapWait, "sem_timedwait");
    return sem_timedwaitReal() (semaphore, deadline);
}

int sem_clockwait (sem_t* semaphore, clockid_t clock, const struct timespec* deadline)
{
    ONDRELIX_RECORD (ondrelixTrapWait, "sem_clockwait");
    return sem_clockwaitReal() (semaphore, clock, deadline);
}

int sem_post (sem_t* semaphore)
{
    /* Posting does not wait, so it is recorded as a system call rather than a wait: it may enter
       the kernel to wake a waiting thread. */
    ONDRELIX_RECORD (ondrelixTrapSystemCall, "sem_post");
    return sem_postReal() (semaphore);
}

int pthread_cond_wait (pthread_cond_t* condition, pthread_mutex_t* mutex)
{
    ONDRELIX_RECORD (ondrelixTrapWait, "pthread_cond_wait");
    return pthread_cond_waitReal() (condition, mutex);
}

int pthread_cond_timedwait (pthread_cond_t* condition, pthread_mutex_t* mutex, const struct timespec* deadline)
{
    ONDRELIX_RECORD (ondrelixTrapWait, "pthread_cond_timedwait");
    return pthread_cond_timedwaitReal() (condition, mutex, deadline);
}

int pthread_cond_clockwait (pthread_cond_t* condition, pthread_mutex_t* mutex, clockid_t clock,
                            const struct timespec* deadline)
{
    ONDRELIX_RECORD (ondrelixTrapWait, "pthread_cond_clockwait");
    return pthread_cond_clockwaitReal() (condition, mutex, clock, deadline);
}

int pthread_cond_signal (pthread_cond_t* condition)
{
    /* Signalling and broadcasting are recorded as system calls for the same reason as sem_post:
       they wake waiters but never wait themselves. */
    ONDRELIX_RECORD (ondrelixTrapSystemCall, "pthread_cond_signal");
    return pthread_cond_signalReal() (condition);
}

int pthread_cond_broadcast (pthread_cond_t* condition)
{
    ONDRELIX_RECORD (ondrelixTrapSystemCall, "pthread_cond_broadcast");
    return pthread_cond_broadcastReal() (condition);
}

/* The compiler tests a static's guard inline; the runtime is called only while the static
   is not yet built, and then it may lock and wait for another thread building it. */
int __cxa_guard_acquire (int64_t* guard);

int __cxa_guard_acquire (int64_t* guard)
{
    /* The real function's result, which tells the caller whether it must now build the static, is
       passed back unchanged. */
    ONDRELIX_RECORD (ondrelixTrapLock, "__cxa_guard_acquire (first use of a function-local static)");
    return __cxa_guard_acquireReal() (guard);
}

/* libstdc++ waits on futexes (std::atomic::wait, std::call_once under contention, the
   guard above) through syscall(). How many arguments came is not known, so all six are
   passed on, as the C library's own wrapper does; reading the ones not given reads the
   caller's stack, harmless but not to AddressSanitizer, which is told to let it be. */
__attribute__ ((no_sanitize_address)) long syscall (long number, ...)
{
    va_list arguments;
    long a[6];
    int i;

    /* Recorded for every system call number, not only for futex waits. */
    ONDRELIX_RECORD (ondrelixTrapSystemCall, "syscall");

    /* Six longs are read whatever the caller passed: a call with two arguments leaves the other
       four as whatever the stack held, and the kernel ignores arguments that a system call does
       not take. */
    va_start (arguments, number);
    for (i = 0; i < 6; ++i)
        a[i] = va_arg (arguments, long);
    va_end (arguments);

    /* The real wrapper's return value, and the errno it sets on failure, reach the caller
       unchanged. */
    return syscallReal() (number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int sched_yield (void)
{
    /* Yielding gives up the processor, so it is recorded as a wait. */
    ONDRELIX_RECORD (ondrelixTrapWait, "sched_yield");
    return sched_yieldReal() ();
}

int nanosleep (const struct timespec* duration, struct timespec* remaining)
{
    /* Every sleep is recorded as a wait, whatever its duration, zero included. */
    ONDRELIX_RECORD (ondrelixTrapWait, "nanosleep");
    return nanosleepReal() (duration, remaining);
}

int clock_nanosleep (clockid_t clock, int flags, const struct timespec* duration, struct timespec* remaining)
{
    /* Recorded for every clock and for both relative and absolute deadlines. */
    ONDRELIX_RECORD (ondrelixTrapWait, "clock_nanosleep");
    return clock_nanosleepReal() (clock, flags, duration, remaining);
}

int usleep (useconds_t microseconds)
{
    /* The real usleep's result is returned unchanged. */
    ONDRELIX_RECORD (ondrelixTrapWait, "usleep");
    return usleepReal() (microseconds);
}

unsigned sleep (unsigned seconds)
{
    ONDRELIX_RECORD (ondrelixTrapWait, "sleep");
    /* The last forwarded function; the constructor below resolves it with all the others, at
       priority 101, so that none of them does a lookup on an armed thread. */
    return sleepReal() (seconds);
}

/* Resolve everything before main, so that no lookup happens on an armed thread. */
__attribute__ ((constructor (101))) static void resolveNextDefinitions (void)
{
    (void) pthread_mutex_lockReal();
    (void) pthread_mutex_trylockReal();
    (void) pthread_mutex_timedlockReal();
    (void) pthread_mutex_clocklockReal();
    (void) pthread_rwlock_rdlockReal();
    (void) pthread_rwlock_wrlockReal();
    (void) pthread_rwlock_tryrdlockReal();
    (void) pthread_rwlock_trywrlockReal();
    (void) pthread_rwlock_timedrdlockReal();
    (void) pthread_rwlock_timedwrlockReal();
    (void) pthread_rwlock_clockrdlockReal();
    (void) pthread_rwlock_clockwrlockReal();
    (void) pthread_spin_lockReal();
    (void) pthread_spin_trylockReal();
    (void) sem_waitReal();
    (void) sem_trywaitReal();
    (void) sem_timedwaitReal();
    (void) sem_clockwaitReal();
    (void) sem_postReal();
    (void) pthread_cond_waitReal();
    (void) pthread_cond_timedwaitReal();
    (void) pthread_cond_clockwaitReal();
    (void) pthread_cond_signalReal();
    (void) pthread_cond_broadcastReal();
    (void) __cxa_guard_acquireReal();
    (void) syscallReal();
    (void) sched_yieldReal();
    (void) nanosleepReal();
    (void) clock_nanosleepReal();
    (void) usleepReal();
    (void) sleepReal();
}

#endif
