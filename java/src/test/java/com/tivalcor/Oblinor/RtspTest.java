package com.tivalcor.Oblinor;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** A Java RtspServer pushes frames that a Java RtspClient in the same JVM receives. */
class RtspTest {
    @TempDir
    static Path media;
    @TempDir
    Path logs;

    static List<byte[]> accessUnits;
    Engine engine;

    /** Test video: 640x480 H.264 baseline, one SPS/PPS per key frame, every frame its own access unit. */
    @BeforeAll
    static void makeVideo() throws Exception {
        Path file = media.resolve("test480.264");
        Process ffmpeg = new ProcessBuilder("ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                "testsrc=size=640x480:rate=30", "-t", "4", "-c:v", "libx264", "-preset", "veryfast", "-profile:v",
                "baseline", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p", "-x264-params", "repeat-headers=1",
                "-f", "h264", file.toString()).inheritIO().start();
        assertEquals(0, ffmpeg.waitFor(), "ffmpeg");
        accessUnits = splitAccessUnits(Files.readAllBytes(file));
        assertTrue(accessUnits.size() >= 100, "access units: " + accessUnits.size());
    }

    /** Splits Annex B into access units, each NAL unit written with a 4-byte start code. */
    static List<byte[]> splitAccessUnits(byte[] stream) {
        List<int[]> nals = new ArrayList<>();
        int i = 0;
        int start = -1;
        while (i + 3 <= stream.length) {
            if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
                if (start >= 0) nals.add(new int[] {start, trimEnd(stream, start, i)});
                start = i + 3;
                i += 3;
            } else {
                ++i;
            }
        }
        if (start >= 0) nals.add(new int[] {start, stream.length});
        List<byte[]> units = new ArrayList<>();
        ByteArrayOutputStream unit = new ByteArrayOutputStream();
        boolean hasSlice = false;
        for (int[] nal : nals) {
            int type = stream[nal[0]] & 0x1f;
            boolean slice = type == 1 || type == 5;
            boolean firstSlice = slice && (stream[nal[0] + 1] & 0x80) != 0;
            if (hasSlice && (!slice || firstSlice)) {
                units.add(unit.toByteArray());
                unit.reset();
                hasSlice = false;
            }
            unit.write(new byte[] {0, 0, 0, 1}, 0, 4);
            unit.write(stream, nal[0], nal[1] - nal[0]);
            hasSlice |= slice;
        }
        if (unit.size() > 0) units.add(unit.toByteArray());
        return units;
    }

    private static int trimEnd(byte[] stream, int start, int end) {
        while (end > start && stream[end - 1] == 0) --end;
        return end;
    }

    @BeforeEach
    void startEngine() {
        Engine.Configuration configuration =
                TestSupport.configuration(logs, TestSupport.uniqueName("rtsp-test"), TestSupport.freePort());
        configuration.enableSearch = false;
        configuration.enableBeingSearched = false;
        configuration.enableBeingControlled = false;
        engine = new Engine(configuration);
        engine.setEngineLogLevel(3);  // no line per received frame
    }

    @AfterEach
    void stopEngine() {
        engine.close();
    }

    /** Pushes the test video at 30 frames per second, looping, until stopped. */
    static final class Pusher implements AutoCloseable {
        final AtomicBoolean running = new AtomicBoolean(true);
        final AtomicInteger pushed = new AtomicInteger();
        final Thread thread;

        Pusher(RtspServer server) {
            thread = new Thread(() -> {
                int index = 0;
                while (running.get()) {
                    byte[] unit = accessUnits.get(index % accessUnits.size());
                    server.pushVideoFrame(unit, unit.length);
                    pushed.incrementAndGet();
                    ++index;
                    try {
                        Thread.sleep(33);
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            }, "pusher");
            thread.start();
            // A viewer that comes before the first frames is turned away (503):
            // return once the first ones are in, as an application would start.
            long deadline = System.nanoTime() + 5_000_000_000L;
            while (pushed.get() == 0 && System.nanoTime() < deadline) {
                try {
                    Thread.sleep(1);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    return;
                }
            }
        }

        @Override
        public void close() throws InterruptedException {
            running.set(false);
            thread.join(5000);
        }
    }

    static final class Frames implements RtspClient.RtspClientObserver {
        final List<byte[]> video = new CopyOnWriteArrayList<>();
        final List<String> events = new CopyOnWriteArrayList<>();
        volatile boolean throwOnce;

        @Override
        public void onVideoStreamConfig(int width, int height, int frameRate, String codec) {
            events.add("video " + width + "x" + height + " " + codec);
        }

        @Override
        public void onVideoFrame(byte[] frame, int size, boolean keyFrame) {
            assertEquals(frame.length, size);
            video.add(frame);
            if (throwOnce) {
                throwOnce = false;
                throw new IllegalArgumentException("frame refused by the test");
            }
        }

        @Override
        public void onConnected() {
            events.add("connected");
        }

        @Override
        public void onConnectError(String error) {
            events.add("error " + error);
        }
    }

    static final class ServerEvents implements RtspServer.RtspServerObserver {
        final List<String> events = new CopyOnWriteArrayList<>();

        @Override
        public void onStartVideoStream() {
            events.add("startVideo");
        }

        @Override
        public void onStopVideoStream() {
            events.add("stopVideo");
        }

        @Override
        public void onVideoKeyframeRequest() {
            events.add("keyframe");
        }
    }

    private RtspServer startServer(ServerEvents events) {
        RtspServer server = engine.createRtspServer();
        assertNotNull(server, "the engine hands out no RtspServer");
        if (events != null) assertEquals(0, server.addRtspServerObserver(events));
        Base.VideoStreamConfiguration video = new Base.VideoStreamConfiguration(640, 480, 30, 2000, "H264");
        assertEquals(0, server.startRtspServer("java-" + ProcessHandle.current().pid(), 0, false,
                new Base.AudioStreamConfiguration(), true, video));
        assertNotNull(server.getUrl());
        return server;
    }

    /** Index of {@code frame} among the access units, or -1. */
    private static int indexOf(byte[] frame) {
        for (int i = 0; i < accessUnits.size(); ++i) {
            if (java.util.Arrays.equals(accessUnits.get(i), frame)) return i;
        }
        return -1;
    }

    @Test
    void framesArriveByteIdenticalAndEventsReachBothObservers() throws Exception {
        ServerEvents serverEvents = new ServerEvents();
        try (RtspServer server = startServer(serverEvents); Pusher pusher = new Pusher(server);
                RtspClient client = engine.createRtspClient()) {
            Frames frames = new Frames();
            assertEquals(0, client.addRtspClientObserver(frames));
            assertEquals(0, client.startRtspClient(server.getUrl().replace("0.0.0.0", "127.0.0.1"), true));
            assertTrue(TestSupport.waitFor(15000, () -> frames.video.size() >= 40), "frames: " + frames.video.size());
            assertTrue(TestSupport.waitFor(5000, () -> frames.events.contains("connected")), frames.events.toString());
            assertTrue(frames.events.contains("video 640x480 H264"), frames.events.toString());
            assertTrue(serverEvents.events.contains("startVideo"), serverEvents.events.toString());

            // Consecutive received frames are consecutive pushed access units, byte for byte.
            List<byte[]> received = new ArrayList<>(frames.video);
            int first = indexOf(received.get(received.size() - 30));
            assertTrue(first >= 0, "a received frame is not one that was pushed");
            for (int k = 0; k < 30; ++k) {
                byte[] expected = accessUnits.get((first + k) % accessUnits.size());
                assertArrayEquals(expected, received.get(received.size() - 30 + k), "frame " + k);
            }
            assertEquals(0, client.stopRtspClient());
        }
    }

    @Test
    void aReplacedObserverGetsNothingAndAnExceptionIsLoggedOnce() throws Exception {
        try (RtspServer server = startServer(null); Pusher pusher = new Pusher(server);
                RtspClient client = engine.createRtspClient()) {
            Frames first = new Frames();
            first.throwOnce = true;
            assertEquals(0, client.addRtspClientObserver(first));
            assertEquals(0, client.startRtspClient(server.getUrl().replace("0.0.0.0", "127.0.0.1"), false));
            assertTrue(TestSupport.waitFor(15000, () -> first.video.size() >= 5), "frames: " + first.video.size());
            Frames second = new Frames();
            assertEquals(0, client.addRtspClientObserver(second));
            int before = first.video.size();
            assertTrue(TestSupport.waitFor(10000, () -> second.video.size() >= 5));
            assertTrue(first.video.size() <= before + 1, "the replaced observer still gets frames");
            new TestSupport.LogFile(logs).expectCount(1, "WARN", "RtspClientJNI",
                    "onVideoFrame threw java.lang.IllegalArgumentException: frame refused by the test");
        }
    }

    @Test
    void releaseWithLiveBridgesWhileFramesFlow() throws Exception {
        for (int round = 0; round < 3; ++round) {
            RtspServer server = startServer(new ServerEvents());
            Pusher pusher = new Pusher(server);
            RtspClient client = engine.createRtspClient();
            Frames frames = new Frames();
            assertEquals(0, client.addRtspClientObserver(frames));
            assertEquals(0, client.startRtspClient(server.getUrl().replace("0.0.0.0", "127.0.0.1"), true));
            assertTrue(TestSupport.waitFor(15000, () -> frames.video.size() >= 3), "round " + round);
            client.close();  // while frames arrive
            int after = frames.video.size();
            server.close();  // while the pusher pushes: later pushes fail with -1
            pusher.close();
            Thread.sleep(200);
            assertTrue(frames.video.size() <= after + 1, "frames after release");
        }
        // Release of the engine with objects still handed out.
        RtspServer server = startServer(new ServerEvents());
        RtspClient client = engine.createRtspClient();
        client.addRtspClientObserver(new Frames());
        client.startRtspClient(server.getUrl().replace("0.0.0.0", "127.0.0.1"), true);
        engine.close();  // invalidates both
        assertEquals(-1, server.pushVideoFrame(accessUnits.get(0), accessUnits.get(0).length));
        assertEquals(-1, client.stopRtspClient());
        new TestSupport.LogFile(logs).expectCount(0, "WARN", "RtspServerJNI", "threw");
    }

    @Test
    void releaseWhileConnectionEventsWaitInTheQueue() throws Exception {
        try (RtspServer server = startServer(null); Pusher pusher = new Pusher(server)) {
            String closed = "rtsp://127.0.0.1:" + TestSupport.freePort() + "/none";
            String live = server.getUrl().replace("0.0.0.0", "127.0.0.1");
            List<Frames> observers = new ArrayList<>();
            for (int round = 0; round < 4; ++round) {
                RtspClient client = engine.createRtspClient();
                Frames frames = new Frames();
                observers.add(frames);
                assertEquals(0, client.addRtspClientObserver(frames));
                assertEquals(0, client.startRtspClient(round % 2 == 0 ? closed : live, true));
                // The error or connected event is queued 10 ms later; the client and its bridge go first.
                Thread.sleep(round);
                client.close();
            }
            Thread.sleep(500);  // the queued events ran (and found nothing to call)
            RtspClient client = engine.createRtspClient();
            Frames frames = new Frames();
            assertEquals(0, client.addRtspClientObserver(frames));
            assertEquals(0, client.startRtspClient(closed, true));
            assertTrue(TestSupport.waitFor(10000, () -> !frames.events.isEmpty()), "no connection error");
            assertTrue(frames.events.get(0).startsWith("error "), frames.events.toString());
            client.close();
        }
    }

    @Test
    void pushSizeOutsideTheArrayIsRefused() {
        RtspServer server = startServer(null);
        byte[] frame = accessUnits.get(0);
        assertEquals(-1, server.pushVideoFrame(frame, frame.length + 1));
        assertEquals(-1, server.pushVideoFrame(frame, -1));
        assertEquals(-1, server.pushAudioFrame(new byte[8], 9));
        TestSupport.LogFile log = new TestSupport.LogFile(logs);
        log.expectCount(1, "WARN", "RtspServerJNI",
                "pushVideoFrame size " + (frame.length + 1) + " outside the frame of " + frame.length + " bytes");
        log.expectCount(1, "WARN", "RtspServerJNI", "pushVideoFrame size -1 outside the frame of");
        log.expectCount(1, "WARN", "RtspServerJNI", "pushAudioFrame size 9 outside the frame of 8 bytes");
        server.close();
    }
}
