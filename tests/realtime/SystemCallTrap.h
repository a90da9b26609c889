#pragma once

// A thread on which every system call is seen, for code that must make none (the audio
// path). The thread puts itself under a seccomp filter that turns each of its system calls
// into a SIGSYS; the handler records the call through the realtime trap (so only while a
// RealtimeTrap::Scope is armed on the thread, with the stack at the call) and then makes
// the call itself from the one instruction the filter lets through, so the thread behaves
// exactly as without the filter. Calls through the vDSO (clock_gettime and the like) are
// not system calls and are not seen.
//
// Linux x86-64 only. Where the kernel refuses the filter, unavailableBecause() says why.

#include <atomic>
#include <string>
#include <thread>

namespace ondrelix::realtime
{

class SystemCallThread
{
public:
    SystemCallThread();
    ~SystemCallThread();

    SystemCallThread (const SystemCallThread&) = delete;
    SystemCallThread& operator= (const SystemCallThread&) = delete;

    // Empty once the filter is in place.
    const std::string& unavailableBecause() const noexcept { return failure; }

    // Runs function (context) on the thread and waits for it to return. Both sides wait by
    // spinning, so the handing over makes no system call on the filtered thread.
    void run (void (*function) (void*), void* context);

    template <typename Function>
    void run (Function& function)
    {
        run ([] (void* context) { (*static_cast<Function*> (context))(); }, &function);
    }

private:
    void threadMain();

    std::atomic<int> state { 0 }; // 0 starting, 1 ready, 2 failed
    std::atomic<void (*) (void*)> task { nullptr };
    std::atomic<void*> taskContext { nullptr };
    std::atomic<bool> stop { false };
    std::string failure;
    std::thread thread;
};

// True where the filter can be built at all (Linux on x86-64).
bool systemCallTrapSupported() noexcept;

} // namespace ondrelix::realtime
