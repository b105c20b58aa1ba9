// Engine lifecycle: version, the initialize and release lines, log settings
// and the factories before initialisation. The engine is process-wide, so the
// tests leave it released.
#include "Oblinor/Engine.h"

#include <gtest/gtest.h>

#include <regex>

#include "LogCapture.h"
#include "Oblinor/Controller.h"
#include "Oblinor/RtspClient.h"
#include "Oblinor/RtspServer.h"
#include "Observers.h"
#include "Quarnel/Logger.h"

using namespace Oblinor;

namespace {

// The tests drive the one process-wide engine through its public interface and judge it by return
// values and by the exact log lines under this tag. Lines reach a test by two routes: the logger's
// output callback fills the fixture's recorder until an initialize with logOut set redirects them
// to the engine's observer. Release shuts the logger down, so the fixture configures it before
// each test and releases the engine after it. Rewording a log line in the engine therefore breaks
// these tests.
const std::string kTag = "Oblinor.EngineImpl";

// Configures the logger without console output and records what it writes.
class EngineTest : public ::testing::Test {
protected:
    // Needed before every test, because the release in the previous TearDown left the logger shut
    // down. The callback captures this fixture, so each test replaces the callback of the one
    // before.
    void SetUp() override {
        Quarnel::LoggerConfiguration quiet;
        quiet.ownOutput = false;
        Quarnel::ILogger::instance()->configure(quiet);
        Quarnel::ILogger::instance()->setOutputCallback([this](const std::string& line) { recorder.add(line); });
    }
    void TearDown() override {
        // The observer goes first: release writes a line of its own, and an observer declared in a
        // test body no longer exists at this point.
        engine->addObserver(nullptr);
        engine->release();
    }
    // Discovery and remote control are off and only the loopback interface is named, so an
    // initialised engine finds no devices. With logOut set, log lines go to the observer's onLog.
    static EngineConfiguration localConfiguration() {
        EngineConfiguration configuration;
        configuration.enableBeingControlled = false;
        configuration.enableBeingSearched = false;
        configuration.enableSearch = false;
        configuration.networkInterfaceNames = {"lo"};
        configuration.log.logOut = true;
        configuration.info.name = "unit";
        return configuration;
    }

    Engine* engine = Engine::instance();
    testsupport::LineRecorder recorder;
};

}  // namespace

TEST_F(EngineTest, InstanceIsOneObject) { EXPECT_EQ(Engine::instance(), Engine::instance()); }

TEST_F(EngineTest, VersionIsReleaseAndEightRevisionDigits) {
    std::string version;
    EXPECT_EQ(engine->getVersion(version), 0);
    // "1.1.8." is 6 characters and the revision digits are 8, hence 14.
    EXPECT_EQ(version.size(), 14u) << version;
    EXPECT_TRUE(std::regex_match(version, std::regex(R"(^1\.1\.8\.[0-9a-f]{8}$)"))) << version;
}

TEST_F(EngineTest, ReleaseOfANeverInitialisedEngineLogsAndShutsTheLoggerDown) {
    // TearDown releases once more, so a second release in a row has to be harmless too.
    EXPECT_EQ(engine->release(), 0);
    EXPECT_EQ(recorder.messages(kTag), (std::vector<std::string>{"Engine release"}));
    EXPECT_FALSE(Quarnel::ILogger::instance()->isLoggable(2)) << "the logger is shut down";
}

TEST_F(EngineTest, FactoriesGiveNothingBeforeInitialize) {
    EXPECT_EQ(engine->createController(), nullptr);
    EXPECT_EQ(engine->createRtspServer(), nullptr);
    EXPECT_EQ(engine->createRtspClient(), nullptr);
    EXPECT_TRUE(recorder.messages(kTag).empty()) << "nothing is logged";
}

TEST_F(EngineTest, SetLogLevelWritesItsLineUnderTheOldThreshold) {
    // Each call logs first and changes the threshold afterwards. At 4 the line for level 2 passes;
    // at 2 the next line is held back, yet that call still raises the threshold to 4, which is why
    // the line for 9 shows up again.
    Quarnel::ILogger::instance()->setLevel(4);
    engine->setLogLevel(LOG_LEVEL_ERROR);
    EXPECT_TRUE(recorder.hasMessage(kTag, "Engine setLogLevel 2"));
    recorder.clear();
    engine->setLogLevel(LOG_LEVEL_INFO);  // written under 2: not visible
    EXPECT_TRUE(recorder.messages(kTag).empty());
    engine->setLogLevel(static_cast<LOG_LEVEL>(9));  // passed on unchanged
    EXPECT_TRUE(recorder.hasMessage(kTag, "Engine setLogLevel 9"));
    EXPECT_TRUE(Quarnel::ILogger::instance()->isLoggable(9));
    // Ends on level 4 instead of the out-of-range 9, as the logger is shared by the whole process.
    engine->setLogLevel(LOG_LEVEL_INFO);
}

TEST_F(EngineTest, SetLogUdpSinkLogsHostAndPort) {
    // The engine is not initialised here, so the lines still arrive at the fixture's recorder.
    engine->setLogUdpSink("", 0);
    engine->setLogUdpSink("127.0.0.1", 0);
    EXPECT_EQ(recorder.messages(kTag),
              (std::vector<std::string>{"Engine setLogUdpSink :0", "Engine setLogUdpSink 127.0.0.1:0"}));
}

TEST_F(EngineTest, InitializeLogsVersionAndConfigurationOnceAndAgainOnRepeat) {
    testsupport::LogRecordingObserver observer;
    // Set before initialize, otherwise the two lines checked below would find no observer and be
    // lost.
    engine->addObserver(&observer);
    EngineConfiguration configuration = localConfiguration();
    configuration.log.logPath = "";
    ASSERT_EQ(engine->initialize(configuration), 0);

    std::string version;
    engine->getVersion(version);
    const auto first = observer.lines.messages(kTag);
    ASSERT_EQ(first.size(), 2u) << "logOut forwards every line to onLog";
    // The dots of the version are escaped so that they match only dots. The uuid pattern is that
    // of a random (version 4) UUID: the third group starts with 4, the fourth with 8, 9, a or b.
    const std::regex versionLine("^Engine Version " + std::regex_replace(version, std::regex(R"(\.)"), R"(\.)") +
                                 " Oblinor commit: [0-9a-f]{40} Quarnel commit: [0-9a-f]{40} uuid:"
                                 "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(first[0], versionLine)) << first[0];
    // Type 1 and port 9898 are not set by localConfiguration, so this text also pins the defaults.
    // Each interface name is preceded by a bar.
    EXPECT_EQ(first[1],
              "Engine initialize name: unit type: 1 enable search: 0 enable being controlled: 0 "
              "enable being searched: 0 control port: 9898 log out:1 log name:/interface name: |lo");
    // The uuid ends the line, so everything after the 5 characters of "uuid:" belongs to it.
    const std::string uuid = first[0].substr(first[0].rfind("uuid:") + 5);

    // A repeated initialize changes nothing and logs the argument's values
    // with an empty interface text.
    observer.lines.clear();
    EngineConfiguration other = localConfiguration();
    other.info.name = "again";
    other.controlPort = 1234;
    other.networkInterfaceNames = {"lo", "eth9"};
    ASSERT_EQ(engine->initialize(other), 0);
    const auto second = observer.lines.messages(kTag);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].substr(second[0].rfind("uuid:") + 5), uuid) << "the uuid stays";
    EXPECT_EQ(second[1],
              "Engine initialize name: again type: 1 enable search: 0 enable being controlled: 0 "
              "enable being searched: 0 control port: 1234 log out:1 log name:/interface name: ");

    // Once released, a new initialize makes a new uuid.
    engine->release();
    ASSERT_EQ(engine->initialize(configuration), 0);
    const auto third = observer.lines.messages(kTag);
    ASSERT_FALSE(third.empty());
    // The recorder still holds the lines of the repeated initialize, so the new ones are found
    // from the end: the version line is next to last, the configuration line last.
    const std::string latest = third[third.size() - 2];
    EXPECT_NE(latest.substr(latest.rfind("uuid:") + 5), uuid);
}

TEST_F(EngineTest, LogOutWithoutObserverDropsLines) {
    // The initialize lines find no observer: dropped, not kept for a later one.
    ASSERT_EQ(engine->initialize(localConfiguration()), 0);
    testsupport::LogRecordingObserver observer;
    engine->addObserver(&observer);  // set after initialize: still receives lines
    EXPECT_EQ(engine->setLogLevel(LOG_LEVEL_INFO), 0);
    engine->addObserver(nullptr);
    EXPECT_EQ(engine->setLogUdpSink("dropped", 0), 0);  // no observer: dropped, nothing fails
    engine->addObserver(&observer);
    EXPECT_EQ(engine->setLogUdpSink("kept", 0), 0);
    // Exactly the two lines written while an observer was set, in call order.
    EXPECT_EQ(observer.lines.messages(kTag),
              (std::vector<std::string>{"Engine setLogLevel 4", "Engine setLogUdpSink kept:0"}));
    EXPECT_TRUE(recorder.messages(kTag).empty()) << "the forwarding replaces any other output callback";
}

TEST_F(EngineTest, DevicesAreEmptyWithoutDiscovery) {
    Quarnel::ILogger::instance()->setLevel(5);
    // Starts with three entries, so an empty result proves that getDevices clears what the caller
    // passed in.
    std::vector<Device> devices(3);
    EXPECT_EQ(engine->getDevices(devices), 0);
    EXPECT_TRUE(devices.empty());
    EXPECT_TRUE(recorder.hasMessage(kTag, "getDevices size:0"));
    Quarnel::ILogger::instance()->setLevel(4);
}

TEST_F(EngineTest, ClockAdvancesInMicroseconds) {
    const int64_t first = engine->getCurrentTimeInUs();
    const int64_t second = engine->getCurrentTimeInUs();
    // Equality is allowed, since both readings can fall within the same microsecond.
    EXPECT_GT(first, 0);
    EXPECT_GE(second, first);
}
