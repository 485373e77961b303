#include "update/minisign.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/base64.h"

namespace quorvel {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view version_prefix = "version:";

// libgcrypt keeps S-expression values in 16-bit lengths and aborts the whole
// process (a failed internal assertion) when verifying a message of about
// 64 KiB or more, so the legacy form, which hands it the whole data, gets a
// cap well below that. Pre-hashed signatures, minisign's default, have none.
constexpr std::size_t max_legacy_data = 32 * 1024;

// libgcrypt must be initialised once per process before any other call.
// Verification handles public data only, so secure memory is not needed;
// if something else in the process already set libgcrypt up, that stays.
Outcome ensure_gcrypt() {
    static std::once_flag once;
    static const char* version = nullptr;  // written once, under the flag
    std::call_once(once, [] {
        version = gcry_check_version(GCRYPT_VERSION);
        if (version != nullptr && !gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
    });
    if (version == nullptr) {
        return fail(std::string("libgcrypt is older than ") + GCRYPT_VERSION +
                    ", the version this program was built with");
    }
    return {};
}

struct SexpRelease {
    void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpRelease>;

struct MdClose {
    void operator()(gcry_md_hd_t h) const { gcry_md_close(h); }
};
using MdHandle = std::unique_ptr<std::remove_pointer_t<gcry_md_hd_t>, MdClose>;

std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// minisign prints a key id as a little-endian 64-bit number in hex without
// leading zeros; showing it the same way lets the message be matched
// against the tool's own output.
std::string key_id_text(const std::array<unsigned char, 8>& id) {
    std::array<unsigned char, 8> reversed;
    for (std::size_t i = 0; i < id.size(); ++i) reversed[i] = id[id.size() - 1 - i];
    std::string text = hex(reversed);
    text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
    return text;
}

std::string algorithm_text(const unsigned char* two) {
    const auto printable = [](unsigned char c) { return c >= 0x20 && c < 0x7F; };
    if (printable(two[0]) && printable(two[1])) {
        return std::string{'"', static_cast<char>(two[0]), static_cast<char>(two[1]), '"'};
    }
    return "0x" + hex({two, 2});
}

// Exactly `count` lines, each ended by "\n" except possibly the last.
std::expected<std::vector<std::string_view>, Error> split_lines(std::string_view text,
                                                                std::size_t count,
                                                                std::string_view what) {
    if (text.find('\r') != std::string_view::npos) {
        return fail(std::string(what) + ": carriage return found; lines must end in \"\\n\" alone");
    }
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::vector<std::string_view> lines;
    for (;;) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    if (lines.size() != count) {
        return fail(std::string(what) + ": expected " + std::to_string(count) + " lines, found " +
                    std::to_string(lines.size()));
    }
    return lines;
}

template <std::size_t N>
std::expected<std::array<unsigned char, N>, Error> decode_exact(std::string_view line,
                                                                std::string_view what) {
    auto bytes = base64_decode(line);
    if (!bytes) return fail(std::string(what) + ": " + bytes.error().message);
    if (bytes->size() != N) {
        return fail(std::string(what) + " decodes to " + std::to_string(bytes->size()) +
                    " bytes, expected " + std::to_string(N));
    }
    std::array<unsigned char, N> out;
    std::memcpy(out.data(), bytes->data(), N);
    return out;
}

// Non-zero: libgcrypt's reason the check failed (GPG_ERR_BAD_SIGNATURE for
// a plain mismatch).
gcry_error_t ed25519_verify(const std::array<unsigned char, 32>& key,
                            const std::array<unsigned char, 64>& signature,
                            std::span<const unsigned char> message) {
    if (message.size() > max_legacy_data) return gcry_error(GPG_ERR_TOO_LARGE);
    // %b wants a valid pointer even for zero bytes.
    static constexpr unsigned char nothing = 0;
    const unsigned char* message_bytes = message.empty() ? &nothing : message.data();

    gcry_sexp_t raw = nullptr;
    gcry_error_t err = gcry_sexp_build(&raw, nullptr,
                                       "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                                       static_cast<int>(key.size()), key.data());
    if (err != 0) return err;
    const Sexp key_sexp(raw);

    err = gcry_sexp_build(&raw, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(),
                          32, signature.data() + 32);
    if (err != 0) return err;
    const Sexp sig_sexp(raw);

    err = gcry_sexp_build(&raw, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                          static_cast<int>(message.size()), message_bytes);
    if (err != 0) return err;
    const Sexp data_sexp(raw);

    return gcry_pk_verify(sig_sexp.get(), data_sexp.get(), key_sexp.get());
}

Outcome signature_failure(std::string_view what, gcry_error_t err) {
    std::string message(what);
    message += " does not verify";
    if (gcry_err_code(err) != GPG_ERR_BAD_SIGNATURE) {
        message += " (libgcrypt: ";
        message += gcry_strerror(err);
        message += ')';
    }
    return fail(std::move(message));
}

std::expected<std::array<unsigned char, 64>, Error> blake2b_512(std::span<const unsigned char> data) {
    gcry_md_hd_t raw = nullptr;
    if (const gcry_error_t err = gcry_md_open(&raw, GCRY_MD_BLAKE2B_512, 0); err != 0) {
        return fail(std::string("BLAKE2b-512 unavailable (libgcrypt: ") + gcry_strerror(err) + ")");
    }
    const MdHandle md(raw);
    // One pass straight over the caller's buffer.
    gcry_md_write(md.get(), data.data(), data.size());
    std::array<unsigned char, 64> digest;
    std::memcpy(digest.data(), gcry_md_read(md.get(), GCRY_MD_BLAKE2B_512), digest.size());
    return digest;
}

}  // namespace

std::expected<MinisignPublicKey, Error> parse_minisign_public_key(std::string_view file_text) {
    constexpr std::string_view what = "public key file";
    auto lines = split_lines(file_text, 2, what);
    if (!lines) return std::unexpected(std::move(lines.error()));
    if (!(*lines)[0].starts_with(untrusted_prefix)) {
        return fail("public key file: first line does not start with \"untrusted comment: \"");
    }
    auto bytes = decode_exact<42>((*lines)[1], "public key file: key line");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return fail("public key file: unsupported algorithm " + algorithm_text(bytes->data()) +
                    " (expected \"Ed\")");
    }
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
    return key;
}

std::expected<MinisignSignature, Error> parse_minisign_signature(std::string_view file_text) {
    constexpr std::string_view what = "signature file";
    auto lines = split_lines(file_text, 4, what);
    if (!lines) return std::unexpected(std::move(lines.error()));
    if (!(*lines)[0].starts_with(untrusted_prefix)) {
        return fail("signature file: first line does not start with \"untrusted comment: \"");
    }
    auto bytes = decode_exact<74>((*lines)[1], "signature file: signature line");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    MinisignSignature sig;
    if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
        sig.prehashed = false;
    } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
        sig.prehashed = true;
    } else {
        return fail("signature file: unsupported algorithm " + algorithm_text(bytes->data()) +
                    " (expected \"ED\" or \"Ed\")");
    }
    if (!(*lines)[2].starts_with(trusted_prefix)) {
        return fail("signature file: third line does not start with \"trusted comment: \"");
    }
    auto global = decode_exact<64>((*lines)[3], "signature file: global signature line");
    if (!global) return std::unexpected(std::move(global.error()));

    std::memcpy(sig.key_id.data(), bytes->data() + 2, sig.key_id.size());
    std::memcpy(sig.signature.data(), bytes->data() + 10, sig.signature.size());
    sig.trusted_comment = std::string((*lines)[2].substr(trusted_prefix.size()));
    sig.global_signature = *global;
    return sig;
}

Outcome verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                        std::span<const unsigned char> data) {
    if (signature.key_id != key.key_id) {
        return fail("signature was made with another key (key id " + key_id_text(signature.key_id) +
                    ", trusted key id " + key_id_text(key.key_id) + ")");
    }
    if (auto ready = ensure_gcrypt(); !ready) return ready;

    gcry_error_t err = 0;
    if (signature.prehashed) {
        auto digest = blake2b_512(data);
        if (!digest) return std::unexpected(std::move(digest.error()));
        err = ed25519_verify(key.key, signature.signature, *digest);
    } else {
        if (data.size() > max_legacy_data) {
            return fail("legacy (\"Ed\") signature over " + std::to_string(data.size()) +
                        " bytes cannot be checked (at most " + std::to_string(max_legacy_data) +
                        "); sign with minisign's default pre-hashed mode");
        }
        err = ed25519_verify(key.key, signature.signature, data);
    }
    if (err != 0) return signature_failure("signature", err);

    // The global signature binds the trusted comment to this signature.
    std::vector<unsigned char> global_message;
    global_message.reserve(signature.signature.size() + signature.trusted_comment.size());
    global_message.insert(global_message.end(), signature.signature.begin(),
                          signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    err = ed25519_verify(key.key, signature.global_signature, global_message);
    if (err != 0) return signature_failure("global signature", err);
    return {};
}

std::expected<std::optional<std::string_view>, Error> signed_version_field(
    std::string_view trusted_comment) {
    std::optional<std::string_view> found;
    std::string_view rest = trusted_comment;
    for (;;) {
        const std::size_t tab = rest.find('\t');
        const std::string_view field = rest.substr(0, tab);
        if (field.starts_with(version_prefix)) {
            if (found) return fail("trusted comment has more than one version field");
            found = field.substr(version_prefix.size());
        }
        if (tab == std::string_view::npos) break;
        rest.remove_prefix(tab + 1);
    }
    return found;
}

Outcome verify_update_signature(std::string_view public_key_base64,
                                std::string_view signature_base64,
                                std::span<const unsigned char> package,
                                const SemVer& offered_version) {
    const auto key_file = base64_decode(public_key_base64);
    if (!key_file) return fail("public key: " + key_file.error().message);
    const auto key = parse_minisign_public_key(
        {reinterpret_cast<const char*>(key_file->data()), key_file->size()});
    if (!key) return std::unexpected(key.error());

    const auto signature_file = base64_decode(signature_base64);
    if (!signature_file) return fail("signature: " + signature_file.error().message);
    const auto signature = parse_minisign_signature(
        {reinterpret_cast<const char*>(signature_file->data()), signature_file->size()});
    if (!signature) return std::unexpected(signature.error());

    if (auto verified = verify_minisign(*key, *signature, package); !verified) return verified;

    // Only now is the trusted comment known to come from the key holder.
    const auto field = signed_version_field(signature->trusted_comment);
    if (!field) return std::unexpected(field.error());
    if (!*field) return {};

    std::string_view text = **field;
    while (text.starts_with('v')) text.remove_prefix(1);
    const auto signed_version = SemVer::parse(text);
    if (!signed_version) {
        return fail("signed version field \"" + std::string(**field) +
                    "\" is unusable: " + signed_version.error().message);
    }
    if (!(*signed_version == offered_version)) {
        return fail("signed version " + signed_version->to_string() + " differs from the offered " +
                    offered_version.to_string());
    }
    return {};
}

}  // namespace quorvel
