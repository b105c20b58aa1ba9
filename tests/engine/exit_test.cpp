// A host that returns from main without Engine::release ends with status 0:
// the engine, destroyed at exit after the application's statics, calls none
// of them.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct Outcome {
    int status = -1;     // raw wait status
    std::string output;  // standard output and error together
};

Outcome runHost(const char* mode) {
    Outcome outcome;
    const std::string command = std::string(EXIT_HOST) + " " + mode + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return outcome;
    char buffer[4096];
    size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, read);
    outcome.status = ::pclose(pipe);
    return outcome;
}

}  // namespace

TEST(ExitWithoutRelease, EndsWithStatusZeroAndCallsNoDestroyedObserver) {
    for (const char* mode : {"logout", "controlled"}) {
        const Outcome outcome = runHost(mode);
        ASSERT_TRUE(WIFEXITED(outcome.status)) << mode << ": killed by signal "
                                               << (WIFSIGNALED(outcome.status) ? WTERMSIG(outcome.status) : 0)
                                               << "\n" << outcome.output;
        EXPECT_EQ(WEXITSTATUS(outcome.status), 0) << mode << "\n" << outcome.output;
        EXPECT_EQ(outcome.output.find("pure virtual"), std::string::npos) << mode << "\n" << outcome.output;
    }
}
