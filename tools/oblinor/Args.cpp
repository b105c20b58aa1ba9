/*
 * Turns a subcommand's arguments into flags, option values and positional arguments, checked
 * against a table of rules that also produces the help text. The rules have to be registered
 * before parse runs, since an option without a rule is an error. parse records what it finds in
 * members that the query methods read later; it does not clear them, so a second call adds to the
 * first. The free functions at the end convert single texts and write their output only on
 * success.
 */
#include "Args.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace oblinor {

ArgParser::ArgParser(std::string usage, std::string summary) : usage_(std::move(usage)), summary_(std::move(summary)) {}

ArgParser& ArgParser::flag(const std::string& name, const std::string& help) {
    // The empty value name is what marks a flag; parse and helpText both test for it.
    specs_.push_back({name, "", help, false});
    return *this;
}

ArgParser& ArgParser::option(const std::string& name, const std::string& valueName, const std::string& help,
                             bool repeatable) {
    specs_.push_back({name, valueName, help, repeatable});
    return *this;
}

ArgParser& ArgParser::epilog(const std::string& text) {
    epilog_ = text;
    return *this;
}

// The pointer leads into specs_, so registering another rule may invalidate it. If a name was
// registered twice, the first rule wins.
const ArgParser::OptionRule* ArgParser::find(const std::string& name) const {
    for (const auto& spec : specs_)
        if (spec.name == name) return &spec;
    return nullptr;
}

static bool looksLikeOption(const std::string& token) {
    // A lone "-" is too short to be an option and counts as positional.
    if (token.size() < 2 || token[0] != '-') return false;
    // Negative numbers are values, not options.
    return !(std::isdigit(static_cast<unsigned char>(token[1])) || token[1] == '.');
}

bool ArgParser::parse(const std::vector<std::string>& arguments, std::string& error) {
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& token = arguments[i];
        // This comes before the test for "--", so a second "--" is stored as a positional
        // argument.
        if (optionsEnded || !looksLikeOption(token)) {
            positional_.push_back(token);
            continue;
        }
        if (token == "--") {
            optionsEnded = true;
            continue;
        }
        if (token == "-h" || token == "--help") {
            // Parsing goes on after a help request, so a later error still returns false while
            // helpRequested is already true.
            help_ = true;
            continue;
        }
        if (token.rfind("--", 0) != 0) {
            error = "unknown option " + token;
            return false;
        }
        std::string name = token.substr(2);
        std::string inlineValue;
        bool hasInline = false;
        // Splits at the first equals sign, so "--set=a=b" gives the value "a=b". hasInline tells
        // "--set=", an empty value, from "--set", which takes the next token.
        if (auto eq = name.find('='); eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasInline = true;
        }
        const OptionRule* spec = find(name);
        if (!spec) {
            error = "unknown option --" + name;
            return false;
        }
        if (spec->valueName.empty()) {
            if (hasInline) {
                error = "option --" + name + " takes no value";
                return false;
            }
            // The empty entry makes has() true for the flag; value() then returns this empty text
            // and not the fallback.
            seen_[name].push_back("");
            continue;
        }
        std::string value;
        if (hasInline) {
            value = inlineValue;
        } else if (i + 1 < arguments.size()) {
            // The next token is taken whatever it looks like, so "--offset -1" works, and a token
            // with leading dashes is a value here too.
            value = arguments[++i];
        } else {
            error = "option --" + name + " needs a value (" + spec->valueName + ")";
            return false;
        }
        auto& list = seen_[name];
        // Without repetition the last occurrence wins: "--port 1 --port 2" keeps only 2.
        if (!spec->repeatable) list.clear();
        list.push_back(value);
    }
    return true;
}

bool ArgParser::has(const std::string& name) const { return seen_.count(name) > 0; }

std::string ArgParser::value(const std::string& name, const std::string& fallback) const {
    auto it = seen_.find(name);
    if (it == seen_.end() || it->second.empty()) return fallback;
    return it->second.back();
}

std::vector<std::string> ArgParser::values(const std::string& name) const {
    auto it = seen_.find(name);
    return it == seen_.end() ? std::vector<std::string>{} : it->second;
}

std::string ArgParser::helpText() const {
    std::ostringstream out;
    out << "usage: " << usage_ << "\n\n" << summary_ << "\n";
    std::vector<std::pair<std::string, std::string>> rows;
    rows.push_back({"-h, --help", "show this help"});
    for (const auto& spec : specs_) {
        std::string left = "--" + spec.name;
        if (!spec.valueName.empty()) left += " " + spec.valueName;
        std::string help = spec.help;
        if (spec.repeatable) help += " (repeatable)";
        rows.push_back({left, help});
    }
    // The widest left column sets the padding. If that is the help row with 10 characters, "--port
    // N" with 8 gets 10 - 8 + 2 = 4 spaces.
    size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    out << "\noptions:\n";
    for (const auto& row : rows)
        out << "  " << row.first << std::string(width - row.first.size() + 2, ' ') << row.second << "\n";
    if (!epilog_.empty()) out << "\n" << epilog_ << (epilog_.back() == '\n' ? "" : "\n");
    return out.str();
}

bool parseInteger(const std::string& text, int64_t min, int64_t max, int64_t& value) {
    if (text.empty()) return false;
    size_t i = 0;
    if (text[0] == '-' || text[0] == '+') i = 1;
    if (i == text.size()) return false;
    // strtoll would skip leading spaces and stop quietly at trailing text, so every character
    // after the sign is checked first.
    for (size_t j = i; j < text.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(text[j]))) return false;
    // strtoll reports overflow through errno but does not reset it; an old ERANGE would make a
    // good number fail.
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0') return false;
    if (parsed < min || parsed > max) return false;
    value = parsed;
    return true;
}

bool parseInt(const std::string& text, int& value) {
    int64_t parsed = 0;
    if (!parseInteger(text, INT32_MIN, INT32_MAX, parsed)) return false;
    value = static_cast<int>(parsed);
    return true;
}

bool parseSeconds(const std::string& text, double& seconds) {
    if (text.empty()) return false;
    // Keeps out forms strtod would accept, such as "1e3", "inf" or a sign. "1.2.3" passes this
    // loop but fails below, because strtod stops at the second point.
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
    char* end = nullptr;
    double parsed = std::strtod(text.c_str(), &end);
    // A very long row of digits overflows to infinity, which isfinite refuses.
    if (*end != '\0' || !std::isfinite(parsed) || parsed < 0) return false;
    seconds = parsed;
    return true;
}

bool parseBool(const std::string& text, bool& value) {
    std::string lower;
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "on" || lower == "true" || lower == "1" || lower == "yes") {
        value = true;
        return true;
    }
    if (lower == "off" || lower == "false" || lower == "0" || lower == "no") {
        value = false;
        return true;
    }
    return false;
}

bool parseDeviceAddress(const std::string& text, std::string& address) {
    if (text.empty() || text.find("://") != std::string::npos || text.find('/') != std::string::npos) return false;
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        address = text + ":9898";
        return true;
    }
    int64_t port = 0;
    // The port is parsed only to check it, and the address keeps its original text. "host:" fails
    // because parseInteger refuses an empty text, and ":80" because it has no host.
    if (colon == 0 || !parseInteger(text.substr(colon + 1), 1, 65535, port)) return false;
    address = text;
    return true;
}

}  // namespace oblinor
