/*
 * Turns JSON into one exact byte form, checks Ed25519 signatures over that form, and keeps small
 * JSON records on disk as encrypted tokens bound to a device fingerprint. Verification rewrites
 * the payload with canonical_json and checks those bytes against the public key. Saving runs
 * canonical_json, Fernet encryption and a temporary file renamed into place; loading reads a
 * bounded file, checks the MAC, decrypts and then parses. The store derives its key from build
 * prefixes and the fingerprint, so a change to any of them makes earlier records unreadable. Load
 * treats unreadable content as an absent record, while save lets its errors out.
 */
#include "updates/seal_box.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <iterator>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/file_safety.h"
#include "base/json_text.h"
#include "base/number_text.h"
#include "base/path_text.h"
#include "base/regular_file.h"

namespace seal_box {

namespace {

constexpr std::string_view STD_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Prefixes of the store's key derivation: build settings, never shown, logged or stored.
constexpr std::string_view ENTROPY_PREFIX = ZELVAR_STATE_ENTROPY_PREFIX;
constexpr std::string_view KEY_PREFIX = ZELVAR_STATE_KEY_PREFIX;
// A setting of the wrong length stops the build here instead of giving keys that open no existing
// record.
static_assert(ENTROPY_PREFIX.size() == 16, "the entropy prefix is 16 ASCII characters");
static_assert(KEY_PREFIX.size() == 23, "the key-derivation prefix is 23 ASCII characters");

// Takes three bytes at a time as one 24-bit number and cuts it into four 6-bit indexes into the
// alphabet. A tail of one or two bytes is filled up with "=", so the output length is a multiple
// of four, which decode requires.
std::string encode(std::string_view bytes, std::string_view alphabet)
{
    std::string out;
    // Rounds up to whole groups: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const unsigned v = (unsigned char)bytes[i] << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        // For "Ma", v is 0x4d6100, whose first three 6-bit parts are 19, 22 and 4, giving "TWE=".
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

// Reverses encode for the same alphabet and throws ValueError on any other character, white space
// and line breaks included. Empty text gives empty bytes.
std::string decode(std::string_view text, std::string_view alphabet)
{
    const auto fail = [] { throw errors::ValueError("Dữ liệu base64 không hợp lệ."); };
    if (text.size() % 4 != 0) fail();  // missing padding or a stray character
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t g = 0; g < text.size(); g += 4) {
        const bool last = g + 4 == text.size();
        int values[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[g + k];
            if (c == '=') {
                // Padding only in the last group, never in its first two places, and
                // nothing but padding after it.
                if (!last || k < 2) fail();
                ++pad;
                values[k] = 0;
                continue;
            }
            if (pad > 0) fail();
            const auto pos = alphabet.find(c);
            if (pos == std::string_view::npos || c == '\0') fail();
            values[k] = static_cast<int>(pos);
        }
        // Padding places hold 0 here, and each one drops a byte from the end: "TWE=" has pad 1 and
        // gives the two bytes 0x4d and 0x61.
        const unsigned v = values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3];
        out += static_cast<char>(v >> 16 & 0xff);
        if (pad < 2) out += static_cast<char>(v >> 8 & 0xff);
        if (pad < 1) out += static_cast<char>(v & 0xff);
    }
    return out;
}

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = s[i];
        if (c < 0x80) { ++i; continue; }
        int len;
        unsigned cp;
        // Lead bytes 0xc0 and 0xc1 are left out because they could only start over-long two-byte
        // forms, and a lead byte above 0xf4 would go past U+10FFFF.
        if (c >= 0xc2 && c <= 0xdf) { len = 2; cp = c & 0x1f; }
        else if (c >= 0xe0 && c <= 0xef) { len = 3; cp = c & 0x0f; }
        else if (c >= 0xf0 && c <= 0xf4) { len = 4; cp = c & 0x07; }
        else return false;
        // A sequence cut off by the end of the text fails here, before s[i + k] could read past
        // it.
        if (i + len > s.size()) return false;
        for (int k = 1; k < len; ++k) {
            const unsigned char d = s[i + k];
            if ((d & 0xc0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3f);
        }
        // The bytes e0 80 80 add up to 0, below 0x800, so that over-long form is refused; ed a0 80
        // gives 0xd800 and falls to the surrogate test below.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) return false;
        if (cp >= 0xd800 && cp <= 0xdfff) return false;
        i += len;
    }
    return true;
}

// Appends s as a quoted JSON string, escaping only quotes, backslashes and bytes below 0x20;
// everything else, non-ASCII text included, is copied as it is. The choice of escapes is part of
// the signed bytes, so changing it would break verification of payloads that hold such characters.
void write_text(std::string& out, const std::string& s)
{
    if (!valid_utf8(s)) throw errors::ValueError("Văn bản JSON không phải UTF-8 hợp lệ.");
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (const char ch : s) {
        const unsigned char c = ch;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// depth: the arrays and objects around v.
void write_value(std::string& out, const Json& v, std::size_t depth)
{
    // Tested before going deeper, which bounds the recursion. The outermost container has depth 0,
    // so up to MAX_JSON_DEPTH containers may be nested in each other.
    if ((v.is_object() || v.is_array()) && depth >= MAX_JSON_DEPTH)
        throw errors::ValueError("Dữ liệu JSON lồng nhau quá sâu.");
    switch (v.type()) {
    case Json::value_t::object: {
        // Sorting pointers leaves v in its own order and copies no member.
        std::vector<std::pair<const std::string*, const Json*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
        // Byte order of UTF-8 is code-point order (unlike UTF-16 code units above U+FFFF).
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
            // The casts matter where char is signed: a key starting with byte 0xc3 would otherwise
            // compare as negative and sort before "a".
            return std::lexicographical_compare(a.first->begin(), a.first->end(), b.first->begin(), b.first->end(),
                                                [](char x, char y) { return (unsigned char)x < (unsigned char)y; });
        });
        out += '{';
        bool first = true;
        for (const auto& [key, value] : members) {
            if (!first) out += ',';
            first = false;
            write_text(out, *key);
            out += ':';
            write_value(out, *value, depth + 1);
        }
        out += '}';
        return;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            write_value(out, e, depth + 1);
        }
        out += ']';
        return;
    }
    case Json::value_t::string: write_text(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    // Handled apart from signed integers so that values above the signed 64-bit maximum keep their
    // digits.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: {
        const double d = v.get<double>();
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
        else out += number_text::repr(d);
        return;
    }
    default: throw std::invalid_argument("not a JSON value");
    }
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string hmac_sha256(std::string_view key, std::string_view data)
{
    unsigned char mac[32];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len))
        throw std::runtime_error("HMAC failed");
    return std::string(reinterpret_cast<char*>(mac), len);
}

// Runs the whole data through CBC in either direction with OpenSSL's default PKCS#7 padding.
// Encrypting adds 1 to 16 bytes, so 16 bytes of data give 32; decrypting checks and strips them.
// OpenSSL reads 16 bytes from both the key and the IV without knowing the length of the views, so
// the caller must have checked it.
std::string aes128cbc(bool encrypt, std::string_view key16, std::string_view iv16, std::string_view data)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) throw std::bad_alloc();
    const auto* k = reinterpret_cast<const unsigned char*>(key16.data());
    const auto* iv = reinterpret_cast<const unsigned char*>(iv16.data());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, iv, encrypt ? 1 : 0) != 1)
        throw SecureStateStore::InvalidToken();
    // Leaves room for the padding block; the true length, n1 + n2, is known only after the final
    // step, which also holds back the last block until its padding is checked.
    std::string out(data.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1)
        throw SecureStateStore::InvalidToken();  // bad padding or length
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

// A record is under 2 KB and the signed envelope it keeps is bounded at 1 MiB, which its
// token encodes in under 1.4 MiB; anything much larger is not ours and is never read whole.
constexpr std::uint64_t MAX_STATE_FILE_BYTES = 4u << 20;

// A slash would let a name such as "../x" reach outside root_, and a NUL would cut the path short
// in system calls.
void check_name(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        throw errors::ValueError("Tên trạng thái không hợp lệ.");
}

}  // namespace

// Only emptiness and equality with zero are tested, so the text "0" and a NaN count as true.
bool truthy(const Json& value)
{
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return false;  // null, discarded
    }
}

// Text that is not valid UTF-8 makes dump() throw, since the strict handler neither replaces nor
// skips bad bytes.
std::string spaced_json(const Json& value, bool ascii_only)
{
    // dump() gives the compact form; the blanks go back in between items and after keys.
    const std::string compact = value.dump(-1, ' ', ascii_only, Json::error_handler_t::strict);
    std::string out;
    json_text::StringTracker strings;
    for (const char c : compact) {
        out += c;
        // The tracker must see each character to follow the quotes, so its call stands first in
        // the condition. {"a":1,"b":"x,y"} becomes {"a": 1, "b": "x,y"}, with the comma inside the
        // string left alone.
        if (strings.outside(c) && (c == ',' || c == ':')) out += ' ';
    }
    return out;
}

// Counts open brackets in the raw text, so a document can be refused before a parser builds
// anything from it. This is no syntax check: bracket kinds are not matched and surplus closing
// ones are ignored. With max_depth 2, "[[1]]" passes and "[[[1]]]" fails.
bool nesting_within(std::string_view text, std::size_t max_depth)
{
    std::size_t depth = 0;
    json_text::StringTracker strings;
    for (const char c : text) {
        if (!strings.outside(c)) continue;
        if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Members come out sorted by key and without blanks, so their order in the value does not affect
// the bytes. Signatures are checked over this output, so any change to the format makes good
// signatures fail. Throws ValueError for invalid UTF-8 or too deep nesting.
std::string canonical_json(const Json& value)
{
    std::string out;
    write_value(out, value, 0);
    return out;
}

std::string b64decode_strict(std::string_view text) { return decode(text, STD_ALPHABET); }
std::string b64encode(std::string_view bytes) { return encode(bytes, STD_ALPHABET); }
std::string urlsafe_b64encode(std::string_view bytes) { return encode(bytes, URL_ALPHABET); }
std::string urlsafe_b64decode(std::string_view text) { return decode(text, URL_ALPHABET); }

// ---- SignatureVerifier --------------------------------------------------------------

SignatureVerifier::SignatureVerifier(std::string_view public_key_b64)
{
    for (const char c : public_key_b64)
        if (static_cast<unsigned char>(c) >= 0x80) throw errors::ValueError("Khóa công khai của server không hợp lệ.");
    std::string raw;
    try {
        raw = b64decode_strict(public_key_b64);
    } catch (const errors::ValueError&) {
        throw errors::ValueError("Khóa công khai của server không hợp lệ.");
    }
    if (raw.size() != 32) throw errors::ValueError("Khóa công khai của server không hợp lệ.");
    // Set only after the checks above, so a constructed verifier starts with exactly 32 raw bytes,
    // the size of an Ed25519 public key.
    public_key = std::move(raw);
}

// Returns a reference into envelope, so the envelope must outlive the result. A wrong shape gives
// the missing-members message; a signature that cannot be decoded or does not match gives the
// invalid-signature one.
const Json& SignatureVerifier::verify(const Json& envelope) const
{
    if (!envelope.is_object()) throw SignatureError(std::string(MISSING_MEMBERS_MESSAGE));
    const auto payload = envelope.find("payload");
    const auto signature = envelope.find("signature");
    if (payload == envelope.end() || !payload->is_object() || signature == envelope.end() || !signature->is_string())
        throw SignatureError(std::string(MISSING_MEMBERS_MESSAGE));
    const auto invalid = [] { return SignatureError(std::string(INVALID_SIGNATURE_MESSAGE)); };
    std::string sig, message;
    try {
        sig = b64decode_strict(signature->get_ref<const std::string&>());
        // The signature covers the canonical bytes and not the text that arrived, so spacing and
        // member order in the envelope do not matter.
        message = canonical_json(*payload);
    } catch (const errors::ValueError&) {
        throw invalid();
    }
    if (sig.size() != 64) throw invalid();
    PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
             &EVP_PKEY_free);
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so OpenSSL wants a null digest here and the one-shot
    // EVP_DigestVerify below instead of separate update calls.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) throw invalid();
    const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // Compared with 1 because a mismatch returns 0 while other errors may return a negative
    // number, which would pass a plain truth test.
    if (ok != 1) throw invalid();
    return *payload;
}

// ---- Fernet ----------------------------------------------------------------------------

std::string fernet_encrypt(std::string_view key_b64, std::string_view data, std::uint64_t now, std::string_view iv16)
{
    // The decoded key has two halves: bytes 0 to 15 make the MAC and bytes 16 to 31 encrypt.
    // fernet_decrypt must split it the same way.
    const std::string key = urlsafe_b64decode(key_b64);
    if (key.size() != 32 || iv16.size() != 16) throw std::invalid_argument("Fernet key or IV size");
    std::string token(1, '\x80');
    // The Fernet format stores the time as eight bytes, highest first.
    for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>(now >> shift & 0xff);
    token += iv16;
    token += aes128cbc(true, std::string_view(key).substr(16, 16), iv16, data);
    // The MAC covers the version, time, IV and ciphertext, so it has to be added last. Five bytes
    // of data make 1 + 8 + 16 + 16 + 32 = 73 bytes, or 100 characters once encoded.
    token += hmac_sha256(std::string_view(key).substr(0, 16), token);
    return urlsafe_b64encode(token);
}

// A malformed or altered token throws InvalidToken, but a key that is not valid base64 throws
// ValueError. The time is covered by the MAC and not compared with the clock, so age alone does
// not make a token invalid.
std::string fernet_decrypt(std::string_view key_b64, std::string_view token_text)
{
    const std::string key = urlsafe_b64decode(key_b64);
    std::string token;
    try {
        token = urlsafe_b64decode(token_text);
    } catch (const errors::ValueError&) {
        throw SecureStateStore::InvalidToken();
    }
    if (token.size() < 9 || static_cast<unsigned char>(token[0]) != 0x80) throw SecureStateStore::InvalidToken();
    // version 1 + time 8 + IV 16 + HMAC 32; the ciphertext needs at least one block.
    if (token.size() < 1 + 8 + 16 + 32) throw SecureStateStore::InvalidToken();
    const std::string_view body = std::string_view(token).substr(0, token.size() - 32);
    const std::string mac = hmac_sha256(std::string_view(key).substr(0, 16), body);
    // Done before decryption, so a token with a wrong MAC does not reach the cipher. The time
    // CRYPTO_memcmp takes does not depend on where the bytes differ.
    if (CRYPTO_memcmp(mac.data(), token.data() + token.size() - 32, 32) != 0) throw SecureStateStore::InvalidToken();
    const std::string_view iv = body.substr(9, 16);
    // The offset 25 is version 1 + time 8 + IV 16.
    const std::string_view cipher = body.substr(25);
    if (cipher.empty() || cipher.size() % 16 != 0) throw SecureStateStore::InvalidToken();
    return aes128cbc(false, std::string_view(key).substr(16, 16), iv, cipher);
}

// ---- SecureStateStore ---------------------------------------------------------------

SecureStateStore::SecureStateStore(std::filesystem::path root, std::string_view device_fingerprint)
    : root_(std::move(root))
{
    for (const char c : device_fingerprint)
        if (static_cast<unsigned char>(c) >= 0x80)
            throw errors::ValueError("Dấu vân tay máy phải là ký tự ASCII.");
    entropy = std::string(ENTROPY_PREFIX) + std::string(device_fingerprint);
}

// SHA-256 gives the 32 bytes that the Fernet functions need. The same prefixes and fingerprint
// give the same key in each run, which lets load open records saved by an earlier process.
std::string SecureStateStore::token_key() const
{
    const std::string material = std::string(KEY_PREFIX) + entropy;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// Encoded because the Fernet functions take their key as URL-safe base64 and decode it again.
std::string SecureStateStore::_portable_key() const { return urlsafe_b64encode(token_key()); }

std::string SecureStateStore::_encrypt(std::string_view data, std::uint64_t now) const
{
    // A fresh random IV for each token makes equal values encrypt differently. If no random bytes
    // can be had, the call throws and no token is made.
    std::array<unsigned char, 16> iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) throw std::runtime_error("no random source");
    return fernet_encrypt(_portable_key(), data, now,
                          std::string_view(reinterpret_cast<const char*>(iv.data()), iv.size()));
}

std::string SecureStateStore::_encrypt(std::string_view data) const
{
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge time;
    // it is stored as 0 instead.
    return _encrypt(data, static_cast<std::uint64_t>(std::max<long long>(now, 0)));
}

std::string SecureStateStore::_decrypt(std::string_view token) const { return fernet_decrypt(_portable_key(), token); }

std::filesystem::path SecureStateStore::state_file(std::string_view name) const
{
    check_name(name);
    // The suffix is appended and replaces nothing, so "a.b" gives "a.b.bin".
    return root_ / (std::string(name) + ".bin");
}

// Writes the whole token to a temporary file and then renames it over the record, so a failure
// before the rename leaves the earlier record in place.
void SecureStateStore::save(std::string_view name, const Json& value) const
{
    state_file(name);  // refuses a name that is not a plain file stem
    // Held open: the temporary file and the rename stay in this folder even if a folder on
    // its path is swapped for a link meanwhile.
    const file_safety::PrivateFolder folder = file_safety::PrivateFolder::make(path_text::utf8(root_));
    // Done before the temporary file is created, so a value that cannot be written as JSON throws
    // without touching any record.
    const std::string token = _encrypt(canonical_json(value));
    const std::string temp = std::string(name) + ".tmp";
    const std::string target = std::string(name) + ".bin";
    const std::string temp_text = folder.path_of(temp);
    {
        // Never through a link or into a file someone else left at the temporary name: the
        // rename below would otherwise put their entry in the state file's place.
        regular_file::Descriptor out = folder.create_file(temp);
        if (out.get() < 0) file_safety::throw_system_failure("Không ghi được", temp_text, errno);
        file_safety::write_all(out.get(), token.data(), token.size(), "Không ghi được", temp_text);
        // Closing can report a write error that the writes themselves did not, so its result is
        // checked before the rename makes this file the record.
        if (out.close() != 0) file_safety::throw_system_failure("Không ghi được", temp_text, errno);
    }
    if (!folder.rename(temp, target))
        throw std::filesystem::filesystem_error("cannot rename", root_ / temp, root_ / target,
                                                std::error_code(errno, std::generic_category()));
}

// Gives the saved object, or nothing when the record is absent, unreadable, too large or does not
// decrypt with this store's key. An invalid name still throws, from state_file.
std::optional<Json> SecureStateStore::load(std::string_view name) const
{
    const std::string file_name = path_text::utf8(state_file(name).filename());
    // Outside the catch below: a folder others could have written to is reported, not
    // taken for an absent record.
    const std::optional<file_safety::PrivateFolder> folder =
        file_safety::PrivateFolder::open_existing(path_text::utf8(root_));
    if (!folder) return std::nullopt;
    std::string token;
    try {
        // The file itself, in the folder just checked; one another user left there, or one
        // with a second name, is not ours to trust.
        const regular_file::Descriptor in = folder->open_for_reading(file_name);
        if (in.get() < 0) return std::nullopt;
        struct stat st {};
        // The size is asked of the open descriptor, so it belongs to the very file that is read
        // below.
        if (::fstat(in.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > MAX_STATE_FILE_BYTES)
            return std::nullopt;
        // The bound holds while reading too, should the file grow meanwhile.
        char piece[65536];
        for (;;) {
            const ssize_t n = ::read(in.get(), piece, sizeof piece);
            // A signal can interrupt a read before any data arrives; that is tried again and not
            // taken for a failure.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            token.append(piece, static_cast<std::size_t>(n));
            if (token.size() > MAX_STATE_FILE_BYTES) return std::nullopt;
        }
    } catch (const std::exception&) {
        // A failing disk or folder must not stop the start: the record counts as absent.
        return std::nullopt;
    }
    try {
        const std::string plain = _decrypt(token);
        // Both tests run on the decrypted text before parsing, so the parser gets only valid UTF-8
        // of bounded nesting.
        if (!valid_utf8(plain) || !nesting_within(plain)) return std::nullopt;
        Json value = Json::parse(plain);
        // save accepts any JSON value, but an array, number or text saved there comes back as an
        // absent record.
        if (!value.is_object()) return std::nullopt;
        return value;
    } catch (const InvalidToken&) {
    } catch (const errors::ValueError&) {
    } catch (const Json::exception&) {
    }
    return std::nullopt;
}

// Removing a record that does not exist counts as done. The status is that of the entry itself, so
// a link at this name is removed and its target stays.
void SecureStateStore::remove(std::string_view name) const
{
    const auto file = state_file(name);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(file, ec);
    if (status.type() == std::filesystem::file_type::not_found) return;
    // std::filesystem::remove would delete an empty folder, so a folder is refused before it is
    // reached.
    if (status.type() == std::filesystem::file_type::directory)
        throw std::filesystem::filesystem_error("state file is a folder", file,
                                                std::make_error_code(std::errc::is_a_directory));
    // If the status could not be read, neither test above matched and this call throws its own
    // error on failure.
    std::filesystem::remove(file);
}

}  // namespace seal_box
