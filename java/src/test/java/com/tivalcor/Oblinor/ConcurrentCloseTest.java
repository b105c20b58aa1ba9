package com.tivalcor.Oblinor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.function.BooleanSupplier;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * close() and release() on one thread while other threads are inside the
 * natives of the same objects: no call may touch a freed native object, and
 * every call that starts after the close has returned fails with its
 * documented result.
 */
class ConcurrentCloseTest {
    private static final int ROUNDS = 12;
    private static final byte[] FRAME = {0, 0, 0, 1, 0x65, (byte) 0x88, (byte) 0x84, 0x00, 0x33, (byte) 0xff};

    @TempDir
    Path logs;

    Engine engine;

    private Engine.Configuration configuration() {
        Engine.Configuration configuration =
                TestSupport.configuration(logs, TestSupport.uniqueName("close-test"), TestSupport.freePort());
        configuration.enableSearch = false;
        configuration.enableBeingSearched = false;
        configuration.enableBeingControlled = false;
        return configuration;
    }

    @BeforeEach
    void startEngine() {
        engine = new Engine(configuration());
        assertTrue(engine.isInitialized());
        assertEquals(0, engine.setEngineLogLevel(2));  // no line per call
    }

    @AfterEach
    void stopEngine() {
        engine.close();
    }

    /**
     * Runs every call in a loop on its own two threads, closes with
     * {@code close} on this thread once they all run, and lets them go on for
     * a moment. A call returns true when it failed as documented for a closed
     * object; one that began after close() returned must.
     */
    private static void hammer(String what, List<BooleanSupplier> calls, Runnable close) throws Exception {
        AtomicBoolean closed = new AtomicBoolean();
        AtomicBoolean finished = new AtomicBoolean();
        ConcurrentLinkedQueue<String> problems = new ConcurrentLinkedQueue<>();
        CountDownLatch running = new CountDownLatch(calls.size() * 2);
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < calls.size() * 2; ++i) {
            BooleanSupplier call = calls.get(i / 2);
            int index = i / 2;
            Thread thread = new Thread(() -> {
                running.countDown();
                while (!finished.get()) {
                    boolean afterClose = closed.get();
                    try {
                        if (!call.getAsBoolean() && afterClose) {
                            problems.add(what + " call " + index + " succeeded after close");
                            return;
                        }
                    } catch (Throwable t) {
                        problems.add(what + " call " + index + " threw " + t);
                        return;
                    }
                }
            }, "hammer-" + i);
            threads.add(thread);
            thread.start();
        }
        running.await();
        Thread.sleep(5);
        close.run();
        closed.set(true);
        Thread.sleep(20);
        finished.set(true);
        for (Thread thread : threads) {
            thread.join(20000);
            assertFalse(thread.isAlive(), what + ": " + thread.getName() + " still runs");
        }
        assertTrue(problems.isEmpty(), problems.toString());
    }

    @Test
    void closeOfAServerWhileItsNativesRun() throws Exception {
        Base.VideoStreamConfiguration video = new Base.VideoStreamConfiguration(320, 240, 30, 500, "H264");
        RtspServer.RtspServerObserver observer = new RtspServer.RtspServerObserver() {};
        for (int round = 0; round < ROUNDS; ++round) {
            RtspServer server = engine.createRtspServer();
            assertNotNull(server, "round " + round);
            assertEquals(0, server.startRtspServer("close-" + round, 0, false, new Base.AudioStreamConfiguration(),
                    true, video), "round " + round);
            hammer("server round " + round, List.of(
                    () -> server.pushVideoFrame(FRAME, FRAME.length) == -1,
                    () -> server.pushAudioFrame(FRAME, FRAME.length) == -1,
                    () -> server.getUrl() == null,
                    () -> server.addRtspServerObserver(observer) == -1),
                    server::close);
        }
    }

    @Test
    void closeOfAClientWhileItsNativesRun() throws Exception {
        String nowhere = "rtsp://127.0.0.1:" + TestSupport.freePort() + "/none";
        RtspClient.RtspClientObserver observer = new RtspClient.RtspClientObserver() {};
        for (int round = 0; round < ROUNDS; ++round) {
            RtspClient client = engine.createRtspClient();
            assertNotNull(client, "round " + round);
            hammer("client round " + round, List.of(
                    () -> client.startRtspClient(nowhere, true) == -1,
                    () -> client.stopRtspClient() == -1,
                    () -> client.addRtspClientObserver(observer) == -1),
                    client::close);
        }
    }

    @Test
    void engineCloseWhileItsControllerAndItsOwnNativesRun() throws Exception {
        engine.close();
        String closed = "127.0.0.1:" + TestSupport.freePort();
        for (int round = 0; round < ROUNDS; ++round) {
            Engine subject = new Engine(configuration());
            assertEquals(0, subject.setEngineLogLevel(2));
            Controller controller = subject.getController();
            assertNotNull(controller, "round " + round);
            hammer("engine round " + round, List.of(
                    () -> controller.setRing(closed, true) == -1,
                    () -> controller.sendCustomerString(closed, "x") == null,
                    () -> subject.getVersion() == null,
                    () -> subject.getDevices() == null,
                    () -> subject.getNativeController() == 0,
                    () -> {
                        long handle = subject.createNativeRtspServer();
                        subject.releaseNativeRtspServer(handle);
                        return handle == 0;
                    },
                    () -> {
                        long handle = subject.createNativeRtspClient();
                        subject.releaseNativeRtspClient(handle);
                        return handle == 0;
                    }),
                    round % 2 == 0 ? subject::close : subject::release);
            assertFalse(subject.isInitialized());
        }
        engine = new Engine(configuration());
    }

    @Test
    void twoClosesAtOnceEndTheEngineOnce() throws Exception {
        engine.close();
        for (int round = 0; round < ROUNDS; ++round) {
            Engine subject = new Engine(configuration());
            RtspServer server = subject.createRtspServer();
            assertNotNull(server);
            hammer("double close round " + round, List.of(
                    () -> {
                        subject.release();
                        return true;
                    },
                    () -> {
                        server.close();
                        return true;
                    }),
                    subject::close);
            assertFalse(subject.isInitialized());
        }
        engine = new Engine(configuration());
        assertNotNull(engine.getVersion(), "the engine initialises again");
    }
}
