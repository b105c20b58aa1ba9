// Small helpers for the instance identifier and for file names and paths.
// None logs, locks or keeps state.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace Oblinor {

// A new random version-4 UUID in canonical lower-case form (36 characters):
// 122 random bits from the system (getrandom, else /dev/urandom, else
// std::random_device) and the six fixed bits of version 4 and the RFC 4122
// variant.
std::string generate_uuid_v4();

// The same from 16 bytes that `fill` writes (the system's random bytes above).
using RandomFill = std::function<void(unsigned char* out, std::size_t size)>;
std::string uuid_v4_from_source(const RandomFill& fill);

// `name` in directory `dir`: adds one "/" unless `dir` is empty or already ends
// in "/" or a backslash. `name` is used unchanged.
std::string combine_path(const std::string& dir, const std::string& name);

// What follows the last "/" or backslash of `path`, or `path` whole.
std::string get_filename(const char* path);

// The text between the first two double quotes, or empty without two quotes.
std::string extract_between_quotes(const std::string& text);

}  // namespace Oblinor
