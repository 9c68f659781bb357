// SPDX-License-Identifier: ISC
// The commands of phyrelayctl, each given the command line and the output.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client_message.h"
#include "daemon_user.h"
#include "output.h"

namespace ctl {

struct Options {
    std::string api_path = API_SOCKET_PATH;
    std::string debug_path = DEBUG_SOCKET_PATH;
    std::string event_path = DEFAULT_EVENT_SOCKET_PATH;
    bool json = false;
    std::chrono::milliseconds wait{1000};  // the limit of every wait on the daemon or a chip
    std::optional<std::uint8_t> kind;      // request only
    std::optional<std::uint32_t> code;     // request only
    std::vector<std::string> exec;         // watch only: the program and its arguments
    std::optional<std::chrono::seconds> exec_timeout;  // watch only
    std::optional<std::string> textfile;  // metrics only: the directory of phyrelayd.prom
    std::optional<tools::DaemonUser> daemon_user;  // trusted beside root as the daemon
    std::optional<unsigned> line_chip;             // dsl-metrics only: the chip that carries the line
    std::optional<std::string> bundle_file;        // bundle only: -o
    std::optional<unsigned> capture_seconds;       // bundle only: --capture
    std::string command;
    std::vector<std::string> operands;
};

// Each returns the exit status, or throws Failure or UsageError.
int run_status(const Options& o, Output& out);
int run_capture(const Options& o, Output& out);
int run_request(const Options& o, Output& out);
int run_firmware(const Options& o, Output& out);
int run_watch(const Options& o, Output& out);
int run_shell(const Options& o, Output& out);
int run_metrics(const Options& o, Output& out);
int run_dsl_metrics(const Options& o, Output& out);
int run_bundle(const Options& o, Output& out);

// The metrics of the daemon at o.api_path as `metrics` writes them and, when
// it did not answer as the daemon, why (busy: it was serving another client).
struct MetricsReading {
    std::string text;
    std::string why;
    bool busy = false;
};
MetricsReading read_metrics(const Options& o);

// A chip number 0-3 from the command line.
unsigned parse_chip(const std::string& text);

}  // namespace ctl
