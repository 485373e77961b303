// The update verifier against signatures the real minisign tool made at
// build time (tests/unit/make_minisign_fixtures.cmake), for builds whose
// tests cannot run the tool themselves: on Windows this is where libgcrypt's
// MinGW build meets real Ed25519 and BLAKE2b-512 signatures.
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base64.h"
#include "app/semver.h"

namespace quorvel::resources {
// Each returns the raw bytes of a file, not yet in the Base64 form the verifier expects.
std::span<const unsigned char> minisign_fixture_public_key();
std::span<const unsigned char> minisign_fixture_package();
std::span<const unsigned char> minisign_fixture_prehashed();
std::span<const unsigned char> minisign_fixture_legacy();
std::span<const unsigned char> minisign_fixture_other_key();
}  // namespace quorvel::resources

namespace quorvel {
namespace {

using Fixture = std::span<const unsigned char> (*)();

TEST(MinisignPrebuilt, VerifiesTheToolsSignaturesAndRefusesAltered) {
    // One flipped bit at either end, or one extra byte, is enough to show that the whole package
    // is covered by the signature.
    enum class Change { none, flip_first_byte, flip_last_byte, append_byte };
    struct Case {
        std::string_view name;
        Fixture signature;
        Change change = Change::none;
        std::string_view offered = "0.1.2";
        std::string_view expected_error = {};  // start of the message; empty when it must pass
    };
    using namespace resources;
    // Rows that give only a name and a signature use the defaults: an unchanged package offered as
    // 0.1.2, which must verify. The pre-hashed fixture carries a signed version of 0.1.2, so
    // offering 0.1.3 has to fail although package and signature are untouched.
    const Case cases[] = {
        {"pre-hashed", minisign_fixture_prehashed},
        {"legacy", minisign_fixture_legacy},
        {"pre-hashed, first byte changed", minisign_fixture_prehashed, Change::flip_first_byte, "0.1.2",
         "signature does not verify"},
        {"pre-hashed, last byte changed", minisign_fixture_prehashed, Change::flip_last_byte, "0.1.2",
         "signature does not verify"},
        {"pre-hashed, byte appended", minisign_fixture_prehashed, Change::append_byte, "0.1.2",
         "signature does not verify"},
        {"legacy, last byte changed", minisign_fixture_legacy, Change::flip_last_byte, "0.1.2",
         "signature does not verify"},
        {"another key", minisign_fixture_other_key, Change::none, "0.1.2",
         "signature was made with another key (key id "},
        {"another version offered", minisign_fixture_prehashed, Change::none, "0.1.3",
         "signed version 0.1.2 differs from the offered 0.1.3"},
    };

    // The verifier takes key and signature as Base64 of the complete minisign file, comment lines
    // included, so the file bytes are encoded once more here.
    const std::string public_key = base64_encode(minisign_fixture_public_key());
    const auto original = minisign_fixture_package();
    // front() and back() below are undefined on an empty vector, so an empty fixture has to stop
    // the test here.
    ASSERT_FALSE(original.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // A new copy for each case keeps one alteration from leaking into the next.
        std::vector<unsigned char> package(original.begin(), original.end());
        switch (c.change) {
            case Change::none: break;
            case Change::flip_first_byte: package.front() ^= 0x01; break;
            case Change::flip_last_byte: package.back() ^= 0x80; break;
            case Change::append_byte: package.push_back(0); break;
        }
        const auto offered = SemVer::parse(c.offered);
        ASSERT_TRUE(offered.has_value());
        const auto result =
            verify_update_signature(public_key, base64_encode(c.signature()), package, *offered);
        if (c.expected_error.empty()) {
            EXPECT_TRUE(result.has_value()) << result.error().message;
        } else {
            ASSERT_FALSE(result.has_value());
            // Only the start is compared, because the message about another key goes on with key
            // ids that depend on the generated keys.
            EXPECT_TRUE(result.error().message.starts_with(c.expected_error)) << result.error().message;
        }
    }
}

}  // namespace
}  // namespace quorvel
