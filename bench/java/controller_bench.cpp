// One Controller call (setRing) from C++ against a device on loopback:
//   oblinor_bench_controller ADDRESS COUNT
// prints "median_us MEDIAN mean_us MEAN" over COUNT calls after 100 warm-up calls.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "Oblinor/Oblinor.h"

// Measures what a single controller call costs from C++. The engine is set up with search and both
// "being" options off and only the loopback interface, and one controller serves all calls, so
// setup stays outside the timings. Every call after the warm-up is timed on its own; the sorted
// samples then give the median. Without a controller it prints "unavailable" and exits with 1.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: oblinor_bench_controller ADDRESS COUNT\n");
        return 2;
    }
    const std::string address = argv[1];
    const int count = std::stoi(argv[2]);
    Oblinor::Engine* engine = Oblinor::Engine::instance();
    Oblinor::EngineConfiguration configuration;
    configuration.enableBeingControlled = false;
    configuration.enableBeingSearched = false;
    configuration.enableSearch = false;
    configuration.networkInterfaceNames = {"lo"};
    configuration.log.level = Oblinor::LOG_LEVEL_WARNING;
    engine->initialize(configuration);
    std::shared_ptr<Oblinor::Controller> controller = engine->createController();
    if (!controller) {
        std::printf("unavailable\n");
        return 1;
    }
    for (int i = 0; i < 100; ++i) controller->setRing(address, true);
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // A nonzero result counts as a failure, but its time still goes into the samples.
        failures += controller->setRing(address, true) != 0;
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    const double mean = std::accumulate(micros.begin(), micros.end(), 0.0) / static_cast<double>(count);
    // With an even count this is the upper of the two middle samples: 1000 calls give index 500.
    std::printf("median_us %.1f mean_us %.1f failures %d\n", micros[micros.size() / 2], mean, failures);
    controller.reset();
    engine->release();
    return 0;
}
