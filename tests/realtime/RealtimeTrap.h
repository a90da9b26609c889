#pragma once

// A trap for everything the audio thread must never do: take memory from the heap, give it
// back, take a lock or wait, or make a blocking system call.
//
// The test executable that compiles RealtimeInterposers.c replaces, for the whole process,
// the C allocation functions (malloc, free, calloc, realloc, posix_memalign, aligned_alloc,
// memalign, valloc, pvalloc), the pthread mutex, read-write lock, spin lock and condition
// functions, the POSIX semaphore functions, the C++ runtime's guard of function-local
// statics, syscall() (libstdc++'s futex waits go through it), sched_yield and the sleeps.
// Each replacement forwards to the C library and, when the calling thread is armed, first
// records the event with the calling thread's stack. The global operators new and delete
// end in malloc and free, so they are caught there (with operator new on the stack).
//
// Under a sanitizer that owns malloc (AddressSanitizer here) the allocation functions are
// not replaced, and allocations are recorded through the sanitizer's allocation hooks instead.
// The lock and wait functions are replaced in every build except under ThreadSanitizer,
// whose runtime must see them.
//
// Arming is per thread. Recording never allocates: the stack is captured as raw return
// addresses into a static table; symbolising (describe) happens when the test reports.

#include "AllocationTrap.h"
#include "RealtimeTrapHooks.h"

#include <cstddef>
#include <string>

namespace ondrelix::realtime
{

enum class TrapKind
{
    allocation = ondrelixTrapAllocation,
    deallocation = ondrelixTrapDeallocation,
    lock = ondrelixTrapLock,
    wait = ondrelixTrapWait,
    systemCall = ondrelixTrapSystemCall
};

const char* describeKind (TrapKind kind) noexcept;

class RealtimeTrap
{
public:
    // Arms the calling thread for its lifetime (or until disarm). Also arms an
    // AllocationTrap::Scope, so operator new is counted by the allocation trap as well.
    class Scope
    {
    public:
        Scope() noexcept;
        ~Scope();

        Scope (const Scope&) = delete;
        Scope& operator= (const Scope&) = delete;

        void disarm() noexcept;

        // Events recorded on any armed thread since this scope was armed (until disarm).
        std::size_t events() const noexcept;
        // The realtime trap's numbering of this scope's events, [firstEvent, endEvent), for
        // RealtimeTrap::describe on another thread.
        std::size_t firstEvent() const noexcept { return first; }
        std::size_t endEvent() const noexcept { return first + events(); }

        // Calls of operator new on this thread likewise.
        std::size_t operatorNewCalls() const noexcept { return allocationScope.allocations(); }

        // Symbolised description of the first events of this scope; allocates, so call it
        // after disarm.
        std::string describe (std::size_t maxShown = 4) const;

    private:
        AllocationTrap::Scope allocationScope;
        bool active = true;
        std::size_t first = 0;
        std::size_t last = 0;
    };

    // True while a Scope is armed on the calling thread.
    static bool armed() noexcept;

    // Called by the replaced functions: records the event and the stack when the calling
    // thread is armed (and not already inside the trap).
    static void record (TrapKind kind, const char* function) noexcept;

    // Events recorded since the process started.
    static std::size_t totalEvents() noexcept;

    // Text for events [first, last): kind, function and the symbolised stack of each, at
    // most maxShown of them. Allocates; never call it armed.
    static std::string describe (std::size_t first, std::size_t last, std::size_t maxShown);

    // Takes the first backtrace, which loads the unwinder (allocating), so that later traps
    // do not. Called before main by the trap itself; harmless to call again.
    static void warmUp() noexcept;

    // True when the C allocation functions are replaced in this build (false under sanitizers,
    // which record allocations through their hooks) and when the lock functions are.
    static constexpr bool replacesMalloc = ONDRELIX_REALTIME_TRAP_REPLACES_MALLOC != 0;
    static constexpr bool replacesLocks = ONDRELIX_REALTIME_TRAP_LOCKS != 0;
};

} // namespace ondrelix::realtime
