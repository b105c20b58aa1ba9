/*
 * Writes results to standard output and failures, diagnostics and progress to standard error, from
 * one process-wide object. Callers pass the readable text together with its JSON form, and the
 * mode decides which of the two is printed. The transient status line ties the writers together:
 * status() leaves the cursor on an unfinished line and notes it in statusShown_, and emit() and
 * failure() erase that line before they print. The mutex is not recursive, so a method that holds
 * it must not call another one that locks.
 */
#include "Output.h"

#include <cstdio>
#include <unistd.h>

namespace oblinor {

namespace {
Output g_output;  // namespace-scope: outlives the engine singleton
}

Output& output() { return g_output; }

std::string dumpJson(const nlohmann::json& object) {
    // Indent -1 keeps the object on one line, since line breaks inside strings are escaped;
    // `false` leaves valid UTF-8 as it is.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // The bytes must be unsigned: as a signed char, a UTF-8 byte from 0x80 up would be negative,
    // pass the `< 0x20` test and be escaped. ESC (0x1b) becomes the four characters \x1b.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string inQuotes(const std::string& text) {
    std::string out = "\"";
    // Quotes are escaped after printable() has run, so a"b comes out as "a\"b".
    for (char c : printable(text)) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string humanBytes(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // The limit of 4 keeps the index inside the five unit names, so larger values stay in TiB.
    // 1536 is divided once and gives "1.5 KiB"; 512 is not divided and gives "512 B".
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char buffer[32];
    if (unit == 0)
        std::snprintf(buffer, sizeof buffer, "%.0f %s", bytes, units[unit]);
    else
        std::snprintf(buffer, sizeof buffer, "%.1f %s", bytes, units[unit]);
    return buffer;
}

void Output::emit(const std::string& text, const nlohmann::json& object) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (statusShown_) {
        // Carriage return plus "erase to end of line": on a terminal the result then replaces the
        // progress text instead of being appended to it.
        std::fputs("\r\033[K", stderr);
        statusShown_ = false;
    }
    std::string line = json_ ? dumpJson(object) : text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void Output::text(const std::string& text) {
    if (json_) return;
    // The null object is never printed, because --json mode has already returned.
    emit(text, nullptr);
}

void Output::failure(const std::string& reason, nlohmann::json object) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (statusShown_) {
        std::fputs("\r\033[K", stderr);
        statusShown_ = false;
    }
    std::fprintf(stderr, "oblinor: %s\n", reason.c_str());
    std::fflush(stderr);
    if (json_) {
        // Keys can only be set on an object, so a null or an array is replaced first. `object` is
        // a copy, and the caller's fields stay untouched.
        if (!object.is_object()) object = nlohmann::json::object();
        object["ok"] = false;
        object["error"] = reason;
        std::string line = dumpJson(object) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}

void Output::diagnostic(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void Output::status(const std::string& line, bool done) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "\r\033[K%s%s", line.c_str(), done ? "\n" : "");
    std::fflush(stderr);
    // A finished line ends in a newline and must survive, so only an unfinished one is marked for
    // erasing.
    statusShown_ = !done;
}

}  // namespace oblinor
