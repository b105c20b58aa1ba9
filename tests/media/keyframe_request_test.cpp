// A receiver's key-frame request reaches the server's observer: a GStreamer
// player asks for a key unit, its RTP session sends RTCP PLI (the description
// advertises it), and our server reports onVideoKeyframeRequest.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include "MediaSupport.h"

using namespace mediatest;

// One server and one pusher serve both passes, first over TCP and then over UDP. Each pass pulls a
// sample to prove that media flows, notes the request count, sends the event and waits for the
// count to rise.
TEST(KeyframeRequest, PictureLossIndicationFromAPlayerReachesTheObserver) {
    gst_init(nullptr, nullptr);
    auto server = loopbackEngine()->createRtspServer();
    ServerRecorder events;
    events.expected = server.get();
    server->addObserver(&events);
    Oblinor::VideoStreamConfiguration video;
    video.width = 640;
    video.height = 480;
    ASSERT_EQ(0, server->start("pli", 0, false, Oblinor::AudioStreamConfiguration(), true, video));
    std::string url;
    server->getUrl(url);
    Pusher pusher(server.get(), splitAccessUnits(readFile(contentDir() + "/test480.264"), "H264"), "H264", 30);
    events.pusher = &pusher;

    for (const char* transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        const std::string launch = "rtspsrc location=" + url + " protocols=" + transport +
                                   " latency=100 ! rtph264depay ! h264parse ! appsink name=sink sync=false";
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
        ASSERT_NE(nullptr, pipeline) << (error ? error->message : "");
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        // The state change may finish asynchronously, so this pull is the real wait for the
        // stream; it gives null after 10 s or at end of stream.
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
        ASSERT_NE(nullptr, sample);
        gst_sample_unref(sample);
        std::this_thread::sleep_for(milliseconds(300));  // the requests of PLAY are in
        // The counter runs on across both transports, so only a rise counts: from 2, say, the wait
        // needs at least 3.
        const int before = events.keyframeRequests.load();
        // Sent into the sink, the event travels upstream through the parser and depayloader to
        // rtspsrc. The call takes ownership of the event.
        gst_element_send_event(sink, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 1));
        EXPECT_TRUE(waitFor([&] { return events.keyframeRequests.load() > before; }, milliseconds(5000)));
        gst_element_set_state(pipeline, GST_STATE_NULL);
        // The lookup by name returned its own reference, separate from the pipeline's.
        gst_object_unref(sink);
        gst_object_unref(pipeline);
    }
    events.pusher = nullptr;
    pusher.stop();
    server->stop();
    EXPECT_EQ(0, events.wrongServer.load());
}
