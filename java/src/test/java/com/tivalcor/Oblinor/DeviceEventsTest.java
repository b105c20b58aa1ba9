package com.tivalcor.Oblinor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Device events from discovery reach a Java EngineObserver: a peer engine
 * process on lo comes and goes. Other engines may share lo, so the peer is
 * recognised by its unique name.
 */
class DeviceEventsTest {
    @TempDir
    Path logs;
    @TempDir
    Path peerDirectory;

    static final class Event {
        final String kind;
        final Device device;
        final Thread thread;

        Event(String kind, Device device) {
            this.kind = kind;
            this.device = device;
            this.thread = Thread.currentThread();
        }
    }

    static final class Recorder implements Engine.EngineObserver {
        final List<Event> events = new CopyOnWriteArrayList<>();

        @Override
        public void onDeviceAdd(Device device) {
            events.add(new Event("add", device));
        }

        @Override
        public void onDeviceRemove(Device device) {
            events.add(new Event("remove", device));
        }

        Event find(String kind, String name) {
            for (Event event : events) {
                if (event.kind.equals(kind) && name.equals(event.device.info.name)) return event;
            }
            return null;
        }
    }

    @Test
    void aPeerComesAndGoesOnTheTaskQueueThread() throws Exception {
        Engine.Configuration configuration =
                TestSupport.configuration(logs, TestSupport.uniqueName("events-test"), TestSupport.freePort());
        configuration.enableBeingSearched = false;
        configuration.enableBeingControlled = false;
        Recorder replaced = new Recorder();
        Recorder recorder = new Recorder();
        // The emoji travels Java -> peer (argument) -> mDNS -> Java.
        String name = TestSupport.uniqueName("peer-\uD83D\uDE80");
        try (Engine engine = new Engine(configuration)) {
            engine.addObserver(replaced);
            engine.addObserver(recorder);
            try (Peer peer = new Peer(name, peerDirectory)) {
                assertTrue(peer.awaitReady(), "the peer engine does not run");
                assertTrue(TestSupport.waitFor(15000, () -> recorder.find("add", name) != null),
                        "the peer was not seen");
                Event added = recorder.find("add", name);
                assertEquals("peer-os", added.device.info.os);
                assertTrue(added.device.address.endsWith(":" + peer.port), added.device.address);
                assertNotNull(added.device.uuid);
                assertFalse(added.device.uuid.isEmpty());
                boolean listed = false;
                for (Device device : engine.getDevices()) listed |= name.equals(device.info.name);
                assertTrue(listed, "getDevices lists the peer");
            }
            assertTrue(TestSupport.waitFor(15000, () -> recorder.find("remove", name) != null),
                    "the peer's leave was not seen");
            Event removed = recorder.find("remove", name);
            assertEquals(recorder.find("add", name).device.uuid, removed.device.uuid);
            for (Event event : recorder.events) {
                assertFalse(event.thread == Thread.currentThread());
                assertTrue(TestSupport.waitFor(2000, () -> !event.thread.isAlive()),
                        "the task-queue thread stayed attached: " + event.thread);
            }
            assertEquals(0, replaced.events.size(), "a replaced observer gets nothing");
        }
    }
}
