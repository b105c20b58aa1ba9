// Small helpers for the instance identifier and for file names and paths.
// None logs, locks or keeps state.
#pragma once

#include <string>

namespace Oblinor {

// A new random version-4 UUID in canonical lower-case form (36 characters).
std::string generate_uuid_v4();

// `name` in directory `dir`: adds one "/" unless `dir` is empty or already ends
// in "/" or a backslash. `name` is used unchanged.
std::string combine_path(const std::string& dir, const std::string& name);

// What follows the last "/" or backslash of `path`, or `path` whole.
std::string get_filename(const char* path);

// The text between the first two double quotes, or empty without two quotes.
std::string extract_between_quotes(const std::string& text);

}  // namespace Oblinor
