// The trap itself: every kind of call it exists to catch is seen and named with its call
// site, nothing is seen while disarmed or on another thread, and plain arithmetic is clean.
// Without these, a silent audio-path suite could mean a trap that sees nothing.

#include "RealtimeTrap.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>

#include <semaphore.h>

using ondrelix::realtime::RealtimeTrap;

// Each action is its own out-of-line function with external linkage, so that the reported
// stack must name it as the call site.
namespace ondrelix::realtime::selftest
{

void* volatile sink = nullptr;          // released with free
void* volatile operatorNewSink = nullptr; // released with operator delete
volatile double arithmeticSink = 0.0;

// Called as a function, not through a new-expression, so the compiler may not elide it.
__attribute__ ((noinline)) void allocateWithOperatorNew() { operatorNewSink = ::operator new (24); }
__attribute__ ((noinline)) void allocateWithMalloc() { sink = std::malloc (48); }
__attribute__ ((noinline)) void allocateWithCalloc() { sink = std::calloc (4, 16); }
// Grows whatever sink holds (nothing yet), which the compiler cannot turn into a malloc.
__attribute__ ((noinline)) void allocateWithRealloc() { sink = std::realloc (sink, 40); }
__attribute__ ((noinline)) void allocateWithPosixMemalign()
{
    void* pointer = nullptr;
    if (posix_memalign (&pointer, 64, 128) == 0)
        sink = pointer;
}
__attribute__ ((noinline)) void allocateWithAlignedAlloc() { sink = std::aligned_alloc (64, 128); }
__attribute__ ((noinline)) void buildJuceString()
{
    const auto text = juce::String ("a text long enough for the heap ") + juce::String (42);
    arithmeticSink = static_cast<double> (text.length());
}

std::mutex plainMutex;
std::shared_mutex sharedMutex;
juce::CriticalSection criticalSection;
std::condition_variable condition;
sem_t semaphore;

__attribute__ ((noinline)) void lockStdMutex() { const std::lock_guard<std::mutex> lock (plainMutex); }
__attribute__ ((noinline)) void tryLockStdMutex()
{
    if (plainMutex.try_lock())
        plainMutex.unlock();
}
__attribute__ ((noinline)) void lockSharedMutex() { const std::shared_lock<std::shared_mutex> lock (sharedMutex); }
__attribute__ ((noinline)) void enterCriticalSection() { const juce::ScopedLock lock (criticalSection); }
__attribute__ ((noinline)) void waitOnPostedSemaphore() { sem_wait (&semaphore); }
__attribute__ ((noinline)) void notifyCondition() { condition.notify_one(); }
__attribute__ ((noinline)) void yieldThread() { std::this_thread::yield(); }
__attribute__ ((noinline)) void sleepBriefly() { std::this_thread::sleep_for (std::chrono::nanoseconds (1)); }

__attribute__ ((noinline)) int buildLocalStaticOnFirstUse()
{
    static const int value = static_cast<int> (arithmeticSink) + 7;
    return value;
}

__attribute__ ((noinline)) void arithmeticOnly()
{
    double x = arithmeticSink;
    for (int i = 0; i < 1000; ++i)
        x = x * 0.999 + std::tanh (static_cast<double> (i) * 1.0e-3);
    arithmeticSink = x;
}

} // namespace ondrelix::realtime::selftest

namespace
{

using namespace ondrelix::realtime::selftest;

struct TrapCase
{
    const char* name;
    void (*action)();
    const char* replacedFunction;    // the name the trap gives when it replaces the function
    const char* sanitizerFunction;   // the name when a sanitizer's hook reports it instead
    const char* callSite;            // the function that the stack must name
};

constexpr const char* hooked = "malloc";

const TrapCase trapCases[] = {
    { "OperatorNew",    allocateWithOperatorNew,   "malloc",                  hooked,                    "allocateWithOperatorNew" },
    { "Malloc",         allocateWithMalloc,        "malloc",                  hooked,                    "allocateWithMalloc" },
    { "Calloc",         allocateWithCalloc,        "calloc",                  hooked,                    "allocateWithCalloc" },
    { "Realloc",        allocateWithRealloc,       "realloc",                 hooked,                    "allocateWithRealloc" },
    { "PosixMemalign",  allocateWithPosixMemalign, "posix_memalign",          hooked,                    "allocateWithPosixMemalign" },
    { "AlignedAlloc",   allocateWithAlignedAlloc,  "aligned_alloc",           hooked,                    "allocateWithAlignedAlloc" },
    { "JuceString",     buildJuceString,           "malloc",                  hooked,                    "buildJuceString" },
    { "StdMutex",       lockStdMutex,              "pthread_mutex_lock",      "pthread_mutex_lock",      "lockStdMutex" },
    { "StdMutexTry",    tryLockStdMutex,           "pthread_mutex_trylock",   "pthread_mutex_trylock",   "tryLockStdMutex" },
    { "SharedMutex",    lockSharedMutex,           "pthread_rwlock_rdlock",   "pthread_rwlock_rdlock",   "lockSharedMutex" },
    { "CriticalSection", enterCriticalSection,     "pthread_mutex_lock",      "pthread_mutex_lock",      "enterCriticalSection" },
    { "Semaphore",      waitOnPostedSemaphore,     "sem_wait",                "sem_wait",                "waitOnPostedSemaphore" },
    { "ConditionNotify", notifyCondition,          "pthread_cond_signal",     "pthread_cond_signal",     "notifyCondition" },
    { "Yield",          yieldThread,               "sched_yield",             "sched_yield",             "yieldThread" },
    { "Sleep",          sleepBriefly,              "nanosleep",               "nanosleep",               "sleepBriefly" },
};

void PrintTo (const TrapCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class TrapSeesForbiddenCall : public ::testing::TestWithParam<TrapCase>
{
protected:
    void SetUp() override { sem_init (&semaphore, 0, 1); }

    void TearDown() override
    {
        sem_destroy (&semaphore);
        // Frees what the action left, disarmed.
        std::free (sink);
        sink = nullptr;
        ::operator delete (operatorNewSink);
        operatorNewSink = nullptr;
    }
};

TEST_P (TrapSeesForbiddenCall, NamesTheFunctionAndItsCallSite)
{
    const auto& testCase = GetParam();

    RealtimeTrap::Scope trap;
    testCase.action();
    trap.disarm();

    const auto report = trap.describe (8);
    const std::string expected = RealtimeTrap::replacesMalloc ? testCase.replacedFunction : testCase.sanitizerFunction;

    ASSERT_GE (trap.events(), 1u) << "the trap saw nothing of " << testCase.name;
    EXPECT_NE (report.find (expected), std::string::npos) << "expected " << expected << " in\n" << report;
    EXPECT_NE (report.find (testCase.callSite), std::string::npos) << "expected the call site " << testCase.callSite << " in\n" << report;
}

INSTANTIATE_TEST_SUITE_P (RealtimeTrap, TrapSeesForbiddenCall, ::testing::ValuesIn (trapCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (RealtimeTrap, CountsOperatorNewThroughTheAllocationTrapToo)
{
    RealtimeTrap::Scope trap;
    allocateWithOperatorNew();
    trap.disarm();

    ::operator delete (operatorNewSink);
    operatorNewSink = nullptr;

    EXPECT_EQ (trap.operatorNewCalls(), 1u);
    EXPECT_GE (trap.events(), 1u);
}

TEST (RealtimeTrap, SeesTheFirstUseOfAFunctionLocalStatic)
{
    // The guard is passed once per process; a repeated run has nothing left to see.
    static bool alreadyBuilt = false;
    if (alreadyBuilt)
        GTEST_SKIP() << "the static was built by an earlier repetition";
    alreadyBuilt = true;

    RealtimeTrap::Scope trap;
    const int value = buildLocalStaticOnFirstUse();
    trap.disarm();

    const auto report = trap.describe (8);
    EXPECT_EQ (value, 7);
    ASSERT_GE (trap.events(), 1u);
    EXPECT_NE (report.find ("__cxa_guard_acquire"), std::string::npos) << report;
    EXPECT_NE (report.find ("buildLocalStaticOnFirstUse"), std::string::npos) << report;

    // Built now: later calls test the guard inline and reach nothing.
    RealtimeTrap::Scope again;
    EXPECT_EQ (buildLocalStaticOnFirstUse(), 7);
    again.disarm();
    EXPECT_EQ (again.events(), 0u) << again.describe();
}

TEST (RealtimeTrap, ArithmeticIsClean)
{
    RealtimeTrap::Scope trap;
    arithmeticOnly();
    trap.disarm();

    EXPECT_EQ (trap.events(), 0u) << trap.describe();
    EXPECT_EQ (trap.operatorNewCalls(), 0u);
}

TEST (RealtimeTrap, SeesNothingOnceDisarmed)
{
    RealtimeTrap::Scope trap;
    trap.disarm();

    allocateWithMalloc();
    lockStdMutex();
    std::free (sink);
    sink = nullptr;

    EXPECT_EQ (trap.events(), 0u) << trap.describe();
}

TEST (RealtimeTrap, IgnoresOtherThreads)
{
    std::atomic<int> stage { 0 };

    // Started (which allocates) before this thread is armed; it allocates and locks only
    // while this thread is armed, and both sides wait by spinning, which the trap ignores.
    std::thread other ([&stage]
    {
        while (stage.load() != 1)
            std::this_thread::yield();

        std::free (std::malloc (100));
        lockStdMutex();
        stage.store (2);
    });

    RealtimeTrap::Scope trap;
    stage.store (1);
    while (stage.load() != 2)
    {
    }
    trap.disarm();

    other.join();
    EXPECT_EQ (trap.events(), 0u) << trap.describe();
}

} // namespace
