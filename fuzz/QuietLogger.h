// Keeps the logger formatting every line (so that message building is
// exercised) while writing nothing anywhere.
#pragma once

#include "Quarnel/Logger.h"

namespace fuzzing {

inline void quietLogger() {
    static const bool configured = [] {
        Quarnel::LoggerConfiguration configuration;
        configuration.ownOutput = false;
        configuration.level = 5;
        Quarnel::ILogger::instance()->configure(configuration);
        return true;
    }();
    (void)configured;
}

}  // namespace fuzzing
