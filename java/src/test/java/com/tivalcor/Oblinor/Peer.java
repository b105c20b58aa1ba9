package com.tivalcor.Oblinor;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * A second engine in its own process (oblinor_java_peer): it advertises on lo
 * under a unique name, answers control requests with fixed values and sends
 * control requests on command. Its "event" lines report the requests it got.
 */
final class Peer implements AutoCloseable {
    final String name;
    final int port;
    final Path directory;
    private final Process process;
    private final Writer input;
    private final BlockingQueue<String> results = new LinkedBlockingQueue<>();
    private final BlockingQueue<String> events = new LinkedBlockingQueue<>();
    private final BlockingQueue<String> status = new LinkedBlockingQueue<>();

    Peer(String name, Path directory) throws IOException {
        this(name, directory, null, null);
    }

    /**
     * A peer in secure mode when {@code stateDirectory} is not null: it keeps its identity there and pairs with
     * {@code pairingCode}; {@link #fingerprint()} is its certificate's fingerprint.
     */
    Peer(String name, Path directory, Path stateDirectory, String pairingCode) throws IOException {
        this.name = name;
        this.port = TestSupport.freePort();
        this.directory = directory;
        String program = System.getProperty("oblinor.peer");
        if (program == null) throw new IllegalStateException("oblinor.peer not set");
        List<String> command = new ArrayList<>(Arrays.asList(
                program, name, Integer.toString(port), directory.toString()));
        if (stateDirectory != null) {
            command.add(stateDirectory.toString());
            command.add(pairingCode);
        }
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.redirectError(ProcessBuilder.Redirect.INHERIT);
        process = builder.start();
        input = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
        Thread reader = new Thread(this::readOutput, "peer-output");
        reader.setDaemon(true);
        reader.start();
    }

    /** The peer's control server address for a Controller. */
    String address() {
        return "127.0.0.1:" + port;
    }

    /** True once the peer's control server answers (false when it has none). */
    synchronized boolean awaitReady() throws InterruptedException {
        if (readiness == null) readiness = status.poll(20, TimeUnit.SECONDS);
        return "ready".equals(readiness);
    }

    private String readiness;
    private volatile String fingerprint;

    /** A secure peer's certificate fingerprint once it is ready (null otherwise). */
    String fingerprint() throws InterruptedException {
        awaitReady();
        return fingerprint;
    }

    /** The fingerprints the peer trusts, or null when it is not in secure mode. */
    List<String> pairings() throws IOException, InterruptedException {
        String answer = command("pairings", "pairings");
        String[] words = answer.split(" ");
        if (!words[0].equals("0")) return null;
        return new ArrayList<>(Arrays.asList(words).subList(1, words.length));
    }

    /** The peer stops trusting {@code fingerprintToRevoke}: its revokePairing result. */
    int revoke(String fingerprintToRevoke) throws IOException, InterruptedException {
        return Integer.parseInt(command("revoke " + fingerprintToRevoke, "revoke").trim());
    }

    /** Runs one Controller operation in the peer: "result OP CODE [VALUE]" split after OP. */
    String call(String operation, String address, String arguments) throws IOException, InterruptedException {
        return command("call " + operation + " " + address + (arguments.isEmpty() ? "" : " " + arguments), operation);
    }

    /** Sends one command line and answers its "result OPERATION ..." line after OPERATION. */
    private String command(String text, String operation) throws IOException, InterruptedException {
        results.clear();
        input.write(text + "\n");
        input.flush();
        String line = results.poll(20, TimeUnit.SECONDS);
        if (line == null) throw new IllegalStateException("peer did not answer " + operation);
        String prefix = "result " + operation + " ";
        if (!line.startsWith(prefix)) throw new IllegalStateException("unexpected peer line: " + line);
        return line.substring(prefix.length());
    }

    /** The next "event NAME ..." line of the given name (others are skipped), or null after 10 s. */
    String nextEvent(String eventName) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (System.nanoTime() < deadline) {
            String line = events.poll(100, TimeUnit.MILLISECONDS);
            if (line == null) continue;
            if (line.equals(eventName)) return "";
            if (line.startsWith(eventName + " ")) return line.substring(eventName.length() + 1);
        }
        return null;
    }

    void clearEvents() {
        events.clear();
    }

    /** Releases the peer's engine and waits for the process to end. */
    @Override
    public void close() throws InterruptedException {
        try {
            input.write("quit\n");
            input.flush();
        } catch (IOException ignored) {
            // the process is gone already
        }
        if (!process.waitFor(10, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            process.waitFor(5, TimeUnit.SECONDS);
        }
    }

    private void readOutput() {
        try (BufferedReader reader = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            String line;
            boolean ready = false;
            while ((line = reader.readLine()) != null) {
                if (line.startsWith("result ")) {
                    results.add(line);
                } else if (line.startsWith("event ") && ready) {
                    events.add(line.substring("event ".length()));
                } else if (line.startsWith("identity ")) {
                    fingerprint = line.substring("identity ".length());
                } else if (line.equals("ready") || line.equals("unavailable")) {
                    ready = true;
                    status.add(line);
                }
            }
        } catch (IOException ignored) {
            // the process ended
        }
        status.add("ended");
    }
}
