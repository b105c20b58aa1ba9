// Symbol visibility of the public interface. The library is built with hidden
// visibility; only what carries OBLINOR_API is exported.
#pragma once

#if defined(_WIN32)
#define OBLINOR_API
#else
#define OBLINOR_API __attribute__((visibility("default")))
#endif
