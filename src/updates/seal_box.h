#pragma once
// Canonical JSON bytes, the Ed25519 check of the service's signed envelopes, and the
// machine-bound encrypted state store (Fernet tokens) that keeps small JSON objects.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace seal_box {

// JSON values as the web client and the store hand them in: integers and floating-point
// numbers are distinct kinds, object members keep the order in which they arrived.
using Json = nlohmann::ordered_json;

// A failed envelope check. A value error, so callers catching value errors catch it too.
class SignatureError : public errors::ValueError {
public:
    using errors::ValueError::ValueError;
};

inline constexpr std::string_view MISSING_MEMBERS_MESSAGE = "Phản hồi server thiếu payload hoặc chữ ký.";
inline constexpr std::string_view INVALID_SIGNATURE_MESSAGE = "Chữ ký server không hợp lệ.";

// The deepest nesting of arrays and objects that JSON read from outside (service answers,
// stored records) may have. A signed envelope is three levels deep and its cached record
// four; reading, copying and writing a value costs one level of recursion per level, so
// the sender must not choose the depth.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// False when the JSON text nests arrays and objects deeper than max_depth. Brackets inside
// strings (escaped quotes included) do not count; the text need not be valid JSON. Linear,
// no recursion: meant to run before the text is parsed.
bool nesting_within(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// The canonical UTF-8 form: keys sorted by code point at every depth, no blanks, non-ASCII
// kept as itself, integers in plain decimal, doubles in their shortest round-trip form
// (1.0, 1e+16, 1e-05), NaN/Infinity/-Infinity. Throws errors::ValueError for a text that
// is not valid UTF-8 (nothing the JSON parser hands over can be) and for a value nested
// deeper than MAX_JSON_DEPTH.
std::string canonical_json(const Json& value);

// The spaced form of Python's json.dumps defaults: keys in their order, ", " between items
// and ": " after keys (outside strings only); `ascii_only` escapes every non-ASCII
// character as \uXXXX, otherwise UTF-8 is kept. Throws for a text that is not valid UTF-8.
std::string spaced_json(const Json& value, bool ascii_only);

// Python's truth value of a parsed JSON value: false for null, false, zero, "" and an
// empty array or object; true otherwise.
bool truthy(const Json& value);

// Strict standard base64 (RFC 4648 section 4, "=" padding required). Throws
// errors::ValueError for any other character, misplaced or missing padding.
std::string b64decode_strict(std::string_view text);
std::string b64encode(std::string_view bytes);
// URL-safe alphabet ("-" and "_"), padded; decoding is strict as above.
std::string urlsafe_b64encode(std::string_view bytes);
std::string urlsafe_b64decode(std::string_view text);

// Holds the service's Ed25519 public key.
class SignatureVerifier {
public:
    // public_key_b64: strict standard base64 of the 32 raw key bytes. Throws
    // errors::ValueError (never SignatureError) for non-ASCII, bad base64 or a wrong length.
    explicit SignatureVerifier(std::string_view public_key_b64);

    // Returns the envelope's "payload" object itself once its "signature" verifies over
    // canonical_json(payload). Throws SignatureError with one of the two messages above.
    const Json& verify(const Json& envelope) const;

private:
    std::string public_key;  // 32 raw bytes
};

// Small named JSON objects, one encrypted file per name, readable only with the key
// derived from this machine's fingerprint.
class SecureStateStore {
public:
    // Keeps root (not created here). Throws errors::ValueError when the fingerprint holds
    // a character outside ASCII.
    SecureStateStore(std::filesystem::path root, std::string_view device_fingerprint);

    // Stores value under name (replaces). Creates root private to this user (mode 0700),
    // or makes an existing one private again (file_safety::make_private_folder); writes
    // <name>.tmp as a new file of mode 0600, never through a link, then renames it over
    // <name>.bin. A root that is not this user's, and failures to create, repair or write,
    // throw errors::RuntimeError with the message to show; the rename throws
    // std::filesystem::filesystem_error; a name that is empty or not a plain file stem
    // throws errors::ValueError.
    void save(std::string_view name, const Json& value) const;
    // The stored object, or nullopt when there is none this store can read: absent,
    // unreadable (any file-system error, including the existence test), larger than a
    // record can be (a few MiB), damaged, foreign key, not UTF-8, nested deeper than
    // MAX_JSON_DEPTH, not JSON, not an object.
    // A root that others may have written to and that cannot be made private throws
    // errors::RuntimeError with the message to show; nothing is read from it.
    std::optional<Json> load(std::string_view name) const;
    // Removes <name>.bin; an absent file is no error. Other failures throw.
    void remove(std::string_view name) const;

    const std::filesystem::path& root() const { return root_; }

    // Fernet token (text form) of data with a fresh IV at time `now` (seconds since 1970).
    std::string _encrypt(std::string_view data, std::uint64_t now) const;
    std::string _encrypt(std::string_view data) const;
    // Plaintext of a token; throws InvalidToken.
    std::string _decrypt(std::string_view token) const;
    // The token key's text form (URL-safe base64, 44 characters).
    std::string _portable_key() const;

    class InvalidToken : public std::runtime_error {
    public:
        InvalidToken() : std::runtime_error("invalid token") {}
    };

private:
    std::string token_key() const;  // 32 bytes: signing key then encryption key
    std::filesystem::path state_file(std::string_view name) const;

    std::filesystem::path root_;
    std::string entropy;
};

// Fernet with an explicit 32-byte key (URL-safe base64 text form), the store's primitive.
std::string fernet_encrypt(std::string_view key_b64, std::string_view data, std::uint64_t now,
                           std::string_view iv16);
std::string fernet_decrypt(std::string_view key_b64, std::string_view token);  // throws InvalidToken

}  // namespace seal_box
