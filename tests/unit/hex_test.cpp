// Hex text of byte strings and back.
#include "secure/Hex.h"

#include <gtest/gtest.h>

using namespace Oblinor;

// Checks toHex and fromHex against fixed pairs of bytes and text, with lengths given explicitly
// where a zero byte would end the literal early.
TEST(Hex, EncodesLowerCase) {
    EXPECT_EQ(toHex(""), "");
    EXPECT_EQ(toHex(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
}

TEST(Hex, DecodesOnlyWholeHexText) {
    // Empty text decodes to an empty string, distinct from nullopt, which marks refusal.
    struct {
        const char* text;
        std::optional<std::string> bytes;
    } const cases[] = {
        {"", std::string()},
        {"00017f80abff", std::string("\x00\x01\x7f\x80\xab\xff", 6)},
        {"ABcd", std::string("\xab\xcd")},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"0 ", std::nullopt},
        {"0x00", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(fromHex(c.text), c.bytes) << '"' << c.text << '"';
}
