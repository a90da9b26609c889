#include "SystemCallTrap.h"

#include "RealtimeTrapHooks.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__linux__) && defined(__x86_64__)

#include <csignal>
#include <cstddef>

#include <immintrin.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

// The one place from which the filtered thread's system calls are let through: the SIGSYS
// handler makes every trapped call again from here. Arguments as for syscall(): number,
// then up to six arguments; returns the kernel's result (a negative errno on failure).
extern "C" long ondrelix_syscall_gate (long number, long a1, long a2, long a3, long a4, long a5, long a6);
extern "C" const char ondrelix_syscall_gate_return[];

asm (R"(
    .text
    .globl ondrelix_syscall_gate
    .type ondrelix_syscall_gate, @function
ondrelix_syscall_gate:
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    movq %r8, %r10
    movq %r9, %r8
    movq 8(%rsp), %r9
    syscall
    .globl ondrelix_syscall_gate_return
ondrelix_syscall_gate_return:
    ret
    .size ondrelix_syscall_gate, .-ondrelix_syscall_gate
)");

namespace ondrelix::realtime
{

namespace
{
    constexpr int numberedNames = 512;
    char numbered[numberedNames][32];

    // Names for the calls an audio path might be caught making; the rest by number, the
    // texts made before any handler runs.
    const char* nameOf (long number) noexcept
    {
        switch (number)
        {
            case SYS_read:            return "system call read";
            case SYS_write:           return "system call write";
            case SYS_writev:          return "system call writev";
            case SYS_openat:          return "system call openat";
            case SYS_close:           return "system call close";
            case SYS_mmap:            return "system call mmap";
            case SYS_munmap:          return "system call munmap";
            case SYS_mprotect:        return "system call mprotect";
            case SYS_madvise:         return "system call madvise";
            case SYS_brk:             return "system call brk";
            case SYS_futex:           return "system call futex";
            case SYS_nanosleep:       return "system call nanosleep";
            case SYS_clock_nanosleep: return "system call clock_nanosleep";
            case SYS_clock_gettime:   return "system call clock_gettime";
            case SYS_gettimeofday:    return "system call gettimeofday";
            case SYS_sched_yield:     return "system call sched_yield";
            case SYS_getpid:          return "system call getpid";
            case SYS_getppid:         return "system call getppid";
            case SYS_gettid:          return "system call gettid";
            case SYS_ioctl:           return "system call ioctl";
            case SYS_poll:            return "system call poll";
            case SYS_ppoll:           return "system call ppoll";
            case SYS_rt_sigprocmask:  return "system call rt_sigprocmask";
            case SYS_tgkill:          return "system call tgkill";
            default:                  break;
        }

        return number >= 0 && number < numberedNames ? numbered[number] : "system call (unknown number)";
    }

    long emulateSignalMask (ucontext_t& context, long how, const std::uint64_t* set, std::uint64_t* old) noexcept
    {
        // The kernel's signal mask is the first 64 bits of the saved context's mask; the
        // handler's return installs it, so a change made to the thread directly would be lost.
        std::uint64_t mask = 0;
        std::memcpy (&mask, &context.uc_sigmask, sizeof mask);

        if (old != nullptr)
            *old = mask;

        if (set != nullptr)
        {
            switch (how)
            {
                case SIG_BLOCK:   mask |= *set; break;
                case SIG_UNBLOCK: mask &= ~*set; break;
                case SIG_SETMASK: mask = *set; break;
                default:          return -EINVAL;
            }

            // Never blockable, and SIGSYS must stay deliverable for the filter.
            mask &= ~((1ull << (SIGKILL - 1)) | (1ull << (SIGSTOP - 1)) | (1ull << (SIGSYS - 1)));
            std::memcpy (&context.uc_sigmask, &mask, sizeof mask);
        }

        return 0;
    }

    void onTrappedSystemCall (int, siginfo_t* info, void* contextPointer)
    {
        auto& context = *static_cast<ucontext_t*> (contextPointer);
        auto& registers = context.uc_mcontext.gregs;
        const long number = info->si_syscall;
        const int savedErrno = errno;

        ondrelix_realtime_trap_record (ondrelixTrapSystemCall, nameOf (number));

        long result = 0;

        if (number == SYS_rt_sigprocmask)
            result = emulateSignalMask (context, static_cast<long> (registers[REG_RDI]),
                                        reinterpret_cast<const std::uint64_t*> (registers[REG_RSI]),
                                        reinterpret_cast<std::uint64_t*> (registers[REG_RDX]));
        else
            result = ondrelix_syscall_gate (number, static_cast<long> (registers[REG_RDI]), static_cast<long> (registers[REG_RSI]),
                                            static_cast<long> (registers[REG_RDX]), static_cast<long> (registers[REG_R10]),
                                            static_cast<long> (registers[REG_R8]), static_cast<long> (registers[REG_R9]));

        registers[REG_RAX] = static_cast<greg_t> (result);
        errno = savedErrno;
    }

    void installHandlerOnce()
    {
        static const bool installed = []
        {
            for (int n = 0; n < numberedNames; ++n)
                std::snprintf (numbered[n], sizeof numbered[n], "system call number %d", n);

            struct sigaction action {};
            action.sa_sigaction = onTrappedSystemCall;
            action.sa_flags = SA_SIGINFO;
            sigemptyset (&action.sa_mask);
            return sigaction (SIGSYS, &action, nullptr) == 0;
        }();
        (void) installed;
    }

    // Every system call of the thread raises SIGSYS, except the return from a signal
    // handler, the thread's and the process's exit, and calls made from the gate.
    bool installFilter (std::string& failure)
    {
        const auto gate = reinterpret_cast<std::uint64_t> (ondrelix_syscall_gate_return);
        const auto gateLow = static_cast<std::uint32_t> (gate & 0xffffffffu);
        const auto gateHigh = static_cast<std::uint32_t> (gate >> 32);
        constexpr auto ipLow = static_cast<std::uint32_t> (offsetof (seccomp_data, instruction_pointer));

        sock_filter filter[] = {
            /*  0 */ BPF_STMT (BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t> (offsetof (seccomp_data, arch))),
            /*  1 */ BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            /*  2 */ BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            /*  3 */ BPF_STMT (BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t> (offsetof (seccomp_data, nr))),
            /*  4 */ BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 6, 0),
            /*  5 */ BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 5, 0),
            /*  6 */ BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 4, 0),
            /*  7 */ BPF_STMT (BPF_LD | BPF_W | BPF_ABS, ipLow),
            /*  8 */ BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, gateLow, 0, 3),
            /*  9 */ BPF_STMT (BPF_LD | BPF_W | BPF_ABS, ipLow + 4),
            /* 10 */ BPF_JUMP (BPF_JMP | BPF_JEQ | BPF_K, gateHigh, 0, 1),
            /* 11 */ BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            /* 12 */ BPF_STMT (BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        };

        sock_fprog program {};
        program.len = static_cast<unsigned short> (sizeof filter / sizeof filter[0]);
        program.filter = filter;

        if (prctl (PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        {
            failure = std::string ("prctl (PR_SET_NO_NEW_PRIVS) failed: ") + std::strerror (errno);
            return false;
        }

        if (::syscall (SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        {
            failure = std::string ("seccomp (SECCOMP_SET_MODE_FILTER) failed: ") + std::strerror (errno);
            return false;
        }

        return true;
    }

    void pause() noexcept { _mm_pause(); }
} // namespace

bool systemCallTrapSupported() noexcept { return true; }

void SystemCallThread::threadMain()
{
    if (! installFilter (failure))
    {
        state.store (2, std::memory_order_release);
        return;
    }

    state.store (1, std::memory_order_release);

    while (! stop.load (std::memory_order_acquire))
    {
        if (auto* function = task.load (std::memory_order_acquire))
        {
            function (taskContext.load (std::memory_order_acquire));
            task.store (nullptr, std::memory_order_release);
        }
        else
        {
            pause();
        }
    }
}

SystemCallThread::SystemCallThread()
{
    installHandlerOnce();
    thread = std::thread ([this] { threadMain(); });

    while (state.load (std::memory_order_acquire) == 0)
        std::this_thread::yield();
}

#else

namespace ondrelix::realtime
{

namespace
{
    void pause() noexcept {}
}

bool systemCallTrapSupported() noexcept { return false; }

void SystemCallThread::threadMain()
{
    failure = "the system-call trap needs Linux on x86-64";
    state.store (2, std::memory_order_release);
}

SystemCallThread::SystemCallThread()
{
    thread = std::thread ([this] { threadMain(); });

    while (state.load (std::memory_order_acquire) == 0)
        std::this_thread::yield();
}

#endif

SystemCallThread::~SystemCallThread()
{
    stop.store (true, std::memory_order_release);
    thread.join();
}

void SystemCallThread::run (void (*function) (void*), void* context)
{
    if (state.load (std::memory_order_acquire) != 1)
        return;

    taskContext.store (context, std::memory_order_release);
    task.store (function, std::memory_order_release);

    while (task.load (std::memory_order_acquire) != nullptr)
        pause();
}

} // namespace ondrelix::realtime
