// The companion library's log helper: how the pieces of a message are joined,
// that nothing of a line is evaluated below the threshold, and where a line
// goes (the logger, the source's sink, the sink of the call).
#include "CompanionLog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "LogCapture.h"

namespace {

using Quarnel::ILogger;
using Quarnel::LogSource;

// Drives the log macros and the message builder with the logger's own output off and its lines
// captured, the threshold being level 3. A line can end in two places that the cases compare:
// `recorder` receives what the logger writes, `sunk` what kSunkLog's sink is handed. kTestLog has
// no sink, so its lines go to the logger unless the call names a sink. SetUp empties `sunk`, which
// outlives a case, and TearDown shuts the logger down while the recorder its callback fills still
// exists.
constexpr LogSource kTestLog{"Quarnel.Test", "tests/unit/companion_log_test"};

struct Written {
    int level;
    std::string tag;
    std::string path;
    int line;
    std::string message;
};
std::vector<Written> sunk;

// A plain function, since kSunkLog is constexpr and stores it; that is why it writes to a
// namespace-wide vector and not to the fixture. Tag and path are copied into strings, the message
// is moved.
void recordLine(int level, const LogSource& source, int line, std::string message) {
    sunk.push_back({level, source.tag, source.path, line, std::move(message)});
}
constexpr LogSource kSunkLog{"Quarnel.Sunk", "tests/unit/companion_log_test", recordLine};

class CompanionLog : public ::testing::Test {
protected:
    void SetUp() override {
        Quarnel::LoggerConfiguration configuration;
        configuration.ownOutput = false;
        configuration.level = 3;
        ILogger::instance()->configure(configuration);
        ILogger::instance()->setOutputCallback([this](const std::string& line) { recorder.add(line); });
        sunk.clear();
    }
    void TearDown() override { ILogger::instance()->shutdown(); }
    testsupport::LineRecorder recorder;
};

// 7 and not 0, so that the expected text cannot come from a default or from the enumerator's
// position.
enum class Kind { First = 7 };

TEST_F(CompanionLog, JoinsThePiecesWithNoSeparator) {
    const char* nothing = nullptr;
    const std::string text = "text";
    char buffer[] = "buffer";
    // The messages are built while the array is initialised, and EXPECT lets the later rows run
    // after a failing one. `nothing` is a typed null `const char*`, which must add no text.
    const struct {
        const char* name;
        std::string message;
        const char* expected;
    } cases[] = {
        {"literals", Quarnel::logMessage("a", "b", "c"), "abc"},
        {"string and literal", Quarnel::logMessage(text, ": ", "more"), "text: more"},
        {"char array and pointer", Quarnel::logMessage(buffer, static_cast<char*>(buffer)), "bufferbuffer"},
        {"int, negative", Quarnel::logMessage("port ", -1, " x"), "port -1 x"},
        {"64-bit numbers", Quarnel::logMessage(INT64_MIN, " ", UINT64_MAX), "-9223372036854775808 18446744073709551615"},
        {"unsigned and long", Quarnel::logMessage(4000000000u, "/", 123456789012L), "4000000000/123456789012"},
        {"char", Quarnel::logMessage('x', '='), "x="},
        {"bool as 1 or 0", Quarnel::logMessage(true, false), "10"},
        {"enum as its number", Quarnel::logMessage(Kind::First), "7"},
        {"null text is empty", Quarnel::logMessage("[", nothing, "]"), "[]"},
        {"no pieces", Quarnel::logMessage(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.message) << c.name;
}

TEST_F(CompanionLog, BelowTheThresholdNothingIsEvaluated) {
    int built = 0;
    int levelReads = 0;
    auto piece = [&] {
        ++built;
        return std::string("piece");
    };
    // Counts how often the macro evaluates its level argument. Two dropped lines make 2 and the
    // written one makes 3; a macro that read it once for the check and again for the delivery
    // would make 4.
    auto level = [&](int value) {
        ++levelReads;
        return value;
    };
    // One dropped line for each kind of source: having a sink does not lift the threshold.
    QUARNEL_LOG(level(4), kTestLog, "not written ", piece());
    QUARNEL_LOG(level(5), kSunkLog, "not written ", piece());
    EXPECT_EQ(0, built);
    EXPECT_EQ(2, levelReads);
    EXPECT_TRUE(recorder.snapshot().empty());
    EXPECT_TRUE(sunk.empty());

    QUARNEL_LOG(level(3), kTestLog, "written ", piece());
    EXPECT_EQ(1, built);
    EXPECT_EQ(3, levelReads);
    EXPECT_EQ(std::vector<std::string>{"written piece"}, recorder.messages("Quarnel.Test"));
}

TEST_F(CompanionLog, LineGoesToTheLoggerWithTagPathAndLine) {
    // `__LINE__ + 1` names the very next line, so nothing may be put between this statement and
    // the log call.
    const int line = __LINE__ + 1;
    QUARNEL_LOG(2, kTestLog, "start refused: port ", 70000, " is out of range");
    const auto lines = recorder.snapshot();
    ASSERT_EQ(1u, lines.size());
    // Searching from the tag on leaves the start of the line open.
    EXPECT_NE(std::string::npos, lines[0].find(" Quarnel.Test: start refused: port 70000 is out of range (tests/unit/"
                                               "companion_log_test:" + std::to_string(line) + ")"))
        << lines[0];
}

TEST_F(CompanionLog, LineOfASourceWithASinkGoesToTheSinkOnly) {
    // As above, the log call has to stay on the line right after this one.
    const int line = __LINE__ + 1;
    QUARNEL_LOG(3, kSunkLog, "held ", 1);
    ASSERT_EQ(1u, sunk.size());
    EXPECT_EQ(3, sunk[0].level);
    EXPECT_EQ("Quarnel.Sunk", sunk[0].tag);
    EXPECT_EQ("tests/unit/companion_log_test", sunk[0].path);
    EXPECT_EQ(line, sunk[0].line);
    EXPECT_EQ("held 1", sunk[0].message);
    EXPECT_TRUE(recorder.snapshot().empty());
    // Written later, as the sink's owner does: deliverLog of a source without a sink.
    Quarnel::deliverLog(sunk[0].level, kTestLog, sunk[0].line, sunk[0].message);
    EXPECT_EQ(std::vector<std::string>{"held 1"}, recorder.messages("Quarnel.Test"));
}

TEST_F(CompanionLog, LogToHandsTheLineToTheSinkOfTheCall) {
    std::vector<std::string> held;
    auto hold = [&](int level, const LogSource& source, int, std::string message) {
        held.push_back(std::to_string(level) + " " + source.tag + " " + message);
    };
    QUARNEL_LOG_TO(hold, 2, kTestLog, "a ", 1);
    QUARNEL_LOG_TO(hold, 4, kTestLog, "below the threshold");
    // The unbraced if/else compiles as meant only while the macro expands to a single statement.
    // `held` has one entry by now, so the else branch runs and adds "b".
    if (held.empty())
        QUARNEL_LOG_TO(hold, 3, kTestLog, "not reached");
    else
        QUARNEL_LOG_TO(hold, 3, kTestLog, "b");
    EXPECT_EQ((std::vector<std::string>{"2 Quarnel.Test a 1", "3 Quarnel.Test b"}), held);
    EXPECT_TRUE(recorder.snapshot().empty());
}

}  // namespace
