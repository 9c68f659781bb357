// SPDX-License-Identifier: ISC
// The command line on arbitrary arguments (the input split at its zero
// bytes): the interface name and event socket path stay zero-terminated
// within their arrays and are the default or the start of an argument's
// text, and the EtherType that reaches the wire is the default or at least
// 0x0600.
#include <getopt.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "dbgmgr_internal.h"
#include "capture.h"
#include "client_message.h"
#include "dbgmgr.h"
#include "fuzz_support.h"
#include "log.h"

namespace {

using fuzz::check;

void set_up() {
    fuzz::quiet_stdout();
    opterr = 0;  // getopt's own complaints would only fill standard error
    // -D empties the capture logs: these, not the system's.
    const std::string root = fuzz::scratch_dir();
    std::filesystem::create_directories(root + "/var/dsl/diagnose");
    set_capture_root(root);
    fuzz::reset_modules();
}

// The text a setting holds: zero-terminated within its array, and either
// its default or the first `N - 1` characters of an argument from some
// position on (an option's argument may follow its letter in one word).
template <std::size_t N>
void check_setting(const std::array<char, N>& field, std::string_view fallback, const std::vector<std::string>& args,
                   const char* what) {
    const auto end = std::find(field.begin(), field.end(), '\0');
    check(end != field.end(), what);
    const std::string_view value(field.data(), static_cast<std::size_t>(end - field.begin()));
    if (value == fallback) return;
    for (const std::string& a : args) {
        for (std::size_t k = 0; k <= a.size(); ++k) {
            if (std::string_view(a).substr(k, N - 1) == value) return;
        }
    }
    fuzz::fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (set_up(), true);
    (void)ready;
    std::vector<std::string> args{"phyrelayd"};
    std::string word;
    for (std::size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) {
            args.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (!word.empty() && args.size() < 64) args.push_back(word);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    set_default_options();
    const Startup result = parse_command_line(static_cast<int>(args.size()), argv.data());
    check(result == Startup::RUN || result == Startup::EXIT_HELP || result == Startup::EXIT_VERSION ||
              result == Startup::EXIT_INVALID,
          "an unknown start-up result");
    check_setting(if_name, DEFAULT_IF_NAME, args, "the interface name is not zero-terminated or not from an argument");
    check_setting(event_socket_path, DEFAULT_EVENT_SOCKET_PATH, args,
                  "the event socket path is not zero-terminated or not from an argument");
    check(ether_type == DEFAULT_ETHER_TYPE || (ether_type & 0xffff) >= 0x0600,
          "an EtherType below 0x0600 reaches the wire");
    check(verbose_mode == 0 || verbose_mode == 1, "verbose mode");
    check(debug_capture.load() == 0 || debug_capture.load() == 1, "capture state");
    return 0;
}
