/*
 * Records trap events into a fixed ring of 64 slots and later turns them into readable stack
 * reports. ondrelix_realtime_trap_record is reached from RealtimeTrap::record, the sanitizer hooks
 * or the replaced C functions, and does nothing unless the thread's armedDepth is above zero.
 * Otherwise it claims the next number from eventCounter and stores the kind, the name pointer and
 * raw return addresses in table[number % 64]. A Scope raises armedDepth and remembers the counter
 * at arming, so its events are the numbers from that point on. describe runs afterwards, resolving
 * each stored stack with dladdr and one addr2line run per module, and skipping slots already
 * reused.
 */
#include "RealtimeTrap.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <unistd.h>

#if ! ONDRELIX_REALTIME_TRAP_REPLACES_MALLOC
    #include <sanitizer/allocator_interface.h>
#endif

namespace ondrelix::realtime
{

namespace
{
    // Deepest stack kept per event, counting frame 0 (the record function); backtrace drops deeper
    // callers.
    constexpr int maxFrames = 48;
    // Event number n lives in slot n % 64, so only the latest 64 events can still be described.
    constexpr std::size_t tableSize = 64;

    // Filled in place inside the trap; it keeps only a pointer to the caller's name text, so
    // recording copies no string.
    struct Event
    {
        TrapKind kind;
        const char* function;
        // Number of valid entries in frames, as returned by backtrace.
        int depth;
        void* frames[maxFrames];
    };

    // Zero-initialised static storage: usable from the first malloc of the process on.
    Event table[tableSize];
    // One numbering shared by every thread, so a Scope's count includes events from any armed
    // thread.
    std::atomic<std::size_t> eventCounter { 0 };

    // Trivially initialised thread-locals of the executable (local-exec TLS): touching them
    // never allocates, not even inside malloc before main.
    thread_local unsigned armedDepth = 0;
    // Set while recording, so an allocation or lock made by backtrace itself is not recorded as
    // another event.
    thread_local bool insideTrap = false;

    struct WarmUp
    {
        WarmUp() noexcept { RealtimeTrap::warmUp(); }
    };

    // Constructed during static initialisation, so the unwinder is loaded before any test arms a
    // thread.
    const WarmUp warmUpBeforeMain;

   #if ! ONDRELIX_REALTIME_TRAP_REPLACES_MALLOC
    // Only the fact of the allocation and the stack are kept; the pointer and size are ignored.
    void recordAllocation (const volatile void*, std::size_t)
    {
        RealtimeTrap::record (TrapKind::allocation, "malloc (sanitizer allocation hook)");
    }

    void recordDeallocation (const volatile void*)
    {
        RealtimeTrap::record (TrapKind::deallocation, "free (sanitizer allocation hook)");
    }

    // Runs during static initialisation; the result is stored only so that the call is made.
    [[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks (recordAllocation, recordDeallocation);
   #endif

    std::string demangle (const char* name)
    {
        if (name == nullptr)
            return "?";

        int status = 0;
        // __cxa_demangle returns a malloc'd buffer, which the unique_ptr frees; on failure status
        // is non-zero and the mangled name is returned unchanged.
        std::unique_ptr<char, void (*) (void*)> demangled (abi::__cxa_demangle (name, nullptr, nullptr, &status), std::free);
        return status == 0 && demangled != nullptr ? std::string (demangled.get()) : std::string (name);
    }

    // A position-independent module (shared object or PIE executable) is symbolised by its
    // offset from the load address, a fixed-address executable by the address itself.
    bool isPositionIndependent (const std::string& path)
    {
        std::FILE* file = std::fopen (path.c_str(), "rb");

        // A file that cannot be opened or read counts as position independent, which gives a
        // module-relative address.
        if (file == nullptr)
            return true;

        // ET_DYN marks both shared objects and PIE executables.
        Elf64_Ehdr header {};
        const bool read = std::fread (&header, sizeof header, 1, file) == 1;
        std::fclose (file);
        return ! read || header.e_type == ET_DYN;
    }

    // Turns each embedded quote into '\'' (close, escaped quote, reopen), so a'b becomes 'a'\''b'.
    std::string shellQuoted (const std::string& text)
    {
        std::string quoted = "'";

        for (char c : text)
            quoted += c == '\'' ? std::string ("'\\''") : std::string (1, c);

        return quoted + "'";
    }

    std::string executablePath()
    {
        std::array<char, 4096> path {};
        // readlink does not terminate the buffer, so the returned length builds the string; on
        // failure the result is empty.
        const auto length = ::readlink ("/proc/self/exe", path.data(), path.size() - 1);
        return length > 0 ? std::string (path.data(), static_cast<std::size_t> (length)) : std::string();
    }

    struct Frame
    {
        const void* address = nullptr;
        std::string module;
        std::uintptr_t moduleAddress = 0;
        std::string symbol;
        std::string location;
    };

    // One addr2line run per module: "function at file:line" for each address, or nothing
    // when the tool is missing.
    void symbolise (std::vector<Frame>& frames)
    {
        // Grouping frames by module path gives each module one addr2line process with all of its
        // addresses.
        std::map<std::string, std::vector<Frame*>> byModule;

        for (auto& frame : frames)
            if (! frame.module.empty())
                byModule[frame.module].push_back (&frame);

        for (auto& [module, moduleFrames] : byModule)
        {
            std::ostringstream command;
            // -C demangles, -f adds function names and -p prints one line per address, so output
            // line k belongs to the k-th address.
            command << "addr2line -C -f -p -e " << shellQuoted (module);

            for (const auto* frame : moduleFrames)
                command << " 0x" << std::hex << frame->moduleAddress;

            // Errors are discarded, so a missing tool yields no output and leaves location empty.
            command << " 2>/dev/null";

            std::FILE* pipe = ::popen (command.str().c_str(), "r");

            // If the shell cannot start, these frames keep only their dladdr symbol.
            if (pipe == nullptr)
                continue;

            std::array<char, 4096> line {};

            for (auto* frame : moduleFrames)
            {
                // If output ends early, the remaining frames of this module get no location.
                if (std::fgets (line.data(), static_cast<int> (line.size()), pipe) == nullptr)
                    break;

                std::string text (line.data());

                while (! text.empty() && (text.back() == '\n' || text.back() == '\r'))
                    text.pop_back();

                // Without line information the tool says "at ??:?"; the name alone is enough.
                for (const char* unknown : { " at ??:?", " at :?", " at ??:0" })
                {
                    const auto at = text.rfind (unknown);

                    if (at != std::string::npos && at + std::strlen (unknown) == text.size())
                        text.erase (at);
                }

                if (text.rfind ("??", 0) != 0)
                    frame->location = text;
            }

            ::pclose (pipe);
        }
    }

    std::string describeStack (const Event& event)
    {
        // Frame 0 is record() itself.
        std::vector<Frame> frames;

        // Starting at 1 leaves out the record function's own frame.
        for (int i = 1; i < event.depth; ++i)
        {
            Frame frame;
            frame.address = event.frames[i];
            // A return address points after the call; step back into the calling instruction.
            const auto* lookup = static_cast<const char*> (frame.address) - 1;

            Dl_info info {};

            if (::dladdr (lookup, &info) != 0)
            {
                if (info.dli_fname != nullptr && info.dli_fname[0] != '\0')
                    frame.module = info.dli_fname;

                // The main program's name comes from argv[0]; its real path is certain.
                Dl_info self {};
                // The load base of warmUp identifies this executable; frames sharing it get the
                // /proc/self/exe path instead of dli_fname.
                if (::dladdr (reinterpret_cast<const void*> (&RealtimeTrap::warmUp), &self) != 0
                    && self.dli_fbase == info.dli_fbase)
                    frame.module = executablePath();

                const auto address = reinterpret_cast<std::uintptr_t> (lookup);
                const auto base = reinterpret_cast<std::uintptr_t> (info.dli_fbase);
                // With base 0x7f12a0000000, lookup 0x7f12a0004a3f gives 0x4a3f for a shared
                // object, while a fixed-address executable keeps 0x401a3f as it is.
                frame.moduleAddress = isPositionIndependent (frame.module) ? address - base : address;

                if (info.dli_sname != nullptr)
                {
                    std::ostringstream symbol;
                    // A symbol at 0x1000 and a lookup at 0x1024 give "name + 0x24".
                    symbol << demangle (info.dli_sname) << " + 0x" << std::hex
                           << (address - reinterpret_cast<std::uintptr_t> (info.dli_saddr));
                    frame.symbol = symbol.str();
                }
            }

            frames.push_back (frame);
        }

        symbolise (frames);

        std::ostringstream text;

        for (std::size_t i = 0; i < frames.size(); ++i)
        {
            const auto& frame = frames[i];

            // Below the test's own frames lie only the test framework and the C runtime.
            if (frame.location.find ("testing::") != std::string::npos || frame.symbol.find ("testing::") != std::string::npos)
            {
                text << "      ...\n";
                break;
            }

            // Numbering starts at 0 with the frame just after the record function.
            text << "      #" << i << ' ' << frame.address << ' ';

            // addr2line's "function at file:line" is preferred, then dladdr's symbol plus offset,
            // else "?".
            if (! frame.location.empty())
                text << frame.location;
            else if (! frame.symbol.empty())
                text << frame.symbol;
            else
                text << '?';

            // The module is named only for frames outside the test executable.
            if (frame.module != executablePath() && ! frame.module.empty())
                text << "  (" << frame.module << ')';

            text << '\n';
        }

        return text.str();
    }
} // namespace

const char* describeKind (TrapKind kind) noexcept
{
    switch (kind)
    {
        case TrapKind::allocation:   return "heap allocation";
        case TrapKind::deallocation: return "heap release";
        case TrapKind::lock:         return "lock";
        case TrapKind::wait:         return "wait";
        case TrapKind::systemCall:   return "system call";
    }

    return "?";
}

// allocationScope, a member, is constructed and armed before this body runs.
RealtimeTrap::Scope::Scope() noexcept
    : first (eventCounter.load (std::memory_order_acquire))
{
    ++armedDepth;
}

RealtimeTrap::Scope::~Scope()
{
    disarm();
}

void RealtimeTrap::Scope::disarm() noexcept
{
    // Because of active, an explicit disarm followed by the destructor lowers armedDepth only
    // once.
    if (! active)
        return;

    --armedDepth;
    active = false;
    // Freezing the end count stops events() from growing after disarm: first 10, last 13 gives 3.
    last = eventCounter.load (std::memory_order_acquire);
    allocationScope.disarm();
}

std::size_t RealtimeTrap::Scope::events() const noexcept
{
    return (active ? eventCounter.load (std::memory_order_acquire) : last) - first;
}

std::string RealtimeTrap::Scope::describe (std::size_t maxShown) const
{
    // Passes this scope's own number range, for example [10, 13).
    return RealtimeTrap::describe (first, first + events(), maxShown);
}

bool RealtimeTrap::armed() noexcept
{
    return armedDepth > 0;
}

void RealtimeTrap::record (TrapKind kind, const char* function) noexcept
{
    // Going through the C entry point gives every recorded stack the same frame 0, whichever path
    // recorded it.
    ondrelix_realtime_trap_record (static_cast<int> (kind), function);
}

std::size_t RealtimeTrap::totalEvents() noexcept
{
    return eventCounter.load (std::memory_order_acquire);
}

std::string RealtimeTrap::describe (std::size_t first, std::size_t last, std::size_t maxShown)
{
    std::ostringstream text;
    // Read once, so every overwrite test below uses the same snapshot.
    const auto total = eventCounter.load (std::memory_order_acquire);
    std::size_t shown = 0;

    for (auto index = first; index < last && shown < maxShown; ++index, ++shown)
    {
        text << "  " << (index - first + 1) << ". ";

        // The table keeps the latest events only.
        if (total - index > tableSize)
        {
            text << "(overwritten by later events)\n";
            continue;
        }

        const auto& event = table[index % tableSize];
        text << describeKind (event.kind) << ": " << (event.function != nullptr ? event.function : "?")
             << ", called from\n"
             << describeStack (event);
    }

    // For example, 7 events with maxShown 4 end with "... and 3 more".
    if (last - first > shown)
        text << "  ... and " << (last - first - shown) << " more\n";

    return text.str();
}

void RealtimeTrap::warmUp() noexcept
{
    // Only the side effect matters: the first backtrace loads the unwinder, and the frames are
    // discarded.
    void* frames[4];
    ::backtrace (frames, 4);
}

} // namespace ondrelix::realtime

// Frame 0 of every recorded stack.
extern "C" __attribute__ ((noinline)) void ondrelix_realtime_trap_record (int kind, const char* function)
{
    using namespace ondrelix::realtime;

    // Returns at once on unarmed threads and on re-entry from backtrace, so nothing is recorded
    // twice.
    if (armedDepth == 0 || insideTrap)
        return;

    insideTrap = true;

    // fetch_add gives each event, even from concurrent threads, its own number; describe detects
    // slots reused 64 events later.
    const auto index = eventCounter.fetch_add (1, std::memory_order_acq_rel);
    auto& event = table[index % tableSize];
    event.kind = static_cast<TrapKind> (kind);
    event.function = function;
    event.depth = ::backtrace (event.frames, maxFrames);

    insideTrap = false;
}
