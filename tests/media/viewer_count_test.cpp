// The viewer count of the RTSP server: sequences of PLAY, TEARDOWN (or the
// end of an RTSP session), closed connections and a stop, with the events
// each step must raise and the counts after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/ViewerCount.h"

namespace {

using Quarnel::rtsp::ViewerCount;
using Quarnel::rtsp::ViewerEvent;

// Runs each row of a table as a script against a new ViewerCount. A step names one operation, and
// the test turns its session and connection numbers into pointer keys, calls the matching method
// and compares the returned events and both counts. The steps of a row share one ViewerCount, so
// each expectation depends on all steps before it, and one wrong step can make later ones fail
// too. Events are compared as joined names, which makes their order part of the expectation.
enum class Op { Play, End, Closed, Clear };

// Rows fill these fields by position, so reordering them changes the meaning of the table. Fields
// that an operation does not use hold 0 or false. For example, {Op::Closed, 0, 1, false, false,
// {XA}, 1, 0} closes connection 1, expects only StopAudio and leaves one video viewer and no audio
// viewer.
struct Step {
    Op op;
    int session;     // 1, 2, ... (Play, End)
    int connection;  // 1, 2, ... (Play, Closed)
    bool video;
    bool audio;
    // The complete list in order; an empty one means that the step must raise nothing.
    std::vector<ViewerEvent> events;
    // Totals after the step, not changes made by it.
    int videoViewers;
    int audioViewers;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

constexpr ViewerEvent SV = ViewerEvent::StartVideo;
constexpr ViewerEvent SA = ViewerEvent::StartAudio;
constexpr ViewerEvent KF = ViewerEvent::VideoKeyframeRequest;
constexpr ViewerEvent XV = ViewerEvent::StopVideo;
constexpr ViewerEvent XA = ViewerEvent::StopAudio;

// A start is expected when a count leaves 0 and a stop when it returns to 0, video before audio; a
// session that newly gains video also asks for a key frame, last. In the row with three sessions,
// closing connection 1 takes video from 2 to 1, which raises nothing, and audio from 1 to 0, which
// raises XA.
const Case kCases[] = {
    {"one viewer of both streams",
     {{Op::Play, 1, 1, true, true, {SV, SA, KF}, 1, 1}, {Op::End, 1, 0, false, false, {XV, XA}, 0, 0}}},
    {"a second viewer starts nothing, but needs a key frame",
     {{Op::Play, 1, 1, true, false, {SV, KF}, 1, 0},
      {Op::Play, 2, 2, true, false, {KF}, 2, 0},
      {Op::End, 1, 0, false, false, {}, 1, 0},
      {Op::End, 2, 0, false, false, {XV}, 0, 0}}},
    {"PLAY again of the same session counts once",
     {{Op::Play, 1, 1, true, true, {SV, SA, KF}, 1, 1},
      {Op::Play, 1, 1, true, true, {}, 1, 1},
      {Op::End, 1, 0, false, false, {XV, XA}, 0, 0}}},
    {"a second PLAY adds the stream the first lacked",
     {{Op::Play, 1, 1, false, true, {SA}, 0, 1},
      {Op::Play, 1, 1, true, true, {SV, KF}, 1, 1},
      {Op::End, 1, 0, false, false, {XV, XA}, 0, 0}}},
    {"teardown twice stops once",
     {{Op::Play, 1, 1, true, false, {SV, KF}, 1, 0},
      {Op::End, 1, 0, false, false, {XV}, 0, 0},
      {Op::End, 1, 0, false, false, {}, 0, 0}}},
    {"unknown session and connection change nothing",
     {{Op::End, 7, 0, false, false, {}, 0, 0},
      {Op::Closed, 0, 7, false, false, {}, 0, 0},
      {Op::Play, 1, 1, true, true, {SV, SA, KF}, 1, 1},
      {Op::End, 7, 0, false, false, {}, 1, 1},
      {Op::Closed, 0, 7, false, false, {}, 1, 1}}},
    {"closed connection ends all its sessions",
     {{Op::Play, 1, 1, true, false, {SV, KF}, 1, 0},
      {Op::Play, 2, 1, false, true, {SA}, 1, 1},
      {Op::Play, 3, 2, true, false, {KF}, 2, 1},
      {Op::Closed, 0, 1, false, false, {XA}, 1, 0},
      {Op::Closed, 0, 1, false, false, {}, 1, 0},
      {Op::Closed, 0, 2, false, false, {XV}, 0, 0}}},
    {"closed after teardown stops nothing more",
     {{Op::Play, 1, 1, true, true, {SV, SA, KF}, 1, 1},
      {Op::End, 1, 0, false, false, {XV, XA}, 0, 0},
      {Op::Closed, 0, 1, false, false, {}, 0, 0}}},
    {"a PLAY without transports is no viewer",
     {{Op::Play, 1, 1, false, false, {}, 0, 0}, {Op::End, 1, 0, false, false, {}, 0, 0}}},
    {"a session played again from another connection belongs to that one",
     {{Op::Play, 1, 1, true, false, {SV, KF}, 1, 0},
      {Op::Play, 1, 2, true, false, {}, 1, 0},
      {Op::Closed, 0, 1, false, false, {}, 1, 0},
      {Op::Closed, 0, 2, false, false, {XV}, 0, 0}}},
    {"stop ends everyone, once",
     {{Op::Play, 1, 1, true, true, {SV, SA, KF}, 1, 1},
      {Op::Play, 2, 2, true, true, {KF}, 2, 2},
      {Op::Clear, 0, 0, false, false, {XV, XA}, 0, 0},
      {Op::Clear, 0, 0, false, false, {}, 0, 0},
      {Op::End, 1, 0, false, false, {}, 0, 0}}},
};

// A new event needs its own case here: two different events that both came out as "?" would
// compare as equal.
const char* nameOf(ViewerEvent event) {
    switch (event) {
        case ViewerEvent::StartVideo: return "StartVideo";
        case ViewerEvent::StartAudio: return "StartAudio";
        case ViewerEvent::VideoKeyframeRequest: return "VideoKeyframeRequest";
        case ViewerEvent::StopVideo: return "StopVideo";
        case ViewerEvent::StopAudio: return "StopAudio";
    }
    return "?";
}

// {SV, KF} becomes "StartVideo VideoKeyframeRequest" and an empty list becomes an empty string.
std::string text(const std::vector<ViewerEvent>& events) {
    std::string out;
    for (ViewerEvent event : events) out += std::string(out.empty() ? "" : " ") + nameOf(event);
    return out;
}

// Distinct fake keys: sessions and connections are only compared.
const void* session(int n) { static char keys[16]; return &keys[n]; }
// Has its own array, so session 1 and connection 1 are different addresses. Numbers must stay
// within 0 to 15.
const void* connection(int n) { static char keys[16]; return &keys[n]; }

TEST(ViewerCount, Table) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ViewerCount viewers;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            std::vector<ViewerEvent> events;
            switch (step.op) {
                case Op::Play:
                    events = viewers.play(session(step.session), connection(step.connection), step.video, step.audio);
                    break;
                case Op::End: events = viewers.end(session(step.session)); break;
                case Op::Closed: events = viewers.closed(connection(step.connection)); break;
                case Op::Clear: events = viewers.clear(); break;
            }
            // EXPECT rather than ASSERT lets the remaining steps run, and comparing text makes a
            // failure print event names.
            EXPECT_EQ(text(step.events), text(events)) << "step " << i;
            EXPECT_EQ(step.videoViewers, viewers.videoViewers()) << "step " << i;
            EXPECT_EQ(step.audioViewers, viewers.audioViewers()) << "step " << i;
        }
    }
}

}  // namespace
