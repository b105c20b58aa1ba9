package com.tivalcor.Oblinor.bench;

import com.tivalcor.Oblinor.Controller;
import com.tivalcor.Oblinor.Engine;
import com.tivalcor.Oblinor.RtspClient;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/** Benchmarks of the Java binding; prints one line per figure. */
public final class BenchMain {
    private BenchMain() {}

    /** Runs {@code count} video frames of {@code frameSize} bytes through the bridge from a native thread. */
    private static native long bridgeFrames(Object observer, int frameSize, int count, boolean stayAttached);

    static final class CountingObserver implements RtspClient.RtspClientObserver {
        long frames;
        long bytes;

        @Override
        public void onVideoFrame(byte[] frame, int size, boolean keyFrame) {
            ++frames;
            bytes += frame.length;
        }
    }

    private static int freePort() throws Exception {
        try (ServerSocket socket = new ServerSocket(0)) {
            return socket.getLocalPort();
        }
    }

    public static void main(String[] args) throws Exception {
        Path logs = Files.createTempDirectory("oblinor-bench");
        Engine.Configuration configuration = new Engine.Configuration();
        configuration.networkInterfaceNames = new String[] {"lo"};
        configuration.enableSearch = false;
        configuration.enableBeingSearched = false;
        configuration.enableBeingControlled = false;
        configuration.controlPort = freePort();
        configuration.logPath = logs.toString();
        try (Engine engine = new Engine(configuration)) {
            // Level 3: the bridge's per-frame info line is not written.
            engine.setEngineLogLevel(3);
            frameCallbacks();
            controllerCalls(engine);
        }
    }

    private static void frameCallbacks() {
        int[][] cases = {{1024, 40000}, {150 * 1024, 4000}};
        for (int[] c : cases) {
            CountingObserver observer = new CountingObserver();
            bridgeFrames(observer, c[0], c[1] / 4, false);  // warm-up
            bridgeFrames(observer, c[0], c[1] / 4, true);
            double[] rates = new double[2];
            for (int mode = 0; mode < 2; ++mode) {
                double best = 0;
                for (int round = 0; round < 3; ++round) {
                    long nanos = bridgeFrames(observer, c[0], c[1], mode == 1);
                    best = Math.max(best, c[1] * 1e9 / nanos);
                }
                rates[mode] = best;
            }
            System.out.printf("frame callbacks %6d B: attach per callback %8.0f /s (%6.1f us), stays attached %8.0f /s"
                    + " (%6.1f us), ratio %.1fx%n", c[0], rates[0], 1e6 / rates[0], rates[1], 1e6 / rates[1],
                    rates[1] / rates[0]);
        }
    }

    private static void controllerCalls(Engine engine) throws Exception {
        String peerProgram = System.getProperty("oblinor.peer", "");
        String cppBench = System.getProperty("oblinor.controllerBench", "");
        Controller controller = engine.getController();
        if (peerProgram.isEmpty() || controller == null) {
            System.out.println("controller: not measured (no peer program or no controller)");
            return;
        }
        Path directory = Files.createTempDirectory("oblinor-bench-peer");
        int port = freePort();
        Process peer = new ProcessBuilder(peerProgram, "bench-peer-" + ProcessHandle.current().pid(),
                Integer.toString(port), directory.toString()).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        try (BufferedReader out = new BufferedReader(new InputStreamReader(peer.getInputStream(),
                StandardCharsets.UTF_8)); Writer in = new OutputStreamWriter(peer.getOutputStream(),
                StandardCharsets.UTF_8)) {
            Thread drain = null;
            String line;
            while ((line = out.readLine()) != null && !line.equals("ready") && !line.equals("unavailable")) {
                // skip until ready
            }
            if (!"ready".equals(line)) {
                System.out.println("controller: peer not ready");
                return;
            }
            drain = new Thread(() -> {
                try {
                    while (out.readLine() != null) {
                        // the peer's event lines
                    }
                } catch (Exception ignored) {
                    // the peer ended
                }
            });
            drain.setDaemon(true);
            drain.start();
            String address = "127.0.0.1:" + port;
            int count = 2000;
            for (int i = 0; i < 100; ++i) controller.setRing(address, true);
            double[] micros = new double[count];
            int failures = 0;
            for (int i = 0; i < count; ++i) {
                long start = System.nanoTime();
                failures += controller.setRing(address, true) != 0 ? 1 : 0;
                micros[i] = (System.nanoTime() - start) / 1e3;
            }
            double mean = Arrays.stream(micros).average().orElse(0);
            Arrays.sort(micros);
            System.out.printf("controller setRing from Java: median %.1f us, mean %.1f us, failures %d%n",
                    micros[count / 2], mean, failures);
            if (!cppBench.isEmpty()) {
                Process cpp = new ProcessBuilder(cppBench, address, Integer.toString(count))
                        .redirectError(ProcessBuilder.Redirect.INHERIT).start();
                String result = new String(cpp.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
                cpp.waitFor();
                System.out.println("controller setRing from C++:  " + result);
            }
            in.write("quit\n");
            in.flush();
            peer.waitFor();
        } finally {
            peer.destroy();
        }
    }
}
