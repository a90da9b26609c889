/* The realtime trap's C interface, shared by the trap (C++) and the replaced C library
   functions (C). */
#ifndef ONDRELIX_REALTIME_TRAP_HOOKS_H
#define ONDRELIX_REALTIME_TRAP_HOOKS_H

/* Which sanitizer runtime, if any, owns malloc and the thread functions in this build. */
#if defined(__has_feature)
    #if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
        #define ONDRELIX_REALTIME_TRAP_SANITIZER_MALLOC 1
    #endif
    #if __has_feature(thread_sanitizer)
        #define ONDRELIX_REALTIME_TRAP_SANITIZER_MALLOC 1
        #define ONDRELIX_REALTIME_TRAP_SANITIZER_THREADS 1
    #endif
#endif
#if defined(__SANITIZE_ADDRESS__) && ! defined(ONDRELIX_REALTIME_TRAP_SANITIZER_MALLOC)
    #define ONDRELIX_REALTIME_TRAP_SANITIZER_MALLOC 1
#endif
#if defined(__SANITIZE_THREAD__)
    #if ! defined(ONDRELIX_REALTIME_TRAP_SANITIZER_MALLOC)
        #define ONDRELIX_REALTIME_TRAP_SANITIZER_MALLOC 1
    #endif
    #if ! defined(ONDRELIX_REALTIME_TRAP_SANITIZER_THREADS)
        #define ONDRELIX_REALTIME_TRAP_SANITIZER_THREADS 1
    #endif
#endif

/* The C allocation functions are replaced unless a sanitizer owns them (the trap then
   listens to the sanitizer's allocation hooks); the lock and wait functions are replaced
   unless ThreadSanitizer must see them. */
#if defined(ONDRELIX_REALTIME_TRAP_SANITIZER_MALLOC)
    #define ONDRELIX_REALTIME_TRAP_REPLACES_MALLOC 0
#else
    #define ONDRELIX_REALTIME_TRAP_REPLACES_MALLOC 1
#endif
#if defined(ONDRELIX_REALTIME_TRAP_SANITIZER_THREADS)
    #define ONDRELIX_REALTIME_TRAP_LOCKS 0
#else
    #define ONDRELIX_REALTIME_TRAP_LOCKS 1
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum
{
    ondrelixTrapAllocation = 0,
    ondrelixTrapDeallocation = 1,
    ondrelixTrapLock = 2,
    ondrelixTrapWait = 3,
    ondrelixTrapSystemCall = 4
};

/* Records the event with the caller's stack if the calling thread is armed. Never
   allocates, never locks. */
void ondrelix_realtime_trap_record (int kind, const char* function);

#ifdef __cplusplus
}
#endif

#endif
