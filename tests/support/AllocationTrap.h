#pragma once

#include <cstddef>

// Under ThreadSanitizer or MemorySanitizer the sanitizer's runtime owns malloc and defines
// the global operators new and delete itself, so the trap cannot replace them; it counts
// through the runtime's allocation hooks instead, which see every heap allocation (operator
// new and the C functions alike) and every release of a non-null pointer. AddressSanitizer
// lets a program replace the operators (its own are weak), so there the trap works as in
// any other build, its operators ending in the sanitizer's malloc.
#if defined(__has_feature)
    #if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
        #define ONDRELIX_ALLOCATION_TRAP_USES_SANITIZER_HOOKS 1
    #endif
#endif
#if ! defined(ONDRELIX_ALLOCATION_TRAP_USES_SANITIZER_HOOKS) && defined(__SANITIZE_THREAD__)
    #define ONDRELIX_ALLOCATION_TRAP_USES_SANITIZER_HOOKS 1
#endif
#if ! defined(ONDRELIX_ALLOCATION_TRAP_USES_SANITIZER_HOOKS)
    #define ONDRELIX_ALLOCATION_TRAP_USES_SANITIZER_HOOKS 0
#endif

namespace ondrelix
{

// Counts heap allocations made through the global operator new (every standard form:
// plain, array, aligned, nothrow) on the current thread while a Scope is alive.
//
// Linking ondrelix_test_support into a test replaces the global operators new and delete
// for the whole executable; outside an armed Scope they only forward to malloc/free, so
// the rest of the program is unaffected. Arming is thread-local: allocations made by other
// threads (a test runner, a framework's message thread) are never counted.
//
// Usage:
//
//     AmpEngine engine;                 // construction may allocate
//     engine.prepare (48000.0);
//     {
//         AllocationTrap::Scope trap;   // armed from here
//         engine.updateCoefficients (false, &previous);
//         trap.disarm();                // optional: freeze the counts before asserting
//         EXPECT_EQ (trap.allocations(), 0u);
//     }                                 // disarmed at the end of the scope at the latest
//
// Keep GoogleTest assertions outside the armed region or disarm first: a failing assertion
// allocates its message. Scopes nest; an inner scope's allocations also count in the outer.
//
// Only operator new/delete are trapped. Direct calls of malloc, calloc, realloc or
// posix_memalign (C libraries, some system calls) are not seen, except in a sanitizer build
// (ONDRELIX_ALLOCATION_TRAP_USES_SANITIZER_HOOKS), where the runtime's hooks report them too.
//
// Extending the trap (e.g. to count mutex locks on the audio thread): call
// AllocationTrap::armed() from the hook and record the event only when it returns true,
// so that the same thread-local arming applies.
class AllocationTrap
{
public:
    class Scope
    {
    public:
        Scope() noexcept;
        ~Scope();

        Scope (const Scope&) = delete;
        Scope& operator= (const Scope&) = delete;

        // Stops counting; later allocations() and deallocations() return the frozen values.
        void disarm() noexcept;

        // Calls of operator new (any form) on this thread since the scope was armed.
        std::size_t allocations() const noexcept;
        // Calls of operator delete (any form, null pointers excluded) likewise.
        std::size_t deallocations() const noexcept;
        // Bytes requested from operator new likewise.
        std::size_t bytesAllocated() const noexcept;

    private:
        bool active = true;
        std::size_t startAllocations = 0;
        std::size_t startDeallocations = 0;
        std::size_t startBytes = 0;
        std::size_t endAllocations = 0;
        std::size_t endDeallocations = 0;
        std::size_t endBytes = 0;
    };

    // True while at least one Scope is armed on the calling thread.
    static bool armed() noexcept;

    // Used by the replaced operators; not for tests.
    static void noteAllocation (std::size_t bytes) noexcept;
    static void noteDeallocation() noexcept;
};

} // namespace ondrelix
