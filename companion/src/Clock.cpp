// Monotonic microsecond clock.
#include "Quarnel/Base.h"

#include <time.h>

namespace Quarnel {

int64_t Base::getCurrentTimeInUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds scale up, nanoseconds are cut: 2 s and 1999 ns give 2000001.
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace Quarnel
