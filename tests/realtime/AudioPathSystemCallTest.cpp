// The audio path makes no system call at all: every processBlock runs on a thread under a
// seccomp filter that turns each system call into a signal (SystemCallTrap.h), armed by the
// realtime trap, so that also calls no replaced C function sees (a write from a log line,
// an mmap from a fresh allocation, a futex from a contended lock) are caught, with their
// stacks. The message thread's work between blocks runs on the test thread, unfiltered.

#include "HostSession.h"
#include "RealtimeTrap.h"
#include "SystemCallTrap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

using namespace ondrelix::hosttest;
using ondrelix::realtime::RealtimeTrap;
using ondrelix::realtime::SystemCallThread;

namespace ondrelix::realtime::selftest
{

volatile long systemCallResult = 0;
volatile int systemCallErrno = 0;

__attribute__ ((noinline)) void askForTheParentProcess() { systemCallResult = ::getppid(); }

__attribute__ ((noinline)) void writeToAClosedDescriptor()
{
    systemCallResult = ::write (-1, "x", 1);
    systemCallErrno = errno;
}

} // namespace ondrelix::realtime::selftest

namespace
{

using namespace ondrelix::realtime::selftest;

// What one armed run on the filtered thread saw.
struct ArmedRun
{
    std::size_t first = 0;
    std::size_t end = 0;

    std::size_t events() const { return end - first; }
    std::string describe() const { return RealtimeTrap::describe (first, end, 4); }
};

template <typename Work>
ArmedRun runArmed (SystemCallThread& thread, Work& work)
{
    ArmedRun result;
    auto armed = [&]
    {
        RealtimeTrap::Scope trap;
        work();
        trap.disarm();
        result.first = trap.firstEvent();
        result.end = trap.endEvent();
    };
    thread.run (armed);
    return result;
}

class SystemCallTrapTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! thread.unavailableBecause().empty())
            GTEST_SKIP() << thread.unavailableBecause();
    }

    SystemCallThread thread;
};

TEST_F (SystemCallTrapTest, SeesASystemCallNamesItsCallSiteAndStillMakesIt)
{
    auto work = [] { askForTheParentProcess(); };
    const auto run = runArmed (thread, work);
    const auto report = run.describe();

    ASSERT_GE (run.events(), 1u);
    EXPECT_NE (report.find ("getppid"), std::string::npos) << report;
    EXPECT_NE (report.find ("askForTheParentProcess"), std::string::npos) << report;
    // Made for real through the gate: the same parent as this thread sees.
    EXPECT_EQ (systemCallResult, static_cast<long> (::getppid()));
}

TEST_F (SystemCallTrapTest, SeesACallNoReplacedFunctionSeesAndKeepsItsError)
{
    auto work = [] { writeToAClosedDescriptor(); };
    const auto run = runArmed (thread, work);
    const auto report = run.describe();

    ASSERT_GE (run.events(), 1u);
    EXPECT_NE (report.find ("system call write"), std::string::npos) << report;
    EXPECT_NE (report.find ("writeToAClosedDescriptor"), std::string::npos) << report;
    EXPECT_EQ (systemCallResult, -1);
    EXPECT_EQ (systemCallErrno, EBADF);
}

TEST_F (SystemCallTrapTest, SeesNothingWhileDisarmed)
{
    const auto before = RealtimeTrap::totalEvents();
    auto work = [] { askForTheParentProcess(); };
    thread.run (work);

    EXPECT_EQ (RealtimeTrap::totalEvents(), before);
    EXPECT_EQ (systemCallResult, static_cast<long> (::getppid()));
}

struct SessionCase
{
    double rate;
    LayoutCase layout;
};

void PrintTo (const SessionCase& session, std::ostream* out)
{
    *out << session.layout.name << " at " << session.rate << " Hz";
}

std::vector<SessionCase> sessionCases()
{
    std::vector<SessionCase> cases;

    for (double rate : sampleRates)
        for (const auto& layout : layoutCases)
            cases.push_back ({ rate, layout });

    return cases;
}

class AudioPathSystemCalls : public ::testing::TestWithParam<SessionCase>
{
protected:
    void SetUp() override
    {
        if (! thread.unavailableBecause().empty())
            GTEST_SKIP() << thread.unavailableBecause();
    }

    SystemCallThread thread;
};

TEST_P (AudioPathSystemCalls, ProcessBlockMakesNoSystemCallWhileTheHostMovesEverything)
{
    const auto& session = GetParam();
    auto host = std::make_unique<HostSession> (session.rate, session.layout, 0xca11u + static_cast<std::uint64_t> (session.rate)
                                                                                 + static_cast<std::uint64_t> (session.layout.outputs));
    ASSERT_TRUE (host->layoutAccepted());

    auto work = [&host] { host->processBlock(); };

    for (int index = 0; index < 600; ++index)
    {
        std::ostringstream log;
        host->prepareBlock (index, log);

        const auto run = runArmed (thread, work);

        ASSERT_EQ (run.events(), 0u) << "block " << index << " (" << session.rate << " Hz, " << session.layout.name
                                     << ") made system calls; before it the message thread did:" << log.str() << "\n"
                                     << run.describe();

        const auto problem = host->checkOutput();
        ASSERT_TRUE (problem.empty()) << "block " << index << ": " << problem;
    }
}

INSTANTIATE_TEST_SUITE_P (Sessions, AudioPathSystemCalls, ::testing::ValuesIn (sessionCases()),
                          [] (const auto& info)
                          {
                              return std::string (info.param.layout.name) + "At" + std::to_string (static_cast<int> (info.param.rate));
                          });

} // namespace
