/*
 * Counts heap allocations, releases and requested bytes per thread while an AllocationTrap::Scope
 * is armed on that thread. The counters are thread-local and only increase; a Scope snapshots them
 * when armed and again when disarmed, and reports the difference, so nested scopes each measure
 * their own window. In ordinary builds the global operators new and delete defined here call
 * noteAllocation or noteDeallocation and then forward to malloc, posix_memalign or free. In
 * sanitizer builds the runtime's hooks call the same two functions instead.
 */
#include "AllocationTrap.h"

#include <cstdlib>
#include <new>

#if defined(_WIN32)
    #include <malloc.h>
#endif

#if ONDRELIX_ALLOCATION_TRAP_USES_SANITIZER_HOOKS
    #include <sanitizer/allocator_interface.h>
#endif

namespace ondrelix
{

namespace
{
    // Trivially initialised thread-locals: touching them never allocates, also from inside
    // operator new before main.
    thread_local unsigned armedDepth = 0;
    // Scopes report differences of unsigned counts, so even a wrapped counter gives the right
    // result, e.g. start 5 and end 8 yields 3.
    thread_local std::size_t allocationCount = 0;
    thread_local std::size_t deallocationCount = 0;
    thread_local std::size_t byteCount = 0;
} // namespace

AllocationTrap::Scope::Scope() noexcept
    : startAllocations (allocationCount),
      startDeallocations (deallocationCount),
      startBytes (byteCount)
{
    // The start values are taken in the initializer list, before the depth rises, so the scope's
    // own setup is never inside its window.
    ++armedDepth;
}

AllocationTrap::Scope::~Scope()
{
    // Disarming here returns armedDepth to its earlier value even when the test never calls disarm
    // itself.
    disarm();
}

void AllocationTrap::Scope::disarm() noexcept
{
    // A second disarm, or the destructor after an explicit one, returns here so armedDepth is
    // lowered only once.
    if (! active)
        return;

    endAllocations = allocationCount;
    endDeallocations = deallocationCount;
    endBytes = byteCount;
    active = false;
    // If an outer scope is still armed, counting goes on for it, and this scope's allocations
    // remain part of the outer's count.
    --armedDepth;
}

std::size_t AllocationTrap::Scope::allocations() const noexcept
{
    // An armed scope reads the live counter; a disarmed one reads the frozen value, so later
    // allocations on this thread, such as a failing assertion's message, do not change it.
    return (active ? allocationCount : endAllocations) - startAllocations;
}

std::size_t AllocationTrap::Scope::deallocations() const noexcept
{
    return (active ? deallocationCount : endDeallocations) - startDeallocations;
}

std::size_t AllocationTrap::Scope::bytesAllocated() const noexcept
{
    return (active ? byteCount : endBytes) - startBytes;
}

bool AllocationTrap::armed() noexcept
{
    return armedDepth > 0;
}

void AllocationTrap::noteAllocation (std::size_t bytes) noexcept
{
    // Threads with no armed scope leave their counters unchanged.
    if (armedDepth > 0)
    {
        ++allocationCount;
        byteCount += bytes;
    }
}

void AllocationTrap::noteDeallocation() noexcept
{
    if (armedDepth > 0)
        ++deallocationCount;
}

} // namespace ondrelix

#if ONDRELIX_ALLOCATION_TRAP_USES_SANITIZER_HOOKS

namespace
{
    // The sanitizer's runtime calls these for every allocation and every release of a
    // non-null pointer, on the thread that makes it; nothing here may allocate.
    void countAllocation (const volatile void*, std::size_t bytes)
    {
        ondrelix::AllocationTrap::noteAllocation (bytes);
    }

    void countDeallocation (const volatile void*)
    {
        ondrelix::AllocationTrap::noteDeallocation();
    }

    // Installed while this file's statics are initialised, so before any test arms a scope.
    [[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks (countAllocation, countDeallocation);
} // namespace

#else

namespace
{
    using ondrelix::AllocationTrap;

    void* tryAllocate (std::size_t size) noexcept
    {
        // A zero-size request becomes one byte so that operator new (0) still returns a non-null
        // pointer, since the retry loop treats null from malloc as failure.
        return std::malloc (size == 0 ? 1 : size);
    }

    void* tryAllocateAligned (std::size_t size, std::align_val_t alignment) noexcept
    {
        std::size_t align = static_cast<std::size_t> (alignment);
        // posix_memalign needs an alignment that is a multiple of sizeof (void*), so a request for
        // 4 is raised to 8 on a 64-bit target.
        if (align < sizeof (void*))
            align = sizeof (void*);
        if (size == 0)
            size = 1;
#if defined(_WIN32)
        return _aligned_malloc (size, align);
#else
        void* p = nullptr;
        return posix_memalign (&p, align, size) == 0 ? p : nullptr;
#endif
    }

    void releaseAligned (void* p) noexcept
    {
#if defined(_WIN32)
        _aligned_free (p);
#else
        // Memory from posix_memalign is released with plain free.
        std::free (p);
#endif
    }

    // The standard's loop: call the new-handler until memory comes or there is none.
    template <typename TryFn>
    void* allocateOrThrow (TryFn tryFn)
    {
        for (;;)
        {
            if (void* p = tryFn())
                return p;

            // After each failed attempt the current new-handler runs; it may free memory and let
            // the next attempt succeed, or throw. With no handler, bad_alloc is thrown.
            std::new_handler handler = std::get_new_handler();
            if (handler == nullptr)
                throw std::bad_alloc();
            handler();
        }
    }

    template <typename TryFn>
    void* allocateOrNull (TryFn tryFn) noexcept
    {
        // The nothrow forms reuse the throwing loop and turn any exception, bad_alloc or the
        // handler's own, into a null result.
        try
        {
            return allocateOrThrow (tryFn);
        }
        catch (...)
        {
            return nullptr;
        }
    }

    void* newPlain (std::size_t size)
    {
        // The request is counted before the attempt, so one that ends in bad_alloc still adds one
        // call and its size.
        AllocationTrap::noteAllocation (size);
        return allocateOrThrow ([size] { return tryAllocate (size); });
    }

    void* newPlainNothrow (std::size_t size) noexcept
    {
        AllocationTrap::noteAllocation (size);
        return allocateOrNull ([size] { return tryAllocate (size); });
    }

    void* newAligned (std::size_t size, std::align_val_t alignment)
    {
        AllocationTrap::noteAllocation (size);
        return allocateOrThrow ([size, alignment] { return tryAllocateAligned (size, alignment); });
    }

    void* newAlignedNothrow (std::size_t size, std::align_val_t alignment) noexcept
    {
        AllocationTrap::noteAllocation (size);
        return allocateOrNull ([size, alignment] { return tryAllocateAligned (size, alignment); });
    }

    void deletePlain (void* p) noexcept
    {
        // Deleting null returns before counting, so deallocations() leaves null pointers out.
        if (p == nullptr)
            return;
        AllocationTrap::noteDeallocation();
        std::free (p);
    }

    void deleteAligned (void* p) noexcept
    {
        if (p == nullptr)
            return;
        // Aligned memory goes through releaseAligned, since on Windows memory from _aligned_malloc
        // must be released with _aligned_free.
        AllocationTrap::noteDeallocation();
        releaseAligned (p);
    }
} // namespace

// Replacements of every replaceable global allocation function.

void* operator new (std::size_t size) { return newPlain (size); }
// Array forms take the same path as single-object forms, so allocations() does not tell them
// apart.
void* operator new[] (std::size_t size) { return newPlain (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return newPlainNothrow (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return newPlainNothrow (size); }
void* operator new (std::size_t size, std::align_val_t alignment) { return newAligned (size, alignment); }
void* operator new[] (std::size_t size, std::align_val_t alignment) { return newAligned (size, alignment); }
void* operator new (std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept { return newAlignedNothrow (size, alignment); }
void* operator new[] (std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept { return newAlignedNothrow (size, alignment); }

void operator delete (void* p) noexcept { deletePlain (p); }
void operator delete[] (void* p) noexcept { deletePlain (p); }
// The size argument is ignored, because free needs none.
void operator delete (void* p, std::size_t) noexcept { deletePlain (p); }
void operator delete[] (void* p, std::size_t) noexcept { deletePlain (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { deletePlain (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { deletePlain (p); }
void operator delete (void* p, std::align_val_t) noexcept { deleteAligned (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { deleteAligned (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { deleteAligned (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { deleteAligned (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { deleteAligned (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { deleteAligned (p); }

#endif // ONDRELIX_ALLOCATION_TRAP_USES_SANITIZER_HOOKS
