// The command line: every option acted on in order, and what start-up does
// next.
#pragma once

enum class Startup { RUN, EXIT_HELP, EXIT_VERSION, EXIT_INVALID };

// Puts every process-wide setting back to its default.
void set_default_settings();

// Parses the command line, acting on each option in order (-e prints, -D
// resets the capture logs), and says how start-up goes on.
Startup parse_command_line(int argc, char** argv);
