package com.tivalcor.Oblinor;

import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.function.BooleanSupplier;

/** Fixtures shared by the JVM tests: free ports, engine configurations on lo, and the log file. */
final class TestSupport {
    private TestSupport() {}

    /** A TCP port that the OS reports free right now. */
    static int freePort() {
        try (ServerSocket socket = new ServerSocket(0)) {
            socket.setReuseAddress(true);
            return socket.getLocalPort();
        } catch (IOException e) {
            throw new IllegalStateException(e);
        }
    }

    /** A name no other engine on lo has. */
    static String uniqueName(String prefix) {
        return prefix + "-" + ProcessHandle.current().pid() + "-" + Long.toHexString(System.nanoTime());
    }

    /** An engine configuration confined to lo, logging into {@code logDirectory}. */
    static Engine.Configuration configuration(Path logDirectory, String name, int port) {
        Engine.Configuration configuration = new Engine.Configuration();
        configuration.networkInterfaceNames = new String[] {"lo"};
        configuration.controlPort = port;
        configuration.logPath = logDirectory.toString();
        configuration.info.name = name;
        configuration.info.os = "jvm";
        return configuration;
    }

    /** Waits up to {@code millis} for the condition, checking every 20 ms. */
    static boolean waitFor(long millis, BooleanSupplier condition) {
        long deadline = System.nanoTime() + millis * 1_000_000L;
        while (!condition.getAsBoolean()) {
            if (System.nanoTime() > deadline) return false;
            try {
                Thread.sleep(20);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return false;
            }
        }
        return true;
    }

    /** The engine's log file "Oblinor.log" in a directory (written and flushed line by line). */
    static final class LogFile {
        private final Path path;

        LogFile(Path directory) {
            this.path = directory.resolve("Oblinor.log");
        }

        List<String> lines() {
            try {
                if (!Files.exists(path)) return Collections.emptyList();
                return Files.readAllLines(path, StandardCharsets.UTF_8);
            } catch (IOException e) {
                return Collections.emptyList();
            }
        }

        /** Lines of the given level ("WARN", "INFO", ...) and tag that contain {@code text}. */
        List<String> find(String level, String tag, String text) {
            List<String> found = new ArrayList<>();
            for (String line : lines()) {
                if (line.contains(" " + level + " " + tag + ": ") && line.contains(text)) found.add(line);
            }
            return found;
        }

        int count(String level, String tag, String text) {
            return find(level, tag, text).size();
        }

        /** Number of matching lines, once it stopped growing (the line may come from another thread). */
        void expectCount(int expected, String level, String tag, String text) {
            waitFor(2000, () -> count(level, tag, text) >= expected);
            int count = count(level, tag, text);
            if (count != expected) {
                fail("expected " + expected + " '" + level + " " + tag + ": " + text + "' lines, found " + count
                        + ": " + find(level, tag, text));
            }
        }
    }
}
