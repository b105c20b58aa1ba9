// The clock shared by the engine and the media sessions.
#pragma once

#include <cstdint>

#include "Quarnel/Export.h"

namespace Quarnel {

class QUARNEL_API Base {
public:
    // Microseconds of a monotonic clock (CLOCK_MONOTONIC): never jumps with the
    // wall clock, so differences are durations.
    static int64_t getCurrentTimeInUs();
};

}  // namespace Quarnel
