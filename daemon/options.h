// SPDX-License-Identifier: ISC
// The command line: every option acted on in order, and what start-up does
// next.
#pragma once

enum class Startup { RUN, EXIT_HELP, EXIT_VERSION, EXIT_INVALID };

// Puts every process-wide setting back to its default.
void set_default_settings();

// Parses the command line, acting on each option in order (-e prints, -D
// turns capture on), and says how start-up goes on. The capture logs that
// -D empties are emptied here only when the command line ends the program
// (help, version, an invalid option); for RUN that is left to the caller,
// since a daemon refused as a second instance must not empty the running
// one's.
Startup parse_command_line(int argc, char** argv);
