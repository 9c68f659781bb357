// SPDX-License-Identifier: ISC
// The command line: the values its options set, with their defaults; every
// option acted on in order, and what start-up does next. The values are set
// before any worker starts and only read afterwards.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>

#include "client_message.h"

inline constexpr std::uint32_t DEFAULT_ETHER_TYPE = 0x8899;
inline constexpr const char* DEFAULT_IF_NAME = "lo";
// No --listener-user: only root's (and the daemon's own) listener is
// trusted. No file has this owner.
inline constexpr uid_t NO_LISTENER_USER = static_cast<uid_t>(-1);

extern std::uint32_t ether_type;                // -T; only the low 16 bits reach the wire
extern std::array<char, 16> if_name;            // -i, always zero-terminated
extern std::array<char, 64> event_socket_path;  // -s, always zero-terminated
extern uid_t listener_user;                     // --listener-user, or NO_LISTENER_USER

enum class Startup { RUN, EXIT_HELP, EXIT_VERSION, EXIT_INVALID };

// Puts every option's value back to its default (-v's and -D's included).
void set_default_options();

// Parses the command line, acting on each option in order (-e prints, -D
// turns capture on), and says how start-up goes on. The capture logs that
// -D empties are emptied here only when the command line ends the program
// (help, version, an invalid option); for RUN that is left to the caller,
// since a daemon refused as a second instance must not empty the running
// one's.
Startup parse_command_line(int argc, char** argv);
