// The subcommands of `oblinor`. Each takes its arguments (after the command
// name) and returns the process exit code: 0 success, 1 failure (one line on
// standard error says why), 2 a usage error.
#pragma once

#include <string>
#include <vector>

#include "Args.h"

namespace oblinor {

using Arguments = std::vector<std::string>;

int runServe(const Arguments& arguments);
int runDevices(const Arguments& arguments);
int runCtl(const Arguments& arguments);
int runStream(const Arguments& arguments);
int runPlay(const Arguments& arguments);
int runPair(const Arguments& arguments);
int runPairings(const Arguments& arguments);

// Adds --json and --verbose to a subcommand's options.
void addCommonOptions(ArgParser& parser);
// Parses and applies the common options. Returns -1 to go on, or the exit
// code (0 after --help, 2 after a usage error).
int parseCommandLine(ArgParser& parser, const Arguments& arguments);

}  // namespace oblinor
