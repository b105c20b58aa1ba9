// Symbol visibility of the companion interface (built with hidden visibility).
#pragma once

#if defined(_WIN32)
#define QUARNEL_API
#else
#define QUARNEL_API __attribute__((visibility("default")))
#endif
