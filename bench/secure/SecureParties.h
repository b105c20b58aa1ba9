// The parties of the secure benchmark, each run in a process of its own as
// `secure_bench --party NAME ARGS...` (see SecureParties.cpp for the names).
#pragma once

namespace securebench {

// Runs the party named by argv[0]; returns the process's exit code.
int runParty(int argc, char** argv);

}  // namespace securebench
