// What the tool prints. Human mode writes readable lines; --json mode writes
// one compact JSON object per line. Results go to standard output; the one-line
// reason of a failure goes to standard error ("oblinor: ..."), and in --json mode
// also to standard output as {"ok":false,"error":...}. Every call writes whole
// lines under one lock and flushes, so lines from several threads never mix.
//
// The object lives for the whole process (it is a namespace-scope global), so
// observers that the engine may still call late can print safely.
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace oblinor {

class Output {
public:
    void setJson(bool json) { json_ = json; }
    bool json() const { return json_; }
    void setVerbose(bool verbose) { verbose_ = verbose; }
    bool verbose() const { return verbose_; }

    // One result or event: `text` in human mode, `object` in --json mode.
    void emit(const std::string& text, const nlohmann::json& object);
    // Human mode only (headings, hints); nothing in --json mode.
    void text(const std::string& text);
    // A failure: the reason on standard error, plus {"ok":false,...} in --json mode.
    void failure(const std::string& reason, nlohmann::json object = nlohmann::json::object());
    // A diagnostic line on standard error (library log lines with --verbose).
    void diagnostic(const std::string& line);
    // A transient status line on a terminal (progress); `done` ends it.
    void status(const std::string& line, bool done);

private:
    std::mutex mutex_;
    bool json_ = false;
    bool verbose_ = false;
    bool statusShown_ = false;
};

Output& output();

// JSON text that never throws: invalid UTF-8 from a peer is replaced.
std::string dumpJson(const nlohmann::json& object);
// A peer's text made safe for a terminal: control characters escaped, no ANSI escapes.
std::string printable(const std::string& text);
// A peer's text in double quotes, escaped as printable().
std::string inQuotes(const std::string& text);
// 12345678 -> "11.8 MiB".
std::string humanBytes(double bytes);

}  // namespace oblinor
