#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/semver.h"

namespace quorvel {

// The key that signs update packages, as read from a minisign public-key file.
struct MinisignPublicKey {
    std::array<unsigned char, 8> key_id;
    std::array<unsigned char, 32> key;  // Ed25519
};

// A minisign signature file, parsed but not yet verified.
struct MinisignSignature {
    bool prehashed;  // "ED": the BLAKE2b-512 hash of the data is signed; "Ed": the data itself
    std::array<unsigned char, 8> key_id;
    std::array<unsigned char, 64> signature;
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<unsigned char, 64> global_signature;  // over signature + trusted comment
};

// File texts, already Base64-decoded: every line ends in "\n", the last one
// may lack it. Anything else malformed is refused.
std::expected<MinisignPublicKey, Error> parse_minisign_public_key(std::string_view file_text);
std::expected<MinisignSignature, Error> parse_minisign_signature(std::string_view file_text);

// Key id, the signature over the data (or its hash), then the global
// signature that covers the trusted comment. Pre-hashed signatures are
// checked in one pass over the caller's buffer, without a copy. Legacy
// signatures are refused for data over 32 KiB: libgcrypt cannot take a
// larger message in one piece.
Outcome verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                        std::span<const unsigned char> data);

// The text after "version:" in the tab-separated trusted comment; nullopt
// when no field carries a version. Two version fields are refused as
// ambiguous.
std::expected<std::optional<std::string_view>, Error> signed_version_field(
    std::string_view trusted_comment);

// The whole rule for an update package. Both texts are Base64 of the
// minisign files. A version in the trusted comment (any leading "v"s
// dropped) must equal the offered version exactly, build metadata included;
// without one the signature alone decides.
Outcome verify_update_signature(std::string_view public_key_base64,
                                std::string_view signature_base64,
                                std::span<const unsigned char> package,
                                const SemVer& offered_version);

}  // namespace quorvel
