// Load: 16 of our clients (8 over TCP, 8 over UDP) read one server for 60 s
// of 640x480 H.264 at 30 frames per second. Every TCP reader gets every access
// unit pushed after its first one, in order; the server's memory stays flat;
// after stop the process has the threads and descriptors it had before.
#include <gtest/gtest.h>

#include <map>
#include <string_view>

#include "LoopbackSockets.h"
#include "MediaSupport.h"
#include "ProcessFigures.h"
#include "RawRtsp.h"

using namespace mediatest;

namespace {

constexpr int kReaders = 16;
constexpr int kSeconds = 60;

// An access unit is known by its last NAL unit: the receiver rewrites start
// codes and puts parameter sets in front of its first frame, but what follows
// the last start code is what was pushed.
std::string tailOf(const uint8_t* data, size_t size) {
    size_t last = 0;
    for (size_t i = 0; i + 2 < size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) last = i + 3;
    const std::string_view nal(reinterpret_cast<const char*>(data) + last, size - last);
    return std::to_string(std::hash<std::string_view>{}(nal)) + ":" + std::to_string(nal.size());
}

// Records the content index of each frame (or -1 for an unknown one).
class IndexRecorder : public ClientRecorder {
public:
    explicit IndexRecorder(const std::map<std::string, int>& index) : index(index) {}
    void onVideoFrame(const Oblinor::RtspClient*, const uint8_t* data, const unsigned int& size, const bool&,
                      uint64_t) override {
        const auto found = index.find(tailOf(data, size));
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(found == index.end() ? -1 : found->second);
        video.push_back({std::string(), false, 0, Clock::now()});
    }
    std::vector<int> frames() const {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

private:
    const std::map<std::string, int>& index;
    std::vector<int> received;
};

// How many pushed units a reader missed: its frames must be a run of the
// pushed sequence; every pushed unit skipped between two received ones is
// lost, and a frame that matches nothing ahead counts as lost too.
struct Loss {
    size_t received = 0;
    size_t lost = 0;
    size_t unknown = 0;
};
Loss lossOf(const std::vector<size_t>& pushed, const std::vector<int>& received) {
    Loss loss;
    loss.received = received.size();
    if (received.empty()) return loss;
    // The reader's first frame: the latest push of that unit that the rest
    // of the sequence follows (content repeats every 10 s).
    size_t best = pushed.size();
    size_t bestLost = received.size();
    for (size_t start = 0; start < pushed.size(); ++start) {
        if (static_cast<int>(pushed[start]) != received[0]) continue;
        size_t at = start, lost = 0;
        for (size_t k = 1; k < received.size(); ++k) {
            size_t look = at + 1;
            while (look < pushed.size() && static_cast<int>(pushed[look]) != received[k] && look - at < 64) ++look;
            if (look >= pushed.size() || static_cast<int>(pushed[look]) != received[k]) {
                ++lost;
                continue;
            }
            lost += look - at - 1;
            at = look;
        }
        if (lost < bestLost) {
            bestLost = lost;
            best = start;
        }
        if (lost == 0) break;
    }
    loss.lost = best == pushed.size() ? received.size() : bestLost;
    for (int r : received) loss.unknown += r < 0;
    return loss;
}

int settledThreads(int target) {
    // Threads of ended sessions finish shortly after their join returns.
    waitFor([&] { return threadCount() <= target; }, milliseconds(5000));
    return threadCount();
}

TEST(Load, SixteenReadersForSixtySeconds) {
    Oblinor::Engine* engine = loopbackEngine();
    const auto units = splitAccessUnits(readFile(contentDir() + "/test480_2M.264"), "H264");
    ASSERT_FALSE(units.empty());
    std::map<std::string, int> index;
    for (size_t k = 0; k < units.size(); ++k)
        index.emplace(tailOf(reinterpret_cast<const uint8_t*>(units[k].data()), units[k].size()), static_cast<int>(k));
    // Equal units (if any) share the index of the first of them.
    std::vector<size_t> classOf(units.size());
    for (size_t k = 0; k < units.size(); ++k)
        classOf[k] = static_cast<size_t>(index[tailOf(reinterpret_cast<const uint8_t*>(units[k].data()), units[k].size())]);

    Oblinor::VideoStreamConfiguration video;
    video.width = 640;
    video.height = 480;
    auto server = engine->createRtspServer();
    ServerRecorder events;
    server->addObserver(&events);

    // Warm-up: GStreamer's registry, type system and pooled threads come up
    // with the first session and stay; the baseline is taken after it.
    {
        ASSERT_EQ(0, server->start("load", 0, false, Oblinor::AudioStreamConfiguration(), true, video));
        std::string url;
        server->getUrl(url);
        Pusher pusher(server.get(), units, "H264", 30);
        events.pusher = &pusher;
        for (bool tcp : {true, false}) {
            auto client = engine->createRtspClient();
            IndexRecorder frames(index);
            client->addObserver(&frames);
            ASSERT_EQ(0, client->start("rtsp://127.0.0.1:" + std::to_string(rawrtsp::portOf(url)) + "/load", tcp));
            EXPECT_TRUE(waitFor([&] { return frames.videoCount() >= 5; }, milliseconds(10000)));
            client->stop();
        }
        events.pusher = nullptr;
        pusher.stop();
        ASSERT_EQ(0, server->stop());
    }
    std::this_thread::sleep_for(milliseconds(500));
    const int threadsBefore = threadCount();
    const int fdsBefore = testsupport::openDescriptors();

    ASSERT_EQ(0, server->start("load", 0, false, Oblinor::AudioStreamConfiguration(), true, video));
    std::string url;
    ASSERT_EQ(0, server->getUrl(url));
    url = "rtsp://127.0.0.1:" + std::to_string(rawrtsp::portOf(url)) + "/load";
    auto pusher = std::make_unique<Pusher>(server.get(), units, "H264", 30);
    events.pusher = pusher.get();

    struct Reader {
        std::shared_ptr<Oblinor::RtspClient> client;
        std::unique_ptr<IndexRecorder> frames;
        bool tcp = false;
    };
    std::vector<Reader> readers(kReaders);
    for (int k = 0; k < kReaders; ++k) {
        readers[k].tcp = k % 2 == 0;
        readers[k].frames = std::make_unique<IndexRecorder>(index);
        readers[k].client = engine->createRtspClient();
        readers[k].client->addObserver(readers[k].frames.get());
        ASSERT_EQ(0, readers[k].client->start(url, readers[k].tcp));
    }
    for (int k = 0; k < kReaders; ++k)
        ASSERT_TRUE(waitFor([&] { return readers[k].frames->videoCount() >= 1; }, milliseconds(15000)))
            << "reader " << k << (readers[k].tcp ? " (tcp)" : " (udp)") << ": " << readers[k].frames->firstError();

    const auto started = Clock::now();
    long rssWarm = 0;
    long rssPeak = 0;
    const int threadsPlaying = threadCount();
    const int fdsPlaying = testsupport::openDescriptors();
    while (Clock::now() - started < std::chrono::seconds(kSeconds)) {
        std::this_thread::sleep_for(milliseconds(500));
        const long rss = testsupport::residentKiB();
        if (rssWarm == 0 && Clock::now() - started >= std::chrono::seconds(10)) rssWarm = rss;
        rssPeak = std::max(rssPeak, rss);
    }
    const long rssEnd = testsupport::residentKiB();

    for (auto& reader : readers) EXPECT_EQ(0, reader.client->stop());
    events.pusher = nullptr;
    pusher->stop();
    auto pushed = pusher->pushedUnits();
    for (auto& unit : pushed) unit = classOf[unit];
    EXPECT_EQ(0, pusher->failures.load());
    EXPECT_EQ(0, server->stop());

    size_t tcpLost = 0, udpLost = 0, total = 0;
    for (int k = 0; k < kReaders; ++k) {
        const Loss loss = lossOf(pushed, readers[k].frames->frames());
        total += loss.received;
        (readers[k].tcp ? tcpLost : udpLost) += loss.lost;
        std::printf("reader %2d %s: %zu frames, %zu lost, %zu unknown\n", k, readers[k].tcp ? "tcp" : "udp",
                    loss.received, loss.lost, loss.unknown);
        EXPECT_TRUE(readers[k].frames->firstError().empty()) << k << ": " << readers[k].frames->firstError();
        if (readers[k].tcp) {
            EXPECT_EQ(0u, loss.lost) << "tcp reader " << k;
            EXPECT_EQ(0u, loss.unknown) << "tcp reader " << k;
            // At least the frames of the measured minute.
            EXPECT_GE(loss.received, static_cast<size_t>(kSeconds * 30 * 9 / 10)) << "tcp reader " << k;
        }
    }
    EXPECT_EQ(events.videoStarts.load(), events.videoStops.load());
    readers.clear();
    pusher.reset();

    const int threadsAfter = settledThreads(threadsBefore);
    waitFor([&] { return testsupport::openDescriptors() <= fdsBefore; }, milliseconds(5000));
    const int fdsAfter = testsupport::openDescriptors();
    std::printf("%d readers x %d s: %zu frames pushed, %zu received, lost tcp %zu udp %zu\n", kReaders, kSeconds,
                pushed.size(), total, tcpLost, udpLost);
    std::printf("resident kB: %ld at 10 s, %ld peak, %ld at 60 s\n", rssWarm, rssPeak, rssEnd);
    std::printf("threads %d before, %d playing, %d after; fds %d before, %d playing, %d after\n", threadsBefore,
                threadsPlaying, threadsAfter, fdsBefore, fdsPlaying, fdsAfter);
    // Flat memory: what a minute of frames adds beyond warm-up must be
    // far less than the minute's data (~100 MB through the server).
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer holds freed memory in its quarantine on purpose.)
    EXPECT_LT(rssEnd - rssWarm, 16 * 1024);
#endif
    // Nothing left behind: a thread of the runtime's own that was alive at the
    // start may have ended meanwhile, so fewer is fine.
    EXPECT_LE(threadsAfter, threadsBefore);
    EXPECT_LE(fdsAfter, fdsBefore);
}

}  // namespace
