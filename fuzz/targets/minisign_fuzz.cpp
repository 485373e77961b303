// The minisign public-key and signature-file readers and the verifier.
// Input: public-key file text, a NUL byte, signature file text, a NUL byte,
// then the signed data (the seeds are real files written by minisign).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/base64.h"
#include "app/semver.h"
#include "check.h"
#include "update/minisign.h"

namespace {

std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Next NUL-ended piece of `rest`; the last piece takes what is left.
std::string_view take(std::string_view& rest) {
    const std::size_t end = rest.find('\0');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return piece;
}

// Strict Base64 has one text per byte string: whatever decodes must encode
// back to the same text, and every encoding must decode.
void check_base64(std::string_view text) {
    if (const auto decoded = quorvel::base64_decode(text)) {
        fuzz_check(quorvel::base64_encode(*decoded) == text, "decoded Base64 encodes back to the same text");
    }
    const std::string encoded = quorvel::base64_encode(bytes_of(text));
    const auto back = quorvel::base64_decode(encoded);
    fuzz_check(back && std::string_view(reinterpret_cast<const char*>(back->data()), back->size()) == text,
               "encoded bytes decode back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view key_text = take(rest);
    const std::string_view signature_text = take(rest);
    const std::string_view signed_data = rest;

    check_base64(key_text);

    const auto key = quorvel::parse_minisign_public_key(key_text);
    const auto signature = quorvel::parse_minisign_signature(signature_text);
    bool verified = false;
    if (key && signature) verified = quorvel::verify_minisign(*key, *signature, bytes_of(signed_data)).has_value();
    if (signature) (void)quorvel::signed_version_field(signature->trusted_comment);

    // The whole update rule, reached through Base64 as the manifest carries it.
    static const quorvel::SemVer offered{0, 2, 0, {}, {}};
    const std::string key_base64 = quorvel::base64_encode(bytes_of(key_text));
    const std::string signature_base64 = quorvel::base64_encode(bytes_of(signature_text));
    const auto accepted =
        quorvel::verify_update_signature(key_base64, signature_base64, bytes_of(signed_data), offered);
    if (accepted) {
        fuzz_check(verified, "an accepted package has a signature that verifies on its own");
        const auto field = quorvel::signed_version_field(signature->trusted_comment);
        fuzz_check(field.has_value(), "an accepted trusted comment has at most one version field");
        if (*field) {
            std::string_view text = **field;
            while (text.starts_with('v')) text.remove_prefix(1);
            const auto version = quorvel::SemVer::parse(text);
            fuzz_check(version && *version == offered, "a signed version equals the offered one");
        }
    }
    return 0;
}
