#include "app/base64.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {
namespace {

std::vector<unsigned char> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Reference encoder that walks the input bit by bit: slow, but shares
// nothing with the table-driven one under test.
std::string encode_bit_by_bit(const std::vector<unsigned char>& bytes) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned symbol = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        for (int i = 7; i >= 0; --i) {
            symbol = (symbol << 1) | ((byte >> i) & 1u);
            if (++bits == 6) {
                out += alphabet[symbol];
                symbol = 0;
                bits = 0;
            }
        }
    }
    if (bits != 0) out += alphabet[symbol << (6 - bits)];
    while (out.size() % 4 != 0) out += '=';
    return out;
}

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors) {
    struct Vector {
        std::string_view plain;
        std::string_view encoded;
    };
    const Vector vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(std::string(v.plain));
        EXPECT_EQ(base64_encode(bytes_of(v.plain)), v.encoded);
        const auto decoded = base64_decode(v.encoded);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(*decoded, bytes_of(v.plain));
    }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryLength) {
    // Bytes 0..255 then 255..0, so each value meets every position in a
    // 3-byte group and every padding length occurs.
    std::vector<unsigned char> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<unsigned char>(i));
    for (int i = 255; i >= 0; --i) all.push_back(static_cast<unsigned char>(i));

    for (std::size_t length = 0; length <= all.size(); ++length) {
        const std::vector<unsigned char> input(all.begin(),
                                               all.begin() + static_cast<std::ptrdiff_t>(length));
        const std::string encoded = base64_encode(input);
        ASSERT_EQ(encoded, encode_bit_by_bit(input)) << "length " << length;
        const auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << "length " << length << ": " << decoded.error().message;
        ASSERT_EQ(*decoded, input) << "length " << length;
    }
}

TEST(Base64, DecodesTheWholeAlphabet) {
    const std::string_view text = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded->size(), 48u);
    EXPECT_EQ(encode_bit_by_bit(*decoded), text);
}

TEST(Base64, RefusesMalformedTextWithAReason) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view reason;  // must appear in the message
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"two characters", "Zg", "length 2 is not a multiple of 4"},
        {"missing one pad", "Zm9vYg=", "length 7 is not a multiple of 4"},
        {"trailing newline", "Zm9v\n", "length 5 is not a multiple of 4"},
        {"line break inside", "Zm9vYg\r\n", "0x0D at offset 6"},
        {"space", "Zm 9", "0x20 at offset 2"},
        {"tab", "Zm9v\tg==", "0x09 at offset 4"},
        {"URL-safe minus", "Zm-v", "0x2D '-' at offset 2 is outside the standard alphabet"},
        {"URL-safe underscore", "Zm9_", "0x5F '_' at offset 3"},
        {"NUL byte", "Zm\0v"sv, "0x00 at offset 2"},
        {"non-ASCII byte", "Zm9\xC3", "0xC3 at offset 3"},
        {"padding first", "=Zm9", "padding '=' at offset 0"},
        {"padding inside", "Zg=a", "padding '=' at offset 2"},
        {"padding between groups", "Zg==Zm9v", "padding '=' at offset 2"},
        {"three pads", "Z===", "padding '=' at offset 1"},
        {"only pads", "====", "padding '=' at offset 0"},
        {"stray bits before two pads", "Zh==", "non-zero bits after the last byte"},
        {"stray bits before one pad", "Zm9=", "non-zero bits after the last byte"},
    };
    for (const auto& c : cases) {
        const auto decoded = base64_decode(c.text);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_NE(decoded.error().message.find(c.reason), std::string::npos)
            << c.name << ": " << decoded.error().message;
    }
}

TEST(Base64, WritesTheTextBetweenTheGivenEnds) {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<unsigned char>(i * 37 + 250));
    for (std::size_t length : {0, 1, 2, 3, 4, 5, 39, 40}) {
        const std::vector<unsigned char> input(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        const std::string inner = encode_bit_by_bit(input);
        EXPECT_EQ(base64_encode_between("readImage(\"", input, "\")"), "readImage(\"" + inner + "\")")
            << "length " << length;
        EXPECT_EQ(base64_encode_between("", input, "!"), inner + "!") << "length " << length;
        EXPECT_EQ(base64_encode_between("[", input, ""), "[" + inner) << "length " << length;
    }
}

}  // namespace
}  // namespace quorvel
