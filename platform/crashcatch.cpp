// SPDX-License-Identifier: ISC
// Stand-in for the platform's libcrashcatch: report a fatal signal with a
// backtrace on standard error, then let the signal end the process.
#include "crashcatch.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>
#include <unwind.h>

#if PHYRELAY_HAVE_DLADDR
#include <dlfcn.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;

char g_name[64] = "unknown";
// A stack overflow leaves no room to run the handler on the faulting stack.
alignas(16) unsigned char g_alt_stack[64 * 1024];

const char* short_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "?";
    }
}

// Everything below runs inside the signal handler: write(2) only, no stdio,
// no allocation.
void write_all(const char* s, std::size_t n) {
    while (n > 0) {
        const ssize_t done = write(STDERR_FILENO, s, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s += done;
        n -= static_cast<std::size_t>(done);
    }
}

void write_str(const char* s) { write_all(s, std::strlen(s)); }

void write_uint(unsigned v) {
    char digits[16];
    std::size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    write_all(digits + at, sizeof digits - at);
}

void write_hex(std::uintptr_t v) {
    char digits[2 + 2 * sizeof v];
    std::size_t at = sizeof digits;
    do {
        digits[--at] = "0123456789abcdef"[v & 0xf];
        v >>= 4;
    } while (v != 0);
    digits[--at] = 'x';
    digits[--at] = '0';
    write_all(digits + at, sizeof digits - at);
}

// One line a frame: "file(symbol+0xoffset) [0xaddress]" where the C library
// can name the symbol (a static binary's are unnamed), else "[0xaddress]".
void write_frame(void* frame) {
    const auto address = reinterpret_cast<std::uintptr_t>(frame);
#if PHYRELAY_HAVE_DLADDR
    Dl_info info{};
    if (dladdr(frame, &info) != 0 && info.dli_fname) {
        write_str(info.dli_fname);
        write_str("(");
        if (info.dli_sname && info.dli_saddr) {
            write_str(info.dli_sname);
            write_str("+");
            write_hex(address - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
        }
        write_str(") ");
    }
#endif
    write_str("[");
    write_hex(address);
    write_str("]\n");
}

struct Trace {
    void** frames;
    int depth;
};

_Unwind_Reason_Code note_frame(_Unwind_Context* context, void* arg) {
    auto* trace = static_cast<Trace*>(arg);
    if (trace->depth >= kMaxFrames) return _URC_END_OF_STACK;
    trace->frames[trace->depth++] = reinterpret_cast<void*>(_Unwind_GetIP(context));
    return _URC_NO_REASON;
}

// The unwinder linked in (libgcc's, or libunwind with libc++): backtrace() would load
// libgcc_s.so on its first call, which allocates (not in a signal handler)
// and keeps a library mapped in a daemon that may never crash.
int unwind_backtrace(void** frames) {
    Trace trace{frames, 0};
    _Unwind_Backtrace(note_frame, &trace);
    return trace.depth;
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
    write_str(g_name);
    write_str(": fatal signal ");
    write_uint(static_cast<unsigned>(sig));
    write_str(" (");
    write_str(short_name(sig));
    write_str(")\n");

    void* frames[kMaxFrames];
    const int depth = unwind_backtrace(frames);
    for (int i = 0; i < depth; ++i) write_frame(frames[i]);

    // SA_RESETHAND restored the default action: the re-raised signal ends the
    // process with the original signal once this handler returns, and a
    // faulting instruction faults again on return anyway.
    raise(sig);
}

}  // namespace

extern "C" void install_crash_handler(const char* name) {
    if (name) {
        std::strncpy(g_name, name, sizeof g_name - 1);
        g_name[sizeof g_name - 1] = '\0';
    }

    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    (void)sigaltstack(&alt, nullptr);

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_RESETHAND | SA_ONSTACK | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (const int sig : kFatalSignals) (void)sigaction(sig, &action, nullptr);
}
