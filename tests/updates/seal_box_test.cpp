/*
 * Tests the chain from JSON text to signed envelopes and encrypted state files. A signature covers
 * the canonical form of the payload, so that form must match byte for byte however the payload was
 * sent; Python's json module serves as the reference. Base64 is decoded strictly for the same
 * envelopes. The state store encrypts records under a key that depends on the machine's
 * fingerprint, and its tests work on real files in temporary folders. Python's cryptography
 * package checks the tokens in both directions.
 */
#include "updates/seal_box.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <QTemporaryDir>

#include "update_fixtures.h"

namespace {

using seal_box::Json;

// Test key pair made here; the verifier gets only the public half.
struct KeyPair {
    std::string public_b64;
    // Owned by this object. It must start as null, because EVP_PKEY_keygen makes a new key only
    // then.
    EVP_PKEY* key = nullptr;
    KeyPair()
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        // A raw Ed25519 public key has 32 bytes. len goes in as the size of the buffer and comes
        // back as the number of bytes written.
        unsigned char raw[32];
        size_t len = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &len);
        public_b64 = seal_box::b64encode(std::string(reinterpret_cast<char*>(raw), len));
    }
    // A copy would hold the same pointer, and the key would be freed twice.
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;
    ~KeyPair() { EVP_PKEY_free(key); }
    std::string sign(const std::string& message) const
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so the digest must be null and the message has to be
        // signed in one call, without update steps.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        // 64 bytes become 88 base64 characters ending in "==", a length the envelope rows below
        // count on.
        unsigned char sig[64];
        size_t len = sizeof sig;
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return seal_box::b64encode(std::string(reinterpret_cast<char*>(sig), len));
    }
};

TEST(CanonicalJson, Table)
{
    struct Case {
        const char* label;
        const char* json;
        const char* canonical;
    };
    // Floats follow Python's form: 1e15 is written out with ".0", 1e16 becomes 1e+16, and a small
    // exponent gets two digits, as in 1e-05. The ".0" keeps a float apart from an integer, so 1
    // and 1.0 give different signatures.
    const Case cases[] = {
        {"sorted keys, no blanks", R"({ "b" : 1, "a" : [true, false, null] })", R"({"a":[true,false,null],"b":1})"},
        {"empty containers", R"({"x": {}, "y": []})", R"({"x":{},"y":[]})"},
        {"integers stay integers", R"({"i": -42, "z": 0, "big": 18446744073709551615})",
         R"({"big":18446744073709551615,"i":-42,"z":0})"},
        {"floats in shortest round-trip form",
         R"([1.0, 100.0, 0.0001, -0.0, 1e16, 1e-5, 1.5e-5, 1.50, 123456789012345.6, 0.1, 1e15])",
         R"([1.0,100.0,0.0001,-0.0,1e+16,1e-05,1.5e-05,1.5,123456789012345.6,0.1,1000000000000000.0])"},
        {"escapes: only quote, backslash and controls", "[\"q\\\" b\\\\ \\/ \\b\\f\\n\\r\\t \\u0001 \\u001f \\u007f\"]",
         "[\"q\\\" b\\\\ / \\b\\f\\n\\r\\t \\u0001 \\u001f \x7f\"]"},
        {"non-ASCII kept, escapes decoded", R"(["\u00e9 \u2028 \ud83d\ude00"])", "[\"é \u2028 😀\"]"},
        {"key order by code point: é after z, U+1F600 after U+FFFF",
         "{\"\\u00e9\": 1, \"z\": 2, \"\\ud83d\\ude00\": 3, \"\\uffff\": 4, \"za\": 5}",
         "{\"z\":2,\"za\":5,\"é\":1,\"\xef\xbf\xbf\":4,\"😀\":3}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The key order shows in the last row: in UTF-16 the emoji starts with D83D and would sort
        // before FFFF, while by code point 1F600 comes after it.
        EXPECT_EQ(seal_box::canonical_json(Json::parse(c.json)), c.canonical);
    }
    // JSON text has no spelling for these values, so they are built in memory. The output uses the
    // words Python's json module writes.
    Json special = Json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()});
    EXPECT_EQ(seal_box::canonical_json(special), "[NaN,Infinity,-Infinity]");
    // A text that is not UTF-8 cannot be written.
    EXPECT_THROW(seal_box::canonical_json(Json::array({std::string("\xed\xa0\x80")})), errors::ValueError);
}

TEST(CanonicalJson, MatchesThePythonReferenceForm)
{
    const std::string doc =
        R"({"z": [1, 2.5, 1e-07, 3e+20, -0.0, 1e16, 12345.678], "é": {"k": "\u0000\u001f\"\\ \u2029 ok"}, "a": null, "n": 5.0})";
    // Writing bytes to the buffer keeps Python's text layer out of it, so neither the locale nor
    // an added line break can change the output.
    const auto r = update_fixtures::python(
        "import json,sys; v=json.loads(sys.stdin.read()); "
        "sys.stdout.buffer.write(json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode())",
        doc);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(seal_box::canonical_json(Json::parse(doc)), r.out);
}

TEST(Base64, StrictDecoding)
{
    struct Case {
        const char* label;
        const char* text;
        bool ok;
        const char* bytes;
    };
    // "YR==" shows the unused bits: Y is 011000 and R is 010001, the first eight bits give "a",
    // and the remaining 0001 is dropped. "YQ==" has 0000 there and decodes to the same byte.
    const Case cases[] = {
        {"empty", "", true, ""},
        {"one byte", "YQ==", true, "a"},
        {"two bytes", "YWI=", true, "ab"},
        {"three bytes", "YWJj", true, "abc"},
        {"unused low bits are not tested", "YR==", true, "a"},
        {"missing padding", "YQ", false, ""},
        {"single character group", "YWJjZ===", false, ""},
        {"starts with padding", "=YWJ", false, ""},
        {"data after padding", "YQ==YWJj", false, ""},
        {"character after padding began", "YQ=a", false, ""},
        {"blank", "YW Jj", false, ""},
        {"line break", "YWJj\nYWJj", false, ""},
        {"url-safe minus", "-_-_", false, ""},
        {"padding in first place", "====", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.ok) {
            EXPECT_EQ(seal_box::b64decode_strict(c.text), c.bytes);
        } else {
            EXPECT_THROW(seal_box::b64decode_strict(c.text), errors::ValueError);
        }
    }
    // The two bytes split into 62, 63 and 60, which are "-", "_" and "8" in this alphabet. The
    // standard one would give "+" and "/" for the first two.
    EXPECT_EQ(seal_box::urlsafe_b64encode("\xfb\xff"), "-_8=");
    EXPECT_EQ(seal_box::urlsafe_b64decode("-_8="), "\xfb\xff");
}

TEST(SignatureVerifier, KeySetting)
{
    const KeyPair keys;
    EXPECT_NO_THROW(seal_box::SignatureVerifier{keys.public_b64});
    // 31 and 33 bytes also encode to 44 characters, just like a real key of 32. Only the decoded
    // length tells them apart.
    const std::string k31 = seal_box::b64encode(std::string(31, 'k'));
    const std::string k33 = seal_box::b64encode(std::string(33, 'k'));
    // The first text lacks its closing padding. In the last, "é" takes two bytes in place of two
    // characters, so the length stays 44 and the character itself must be refused.
    for (const std::string& bad : {keys.public_b64.substr(0, 43), k31, k33, std::string("é") + keys.public_b64.substr(2)}) {
        SCOPED_TRACE(bad);
        // A SignatureError is also a ValueError, so it has to be caught first. EXPECT_THROW with
        // ValueError would accept both and miss the difference.
        try {
            seal_box::SignatureVerifier v{bad};
            FAIL() << "accepted";
        } catch (const seal_box::SignatureError&) {
            FAIL() << "must be a plain value error";
        } catch (const errors::ValueError&) {
        }
    }
}

TEST(SignatureVerifier, Envelopes)
{
    const Json payload = Json::parse(R"({"latest_version": "2.6.0", "size": 1, "notes": ["Sửa lỗi"]})");
    // About one signature in fifteen has neither '+' nor '/', and so no url-safe
    // spelling to refuse: such a key is swapped for another.
    std::unique_ptr<KeyPair> keys;
    std::string sig;
    // A KeyPair cannot be assigned, so each round makes a new one. The signature left at the end
    // belongs to the key left in keys.
    do {
        keys = std::make_unique<KeyPair>();
        sig = keys->sign(seal_box::canonical_json(payload));
    } while (sig.find_first_of("+/") == std::string::npos);
    const seal_box::SignatureVerifier verifier(keys->public_b64);

    // Members beside payload and signature are not signed, so the extra one must not matter.
    Json good = {{"payload", payload}, {"signature", sig}, {"extra", 1}};
    const Json& returned = verifier.verify(good);
    EXPECT_EQ(&returned, &good["payload"]);  // the object itself, not a copy

    // The same payload sent another way still verifies.
    const Json reordered = {
        {"signature", sig},
        {"payload", Json::parse("{\"notes\" : [\"S\\u1eeda l\\u1ed7i\"],\"size\":1, \"latest_version\":\"2.6.0\"}")}};
    EXPECT_NO_THROW(verifier.verify(reordered));

    struct Case {
        const char* label;
        Json envelope;
        std::string_view message;
    };
    Json changed = payload;
    changed["size"] = 2;
    Json added = payload;
    added["mandatory"] = true;
    Json as_float = payload;
    // Equal as a number, but its canonical text is 1.0 instead of 1, so the signed bytes differ.
    as_float["size"] = 1.0;
    std::string with_break = sig;
    // 40 is a multiple of four, so the break falls between two whole groups, where a lenient
    // decoder would skip it and accept the signature.
    with_break.insert(40, "\n");
    std::string url_safe = sig;
    for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    const auto missing = seal_box::MISSING_MEMBERS_MESSAGE;
    const auto invalid = seal_box::INVALID_SIGNATURE_MESSAGE;
    // The first message is for members that are absent or of the wrong kind. An empty signature is
    // still text, so it gets the second. The short one keeps 84 characters, which is 63 bytes, and
    // ends in a group of padding alone.
    const Case cases[] = {
        {"no signature", {{"payload", payload}}, missing},
        {"numeric signature", {{"payload", payload}, {"signature", 5}}, missing},
        {"null payload", {{"payload", nullptr}, {"signature", sig}}, missing},
        {"array payload", {{"payload", Json::array()}, {"signature", sig}}, missing},
        {"empty signature", {{"payload", payload}, {"signature", ""}}, invalid},
        {"line break in signature", {{"payload", payload}, {"signature", with_break}}, invalid},
        {"url-safe alphabet", {{"payload", payload}, {"signature", url_safe}}, invalid},
        {"short signature", {{"payload", payload}, {"signature", sig.substr(0, 84) + "===="}}, invalid},
        {"changed member", {{"payload", changed}, {"signature", sig}}, invalid},
        {"added member", {{"payload", added}, {"signature", sig}}, invalid},
        {"1 written as 1.0", {{"payload", as_float}, {"signature", sig}}, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            verifier.verify(c.envelope);
            ADD_FAILURE() << "verified";
        } catch (const seal_box::SignatureError& e) {
            EXPECT_EQ(e.what(), std::string(c.message));
        }
    }
    // Only the url-safe variant's bytes differ; they are rejected as base64, not as
    // a signature; and a SignatureError is still a value error for callers.
    EXPECT_THROW(verifier.verify(Json{{"payload", payload}}), errors::ValueError);
}

// ---- Fernet and the state store -----------------------------------------------------------

TEST(Fernet, InteroperatesWithPythonCryptography)
{
    // The folder need not exist, since this test uses only the key and the token methods.
    const seal_box::SecureStateStore store("/nonexistent", "machine-1");
    const std::string key = store._portable_key();
    ASSERT_EQ(key.size(), 44u);
    const std::string plain = "{\"a\":\"Tiếng Việt\",\"n\":[1,2.5]}";

    // Ours -> theirs.
    const std::string ours = store._encrypt(plain);
    // Neither key nor token contains a blank, so one blank can part them on standard input.
    auto r = update_fixtures::python(
        "import sys; from cryptography.fernet import Fernet; k, t = sys.stdin.read().split(); "
        "sys.stdout.buffer.write(Fernet(k.encode()).decrypt(t.encode()))",
        key + " " + ours);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, plain);

    // Theirs -> ours, including a token stamped years in the past and in the future.
    r = update_fixtures::python(
        "import sys; from cryptography.fernet import Fernet; k = sys.stdin.read().strip().encode(); f = Fernet(k); "
        "d = 'Tiếng Việt'.encode(); "
        "print(f.encrypt(d).decode()); print(f.encrypt_at_time(d, 86400).decode()); "
        "print(f.encrypt_at_time(d, 4102444800 * 2).decode()); print(f.encrypt(b'').decode())",
        key);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Python prints four tokens, one to a line. The first three hold the same text under different
    // times, which shows that a token's age is not checked. The fourth holds an empty text, a
    // valid result and not a failure.
    std::istringstream lines(r.out);
    std::string token;
    for (int i = 0; i < 3; ++i) {
        std::getline(lines, token);
        EXPECT_EQ(store._decrypt(token), "Tiếng Việt");
    }
    std::getline(lines, token);
    EXPECT_EQ(store._decrypt(token), "");

    // Any changed byte, a cut, an empty token and another machine's key fail.
    const std::string raw = seal_box::urlsafe_b64decode(ours);
    // The places cover each part of a token: byte 0 is the version, 5 lies in the time stamp, 20
    // in the IV, 40 in the encrypted text, and the last byte in the HMAC. Flipping one bit makes
    // sure that the byte really changes.
    for (std::size_t at : {std::size_t(0), std::size_t(5), std::size_t(20), std::size_t(40), raw.size() - 1}) {
        std::string bad = raw;
        bad[at] = static_cast<char>(bad[at] ^ 1);
        EXPECT_THROW(store._decrypt(seal_box::urlsafe_b64encode(bad)), seal_box::SecureStateStore::InvalidToken) << at;
    }
    EXPECT_THROW(store._decrypt(ours.substr(0, ours.size() - 1)), seal_box::SecureStateStore::InvalidToken);
    EXPECT_THROW(store._decrypt(""), seal_box::SecureStateStore::InvalidToken);
    EXPECT_THROW(seal_box::SecureStateStore("/x", "machine-2")._decrypt(ours), seal_box::SecureStateStore::InvalidToken);
}

class StateStore : public ::testing::Test {
protected:
    QTemporaryDir temp;
    // Two levels that do not exist yet, so a save has to create the parent folder as well.
    std::filesystem::path root() const { return std::filesystem::path(temp.path().toStdString()) / "a" / "security"; }
};

TEST_F(StateStore, SaveLoadRoundTrip)
{
    const seal_box::SecureStateStore store(root(), "fp-1");
    EXPECT_FALSE(store.load("update-policy"));
    EXPECT_FALSE(std::filesystem::exists(root()));  // neither load nor the constructor creates it

    const Json value = Json::parse(R"({"i": 1, "f": 1.0, "x": 0.1, "t": "é", "n": null, "l": [1, {"k": true}]})");
    store.save("update-policy", value);
    const auto first = std::filesystem::path(root() / "update-policy.bin");
    std::ifstream in(first, std::ios::binary);
    // Read before the second save, which replaces the file. The extra parentheses keep the line
    // from being parsed as a function declaration.
    const std::string bytes1((std::istreambuf_iterator<char>(in)), {});
    auto back = store.load("update-policy");
    ASSERT_TRUE(back);
    // Member order may differ; the values, and their kinds, may not.
    EXPECT_EQ(seal_box::canonical_json(*back), seal_box::canonical_json(value));
    // JSON equality treats 1 and 1.0 as the same, so the kinds are tested on their own.
    EXPECT_TRUE((*back)["i"].is_number_integer());
    EXPECT_TRUE((*back)["f"].is_number_float());

    store.save("update-policy", value);
    std::ifstream in2(first, std::ios::binary);
    const std::string bytes2((std::istreambuf_iterator<char>(in2)), {});
    EXPECT_NE(bytes1, bytes2);  // fresh IV each time
    EXPECT_EQ(bytes2.find('\n'), std::string::npos);

    // A save replaces the whole record; nothing of the earlier members is merged in.
    store.save("update-policy", Json{{"v", 2}});
    EXPECT_EQ(*store.load("update-policy"), (Json{{"v", 2}}));

    // Another fingerprint means another key. The load gives nothing instead of throwing, as if no
    // record were there.
    EXPECT_FALSE(seal_box::SecureStateStore(root(), "fp-2").load("update-policy"));
    store.remove("update-policy");
    EXPECT_FALSE(store.load("update-policy"));
    EXPECT_NO_THROW(store.remove("update-policy"));
}

TEST_F(StateStore, UnreadableFilesLoadAsNothing)
{
    const seal_box::SecureStateStore store(root(), "fp-1");
    std::filesystem::create_directories(root());
    const auto file = root() / "update-policy.bin";
    // The stream closes when the lambda returns, so the load that follows sees the whole content.
    const auto write = [&](const std::string& content) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
    };
    struct Case {
        const char* label;
        std::string content;
    };
    // Most rows are tokens made with the store's own key, so decryption succeeds and a later step
    // has to refuse them: a record must be a JSON object in UTF-8. The last holds 5 MiB of text,
    // about seven million characters once encoded.
    const Case cases[] = {
        {"empty file", ""},
        {"array plaintext", store._encrypt("[1,2]")},
        {"number plaintext", store._encrypt("5")},
        {"text plaintext", store._encrypt("\"x\"")},
        {"not UTF-8", store._encrypt("{\"a\":\"\xff\"}")},
        {"not JSON", store._encrypt("{nope")},
        {"garbage", "not a token at all"},
        {"truncated", store._encrypt("{}").substr(1)},
        // A sound token, but far larger than any record: never read whole.
        {"larger than a record can be", store._encrypt("{\"x\":\"" + std::string(5u << 20, 'a') + "\"}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write(c.content);
        EXPECT_FALSE(store.load("update-policy"));
        EXPECT_TRUE(std::filesystem::exists(file));  // left in place
    }
    write(store._encrypt("{\"ok\":1}", 1));  // a token from 1970 still decrypts
    EXPECT_TRUE(store.load("update-policy"));

    // A leftover temporary file has no effect and is replaced.
    write(store._encrypt("{\"ok\":1}"));
    std::ofstream(root() / "update-policy.tmp") << "junk";
    EXPECT_TRUE(store.load("update-policy"));
    store.save("update-policy", Json{{"ok", 2}});
    EXPECT_FALSE(std::filesystem::exists(root() / "update-policy.tmp"));

    // A folder in the state file's place: load gives nothing, save fails at the rename.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_FALSE(store.load("update-policy"));
    // The remove below must throw as well, although the folder is empty. std::filesystem::remove
    // alone would delete an empty folder without complaint.
    EXPECT_THROW(store.save("update-policy", Json::object()), std::filesystem::filesystem_error);
    EXPECT_THROW(store.remove("update-policy"), std::filesystem::filesystem_error);
}

// Whoever may write into the state folder could leave a link where the store writes: the
// record must still land in a file of its own, and the folder be made private.
TEST_F(StateStore, SaveNeverWritesThroughWhatOthersLeft)
{
    const seal_box::SecureStateStore store(root(), "fp-1");
    const auto outside = root().parent_path() / "outside.txt";
    const auto file = root() / "update-policy.bin";
    // lstat looks at a link itself, not at its target. A missing path gives 0, which matches none
    // of the expected modes.
    const auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    struct Case {
        const char* label;
        std::function<void()> leave;
        unsigned folder_mode;  // afterwards
    };
    // A folder that others may only read keeps its 0755, while one they may write to is cut to
    // 0700. The modes are set by chmod because the umask would trim those given at creation.
    const Case cases[] = {
        {"a link at the temporary name",
         [&] {
             std::filesystem::create_directories(root());
             ::chmod(root().c_str(), 0755);
             // Opening this name in the plain way would follow the link and overwrite outside.txt.
             std::filesystem::create_symlink(outside, root() / "update-policy.tmp");
         },
         0755},
        {"a folder open to all",
         [&] {
             std::filesystem::create_directories(root());
             ::chmod(root().c_str(), 0777);
         },
         0700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row starts without the state folder. remove_all deletes a link without following
        // it, and outside.txt lies one level up, so it is written anew here.
        std::filesystem::remove_all(root());
        std::filesystem::create_directories(outside.parent_path());
        std::ofstream(outside) << "outside";
        c.leave();
        store.save("update-policy", Json{{"v", 1}});
        std::ifstream in(outside);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "outside");
        // symlink_status does not follow links, so a link to a regular file would fail here.
        EXPECT_EQ(std::filesystem::symlink_status(file).type(), std::filesystem::file_type::regular);
        EXPECT_EQ(mode(file), 0600u);
        EXPECT_EQ(mode(root()), c.folder_mode);
        EXPECT_EQ(store.load("update-policy"), (Json{{"v", 1}}));
    }
}

TEST_F(StateStore, RefusesBadFingerprintsAndNames)
{
    // The fingerprint is refused by the constructor, before there is a store that could write
    // anything.
    EXPECT_THROW(seal_box::SecureStateStore(root(), "máy"), errors::ValueError);
    const seal_box::SecureStateStore store(root(), "fp");
    // A name becomes part of a file name, so separators and ".." could lead out of the folder. The
    // backslash is refused too, although it is an ordinary character on POSIX systems.
    for (const char* name : {"", "../x", "a/b", "a\\b", ".."}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(store.save(name, Json::object()), errors::ValueError);
    }
}

}  // namespace
