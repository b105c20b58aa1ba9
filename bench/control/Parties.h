// The parties of the control benchmark, each run in a process of its own as
// `control_bench --party NAME ARGS...` (see Parties.cpp for the names).
#pragma once

namespace bench {

// Runs the party named by argv[0]; returns the process's exit code.
int runParty(int argc, char** argv);

}  // namespace bench
