package com.tivalcor.Oblinor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * A Java observer that closes or stops its own server inside a callback, as app code that cleans up in
 * onStopVideoStream does: the JVM survives, the call returns at once and the server stops serving. Also
 * closed by the application while a callback of its own closes it too: neither close waits for the other.
 */
class RtspServerTeardownTest {
    @TempDir
    static Path media;
    @TempDir
    Path logs;

    static List<byte[]> accessUnits;
    Engine engine;

    @BeforeAll
    static void makeVideo() throws Exception {
        Path file = media.resolve("teardown.264");
        Process ffmpeg = new ProcessBuilder("ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                "testsrc=size=320x240:rate=30", "-t", "2", "-c:v", "libx264", "-preset", "veryfast", "-profile:v",
                "baseline", "-bf", "0", "-g", "15", "-pix_fmt", "yuv420p", "-x264-params", "repeat-headers=1",
                "-f", "h264", file.toString()).inheritIO().start();
        assertEquals(0, ffmpeg.waitFor(), "ffmpeg");
        accessUnits = RtspTest.splitAccessUnits(Files.readAllBytes(file));
        assertTrue(accessUnits.size() >= 30, "access units: " + accessUnits.size());
    }

    @BeforeEach
    void startEngine() {
        Engine.Configuration configuration =
                TestSupport.configuration(logs, TestSupport.uniqueName("teardown-test"), TestSupport.freePort());
        configuration.enableSearch = false;
        configuration.enableBeingSearched = false;
        configuration.enableBeingControlled = false;
        engine = new Engine(configuration);
        engine.setEngineLogLevel(3);
    }

    @AfterEach
    void stopEngine() {
        engine.close();
    }

    /** Closes or stops the server in the first callback of the chosen kind. */
    static final class Closer implements RtspServer.RtspServerObserver {
        final RtspServer server;
        final boolean onStop;  // onStopVideoStream, else onStartVideoStream
        final boolean close;   // close(), else stopRtspServer()
        final AtomicBoolean done = new AtomicBoolean();
        final AtomicInteger stopResult = new AtomicInteger(-2);
        volatile String urlAfter = "unset";
        volatile long nanos = -1;
        volatile Pusher pusher;

        Closer(RtspServer server, boolean onStop, boolean close) {
            this.server = server;
            this.onStop = onStop;
            this.close = close;
        }

        @Override
        public void onStartVideoStream() {
            if (!onStop) act();
        }

        @Override
        public void onStopVideoStream() {
            if (onStop) act();
        }

        private void act() {
            if (done.getAndSet(true)) return;
            Pusher p = pusher;
            if (p != null) p.close();
            long began = System.nanoTime();
            if (close) {
                server.close();
            } else {
                stopResult.set(server.stopRtspServer());
                urlAfter = server.getUrl();
            }
            nanos = System.nanoTime() - began;
        }
    }

    /** Pushes the test video at 30 frames per second until closed. */
    static final class Pusher implements AutoCloseable {
        final AtomicBoolean running = new AtomicBoolean(true);
        final AtomicInteger pushed = new AtomicInteger();
        final Thread thread;

        Pusher(RtspServer server) {
            thread = new Thread(() -> {
                int index = 0;
                while (running.get()) {
                    byte[] unit = accessUnits.get(index++ % accessUnits.size());
                    server.pushVideoFrame(unit, unit.length);
                    pushed.incrementAndGet();
                    try {
                        Thread.sleep(33);
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            }, "teardown-pusher");
            thread.start();
        }

        @Override
        public void close() {
            running.set(false);
            if (Thread.currentThread() == thread) return;
            try {
                thread.join(5000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }

    private void closeOrStopInCallback(boolean onStop, boolean close) throws Exception {
        RtspServer server = engine.createRtspServer();
        assertNotNull(server, "createRtspServer");
        Closer closer = new Closer(server, onStop, close);
        assertEquals(0, server.addRtspServerObserver(closer));
        Base.VideoStreamConfiguration video = new Base.VideoStreamConfiguration(320, 240, 30, 1000, "H264");
        assertEquals(0, server.startRtspServer("teardown-" + ProcessHandle.current().pid(), 0, false,
                new Base.AudioStreamConfiguration(), true, video));
        String url = server.getUrl();
        assertNotNull(url);
        url = url.replaceFirst("//[^:/]+:", "//127.0.0.1:");
        Pusher pusher = new Pusher(server);
        closer.pusher = pusher;
        // A viewer that comes before the first frames is turned away.
        assertTrue(TestSupport.waitFor(5000, () -> pusher.pushed.get() > 0), "nothing pushed");
        try (RtspClient client = engine.createRtspClient()) {
            assertNotNull(client, "createRtspClient");
            RtspTest.Frames frames = new RtspTest.Frames();
            assertEquals(0, client.addRtspClientObserver(frames));
            assertEquals(0, client.startRtspClient(url, true));
            if (onStop) {
                assertTrue(TestSupport.waitFor(15000, () -> frames.video.size() >= 3), "frames: " + frames.events);
                assertEquals(0, client.stopRtspClient());  // the last viewer leaves: onStopVideoStream
            }
            assertTrue(TestSupport.waitFor(15000, () -> closer.nanos >= 0), "the callback did not act");
        } finally {
            pusher.close();
        }
        System.out.printf("%s in %s returned after %d us%n", close ? "close" : "stopRtspServer",
                onStop ? "onStopVideoStream" : "onStartVideoStream", closer.nanos / 1000);
        assertTrue(closer.nanos < 2_000_000_000L, "the call waited inside the callback");
        if (close) {
            byte[] unit = accessUnits.get(0);
            assertEquals(-1, server.pushVideoFrame(unit, unit.length), "a closed server still takes frames");
        } else {
            assertEquals(0, closer.stopResult.get());
            assertNull(closer.urlAfter, "still serving after stopRtspServer");
            server.close();
        }
        // The engine, its other objects and the JVM go on: a new server serves.
        RtspServer next = engine.createRtspServer();
        assertNotNull(next);
        assertEquals(0, next.startRtspServer("after-" + ProcessHandle.current().pid(), 0, false,
                new Base.AudioStreamConfiguration(), true, video));
        assertEquals(0, next.stopRtspServer());
        next.close();
    }

    @Test
    void closeInsideOnStartVideoStreamWhileTheApplicationCloses() throws Exception {
        RtspServer server = engine.createRtspServer();
        assertNotNull(server, "createRtspServer");
        CountDownLatch inCallback = new CountDownLatch(1);
        CountDownLatch callbackClosed = new CountDownLatch(1);
        assertEquals(0, server.addRtspServerObserver(new RtspServer.RtspServerObserver() {
            @Override
            public void onStartVideoStream() {
                inCallback.countDown();
                try {
                    Thread.sleep(300);  // the application's close() is waiting for this callback by now
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                server.close();
                callbackClosed.countDown();
            }
        }));
        Base.VideoStreamConfiguration video = new Base.VideoStreamConfiguration(320, 240, 30, 1000, "H264");
        assertEquals(0, server.startRtspServer("double-close-" + ProcessHandle.current().pid(), 0, false,
                new Base.AudioStreamConfiguration(), true, video));
        String url = server.getUrl().replaceFirst("//[^:/]+:", "//127.0.0.1:");
        Pusher pusher = new Pusher(server);
        assertTrue(TestSupport.waitFor(5000, () -> pusher.pushed.get() > 0), "nothing pushed");
        try (RtspClient client = engine.createRtspClient()) {
            assertNotNull(client, "createRtspClient");
            assertEquals(0, client.startRtspClient(url, true));
            assertTrue(inCallback.await(15, TimeUnit.SECONDS), "no onStartVideoStream");
            pusher.close();  // it pushes into the server
            Thread application = new Thread(server::close, "application-close");
            application.start();
            application.join(10000);
            assertFalse(application.isAlive(), "the application's close() deadlocked");
            assertTrue(callbackClosed.await(10, TimeUnit.SECONDS), "the callback's close() deadlocked");
        } finally {
            pusher.close();
        }
        assertNull(server.getUrl(), "a closed server still serves");
    }

    @Test
    void closeInsideOnStopVideoStream() throws Exception {
        closeOrStopInCallback(true, true);
    }

    @Test
    void closeInsideOnStartVideoStream() throws Exception {
        closeOrStopInCallback(false, true);
    }

    @Test
    void stopInsideOnStopVideoStream() throws Exception {
        closeOrStopInCallback(true, false);
    }

    @Test
    void stopInsideOnStartVideoStream() throws Exception {
        closeOrStopInCallback(false, false);
    }
}
