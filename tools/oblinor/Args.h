// Command-line parsing for the subcommands: long options (--name VALUE,
// --name=VALUE, flags, repeatable options), positional arguments, and the
// help text built from the same table. "--" ends the options; a token such
// as "-1" is a positional number, not an option.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace oblinor {

class ArgParser {
public:
    ArgParser(std::string usage, std::string summary);

    // A switch without a value.
    ArgParser& flag(const std::string& name, const std::string& help);
    // An option with one value; `repeatable` collects every occurrence.
    ArgParser& option(const std::string& name, const std::string& valueName, const std::string& help,
                      bool repeatable = false);
    // Free text appended to the help after the options.
    ArgParser& epilog(const std::string& text);

    // False with `error` set on an unknown option or a missing value.
    bool parse(const std::vector<std::string>& arguments, std::string& error);

    bool helpRequested() const { return help_; }
    bool has(const std::string& name) const;
    std::string value(const std::string& name, const std::string& fallback = "") const;
    std::vector<std::string> values(const std::string& name) const;
    const std::vector<std::string>& positional() const { return positional_; }
    std::string helpText() const;

private:
    struct OptionRule {
        std::string name;
        std::string valueName;  // empty for a flag
        std::string help;
        bool repeatable = false;
    };
    const OptionRule* find(const std::string& name) const;

    std::string usage_;
    std::string summary_;
    std::string epilog_;
    std::vector<OptionRule> specs_;
    std::map<std::string, std::vector<std::string>> seen_;
    std::vector<std::string> positional_;
    bool help_ = false;
};

// Strict decimal integers: the whole text, optional sign, within [min, max].
bool parseInteger(const std::string& text, int64_t min, int64_t max, int64_t& value);
bool parseInt(const std::string& text, int& value);
// Seconds as a decimal number ("2", "0.5"), at least 0.
bool parseSeconds(const std::string& text, double& seconds);
// "on"/"off", "true"/"false", "1"/"0", "yes"/"no".
bool parseBool(const std::string& text, bool& value);
// A device's control address: "host:port", or "host" for "host:9898". No
// scheme, no path, port 1 to 65535.
bool parseDeviceAddress(const std::string& text, std::string& address);

}  // namespace oblinor
