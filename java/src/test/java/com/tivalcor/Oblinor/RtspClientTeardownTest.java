package com.tivalcor.Oblinor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * A Java RtspClient closed or stopped from inside its own observer callbacks:
 * from a frame (a streaming thread) and from onConnectError (the engine's
 * task-queue thread). The VM goes on, the call returns, and nothing more
 * reaches the observer. Also closed by the application while a callback of
 * its own closes it too: neither close waits for the other.
 */
class RtspClientTeardownTest {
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
                "baseline", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p", "-x264-params", "repeat-headers=1",
                "-f", "h264", file.toString()).inheritIO().start();
        assertEquals(0, ffmpeg.waitFor(), "ffmpeg");
        accessUnits = RtspTest.splitAccessUnits(Files.readAllBytes(file));
        assertTrue(accessUnits.size() >= 30, "access units: " + accessUnits.size());
    }

    @BeforeEach
    void startEngine() {
        Engine.Configuration configuration =
                TestSupport.configuration(logs, TestSupport.uniqueName("rtsp-teardown"), TestSupport.freePort());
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

    /** A server on a free port with the test video pushed at 30 frames per second until closed. */
    static final class Served implements AutoCloseable {
        final RtspServer server;
        final String url;
        final AtomicBoolean running = new AtomicBoolean(true);
        final Thread pusher;

        Served(Engine engine, String name) {
            server = engine.createRtspServer();
            assertNotNull(server, "createRtspServer");
            Base.VideoStreamConfiguration video = new Base.VideoStreamConfiguration(320, 240, 30, 1000, "H264");
            assertEquals(0, server.startRtspServer(name, 0, false, new Base.AudioStreamConfiguration(), true, video));
            url = server.getUrl();
            assertNotNull(url);
            pusher = new Thread(() -> {
                int index = 0;
                while (running.get()) {
                    byte[] unit = accessUnits.get(index++ % accessUnits.size());
                    server.pushVideoFrame(unit, unit.length);
                    try {
                        Thread.sleep(33);
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            }, "pusher");
            pusher.start();
        }

        @Override
        public void close() throws InterruptedException {
            running.set(false);
            pusher.join(5000);
            server.stopRtspServer();
            server.close();
        }
    }

    /** Acts on its client in the fifth frame or in onConnectError; counts what comes afterwards. */
    static final class SelfEnding implements RtspClient.RtspClientObserver {
        final AtomicReference<RtspClient> client = new AtomicReference<>();
        final boolean close;  // close() the client; otherwise stopRtspClient()
        final CountDownLatch acted = new CountDownLatch(1);
        final AtomicInteger stopResult = new AtomicInteger(-2);
        final AtomicInteger afterwards = new AtomicInteger();
        final AtomicInteger frames = new AtomicInteger();

        SelfEnding(boolean close) {
            this.close = close;
        }

        private void act() {
            if (close) {
                client.get().close();
            } else {
                stopResult.set(client.get().stopRtspClient());
            }
            acted.countDown();
        }

        @Override
        public void onVideoFrame(byte[] frame, int size, boolean keyFrame) {
            if (acted.getCount() == 0) {
                afterwards.incrementAndGet();
            } else if (frames.incrementAndGet() == 5) {
                act();
            }
        }

        @Override
        public void onConnected() {
            if (acted.getCount() == 0) afterwards.incrementAndGet();
        }

        @Override
        public void onConnectError(String error) {
            if (acted.getCount() == 0) {
                afterwards.incrementAndGet();
            } else {
                act();
            }
        }
    }

    private void runCase(String url, boolean tcp, boolean close) throws InterruptedException {
        String name = (close ? "close" : "stop") + (tcp ? " over TCP" : " over UDP") + " from " + url;
        SelfEnding observer = new SelfEnding(close);
        RtspClient client = engine.createRtspClient();
        assertNotNull(client, "createRtspClient");
        observer.client.set(client);
        assertEquals(0, client.addRtspClientObserver(observer), name);
        assertEquals(0, client.startRtspClient(url, tcp), name);
        assertTrue(observer.acted.await(10, TimeUnit.SECONDS), name + ": the callback never acted");
        Thread.sleep(300);
        assertEquals(0, observer.afterwards.get(), name + ": events after the client ended");
        if (close) {
            assertEquals(-1, client.stopRtspClient(), name + ": the handle is released");
        } else {
            assertEquals(0, observer.stopResult.get(), name);
            client.close();
        }
    }

    @Test
    void closeOrStopFromAFrameCallback() throws InterruptedException {
        try (Served served = new Served(engine, "teardown-" + ProcessHandle.current().pid())) {
            for (boolean tcp : new boolean[] {true, false}) {
                for (boolean close : new boolean[] {true, false}) runCase(served.url, tcp, close);
            }
        }
    }

    @Test
    void closeFromAFrameWhileTheApplicationCloses() throws Exception {
        try (Served served = new Served(engine, "double-close-" + ProcessHandle.current().pid())) {
            CountDownLatch inCallback = new CountDownLatch(1);
            CountDownLatch callbackClosed = new CountDownLatch(1);
            AtomicReference<RtspClient> target = new AtomicReference<>();
            AtomicInteger frames = new AtomicInteger();
            RtspClient client = engine.createRtspClient();
            assertNotNull(client, "createRtspClient");
            target.set(client);
            assertEquals(0, client.addRtspClientObserver(new RtspClient.RtspClientObserver() {
                @Override
                public void onVideoFrame(byte[] frame, int size, boolean keyFrame) {
                    if (frames.incrementAndGet() != 5) return;
                    inCallback.countDown();
                    try {
                        Thread.sleep(300);  // the application's close() is waiting for this callback by now
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                    target.get().close();
                    callbackClosed.countDown();
                }
            }));
            assertEquals(0, client.startRtspClient(served.url, true));
            assertTrue(inCallback.await(10, TimeUnit.SECONDS), "no fifth frame");
            Thread application = new Thread(client::close, "application-close");
            application.start();
            application.join(10000);
            assertFalse(application.isAlive(), "the application's close() deadlocked");
            assertTrue(callbackClosed.await(10, TimeUnit.SECONDS), "the callback's close() deadlocked");
            assertEquals(-1, client.stopRtspClient(), "the handle is released");
        }
    }

    @Test
    void closeOrStopFromOnConnectError() throws InterruptedException {
        String refused = "rtsp://127.0.0.1:" + TestSupport.freePort() + "/none";
        for (boolean close : new boolean[] {true, false}) runCase(refused, true, close);
    }
}
