/*
 * Decides at startup whether the installed program may run, from a signed version policy.
 * check_startup fetches the envelope, verifies it, checks that it targets this installation,
 * parses it into a manifest, caches the envelope with the local time, and compares versions. When
 * the network is unavailable, _check_offline_policy sends the cached envelope through the same
 * steps and adds rules on clock rollback and expiry. Version parsing and comparison, the manifest
 * field checks and the SHA-256 helpers stand on their own and keep no state; the cached record is
 * what links one run to the next.
 */
#include "updates/upgrade_agent.h"

#include <openssl/evp.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <system_error>

#include "shared/clock_kit.h"
#include "shared/text_case.h"
#include "updates/public_setup.h"
#include "updates/seal_box.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
// POSIX leaves the declaration of environ to the program.
extern char** environ;
#endif

namespace upgrade_agent {

namespace fs = std::filesystem;

namespace {

// Slack for small clock corrections between two offline starts; a larger step back is refused in
// _check_offline_policy.
constexpr double ROLLBACK_TOLERANCE_SECONDS = 300.0;
constexpr std::size_t BLOCK_BYTES = 1048576;  // hashing block
// Longer than any release version; a bound for texts from outside.
constexpr std::size_t MAX_VERSION_TEXT = 128;

// Reads errno, so call it directly after the failing operation, before anything else can change
// the value. filesystem_error derives from std::system_error, the type the header promises for
// file errors.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path)
{
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// The text form of a JSON value where the policy gives a text field.
std::string text_of(const Json& v)
{
    switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::null: return {};
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    // Numbers become their JSON text, so 1.5 gives "1.5"; arrays and objects become compact JSON
    // instead of raising an error.
    default: return v.dump();
    }
}

// Null means the key is absent, which differs from a pointer to a JSON null; callers that treat
// both alike test for both. The pointer refers into `object` and holds only while that value lives
// and is not changed.
const Json* member(const Json& object, std::string_view key)
{
    const auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

// A text field where missing, null or empty give the empty text.
std::string optional_text(const Json& payload, std::string_view key)
{
    const Json* v = member(payload, key);
    if (!v || v->is_null()) return {};
    return text_of(*v);
}

// Expects digits only, as VersionReader::digits returns them; an empty text gives 0. The test runs
// before the multiplication and leaves room for a last digit of 9, so the product cannot wrap: a
// value of 1844674407370955160 may take one more digit, 1844674407370955161 may not.
std::uint64_t to_u64(std::string_view digits)
{
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (value > (UINT64_MAX - 9) / 10) throw InvalidVersion("Phiên bản không hợp lệ: số quá lớn.");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// A check that reaches no verdict blocks the program. The manifest stays empty, which tells this
// result apart from a forced update made by _decide, where it is filled in.
UpdateDecision failure(std::string message, bool offline)
{
    UpdateDecision d;
    d.allowed = false;
    d.update_available = false;
    d.force_update = true;
    d.message = std::move(message);
    d.offline = offline;
    return d;
}

}  // namespace

// Wall-clock time is needed because the value is stored and compared after a restart; a steady
// clock has no starting point shared between runs.
double system_clock_seconds()
{
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// ---- Versions -------------------------------------------------------------------------------

namespace {

// A cursor over the lower-cased version text; each reader consumes only on success.
struct VersionReader {
    // A view into the caller's text, which must outlive the reader and every view that digits()
    // and word() return.
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at == text.size(); }
    bool digit() const { return !done() && text[at] >= '0' && text[at] <= '9'; }
    // Digits, possibly none.
    std::string_view digits()
    {
        const std::size_t from = at;
        while (digit()) ++at;
        return text.substr(from, at - from);
    }
    void separator()
    {
        if (!done() && (text[at] == '-' || text[at] == '_' || text[at] == '.')) ++at;
    }
    // The first of `words` found here; callers list longer words before their prefixes.
    std::optional<std::string_view> word(std::initializer_list<std::string_view> words)
    {
        for (const auto w : words)
            if (text.substr(at, w.size()) == w) {
                at += w.size();
                return w;
            }
        return std::nullopt;
    }
    // [sep] word [sep] digits, or nothing consumed. No two words of one part, nor of
    // successive parts, continue one another, so the first match is the only one.
    std::optional<std::pair<std::string_view, std::string_view>> part(std::initializer_list<std::string_view> words)
    {
        // The start is kept so that a separator is given back when no word follows it. Otherwise
        // "1.0-" would lose its "-" in a failed attempt and then pass as completely read.
        const std::size_t from = at;
        separator();
        const auto w = word(words);
        if (!w) {
            at = from;
            return std::nullopt;
        }
        // This separator is consumed even when no digits follow. In "1.0a.dev1" the "a" part takes
        // the ".", finds no number, and the dev part then starts directly at "dev1".
        separator();
        return std::pair{*w, digits()};
    }
};

}  // namespace

// Reads left to right in a fixed order: optional "v", release numbers, pre-release, post, dev. For
// "v1.2.0-RC3" the text is lower-cased, "v" is skipped, the release becomes {1, 2, 0}, and "-rc3"
// gives pre_phase 2 with pre_number 3. Parts in another order, such as "1.0.dev1.post2", are
// refused.
Version parse_version(std::string_view text)
{
    // A plain scan, no backtracking: the text comes from signed payloads, and a recursive
    // matcher runs out of stack on long input.
    if (text.size() > MAX_VERSION_TEXT) throw InvalidVersion("Phiên bản không hợp lệ: quá dài.");
    const std::string trimmed = text_case::ascii_lower(text_case::strip(text));
    const auto invalid = [&] { return InvalidVersion("Phiên bản không hợp lệ: '" + std::string(text) + "'"); };
    // `trimmed` has to stay a named local, since the reader only holds a view of it.
    VersionReader r{trimmed};
    if (!r.done() && trimmed[0] == 'v') ++r.at;
    Version v;
    while (true) {
        const std::string_view number = r.digits();
        // Catches an empty text, a lone "v" and a text that starts with anything but a number.
        if (number.empty()) throw invalid();
        v.release.push_back(to_u64(number));
        // A "." continues the release only when a digit follows.
        if (r.at + 1 < trimmed.size() && trimmed[r.at] == '.' && trimmed[r.at + 1] >= '0' && trimmed[r.at + 1] <= '9')
            ++r.at;
        else
            break;
    }
    if (const auto pre = r.part({"alpha", "a", "beta", "b", "c", "rc", "preview", "pre"})) {
        const auto kind = pre->first;
        // "c", "rc", "pre" and "preview" all count as release candidates, phase 2.
        v.pre_phase = (kind == "a" || kind == "alpha") ? 0 : (kind == "b" || kind == "beta") ? 1 : 2;
        // A word without a number counts as number 0, so "1.0rc" equals "1.0rc0"; post and dev
        // follow the same rule.
        v.pre_number = pre->second.empty() ? 0 : to_u64(pre->second);
    }
    if (const auto post = r.part({"post", "rev", "r"})) v.post = post->second.empty() ? 0 : to_u64(post->second);
    if (const auto dev = r.part({"dev"})) v.dev = dev->second.empty() ? 0 : to_u64(dev->second);
    // Anything left over makes the whole text invalid, for example "1.2+build", instead of being
    // ignored.
    if (!r.done()) throw invalid();
    return v;
}

// Compares release numbers, then pre-release, post and dev, and stops at the first difference. The
// resulting order is 1.0.dev1 < 1.0a1.dev2 < 1.0a1 < 1.0rc1 < 1.0 < 1.0.post1.
int compare_versions(const Version& a, const Version& b)
{
    const std::size_t n = std::max(a.release.size(), b.release.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The shorter release is padded with zeros, so 1.2 and 1.2.0 compare equal.
        const std::uint64_t x = i < a.release.size() ? a.release[i] : 0;
        const std::uint64_t y = i < b.release.size() ? b.release[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    // A dev release of the plain release sorts before its pre-releases.
    const auto pre_key = [](const Version& v) -> std::pair<int, std::uint64_t> {
        // Phase 3 (no pre-release) would put 1.0.dev1 after 1.0a1, so it gets -1 here. 1.0a1.dev2
        // and 1.0.post1.dev1 keep their own phase, and the dev comparison below orders them.
        if (v.pre_phase == 3 && !v.post && v.dev) return {-1, 0};
        return {v.pre_phase, v.pre_number};
    };
    if (pre_key(a) != pre_key(b)) return pre_key(a) < pre_key(b) ? -1 : 1;
    // An absent post part is -1 and not 0, so that 1.0 sorts before 1.0.post0.
    const long long pa = a.post ? static_cast<long long>(*a.post) : -1;
    const long long pb = b.post ? static_cast<long long>(*b.post) : -1;
    if (pa != pb) return pa < pb ? -1 : 1;
    // No dev part sorts after any dev part.
    const auto dev_key = [](const Version& v) { return v.dev ? static_cast<long double>(*v.dev) : INFINITY; };
    if (dev_key(a) != dev_key(b)) return dev_key(a) < dev_key(b) ? -1 : 1;
    return 0;
}

// ---- Small module functions ------------------------------------------------------------------

const std::vector<std::string>& OFFICIAL_UPDATE_HOSTS()
{
    // Built once, on the first call, and kept until the program ends, so callers may hold the
    // reference.
    static const std::vector<std::string> hosts = {public_setup::OFFICIAL_WEB_HOST(), public_setup::OFFICIAL_WWW_HOST()};
    return hosts;
}

// Upper-case digits are refused, so a digest from outside must be lower-cased first, as
// _parse_manifest does.
bool re_full_sha256(std::string_view value)
{
    return value.size() == 64 &&
           std::all_of(value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool safe_version_text(std::string_view value)
{
    // Refusing a leading "." rules out "." and ".." as names; a leading "-" could be read as an
    // option on a command line.
    if (value.empty() || value.size() > 64 || value[0] == '.' || value[0] == '-') return false;
    return std::all_of(value.begin(), value.end(), [](char ch) {
        // std::isalnum is undefined for negative values, hence the unsigned char; the bound of
        // 0x80 keeps out bytes that some locales count as letters.
        const unsigned char c = ch;
        return (c < 0x80 && std::isalnum(c)) || c == '.' || c == '+' || c == '_' || c == '-';
    });
}

namespace {

// Finishes the context, so call it once, after the last update. The buffer fits SHA-256 only,
// which both callers set up; a longer digest would overrun it.
std::string hex_digest(EVP_MD_CTX* ctx)
{
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: the byte 0xA3 gives "a3".
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

}  // namespace

std::string file_sha256(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw_errno("cannot open", path);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> block(BLOCK_BYTES);
    while (true) {
        // The last block usually comes up short and sets both eof and fail, yet gcount still
        // reports its bytes, so they are hashed before the end is tested. A file of 1500000 bytes
        // arrives as 1048576 and then 451424.
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto n = in.gcount();
        if (n > 0) EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
        if (in.bad()) throw_errno("cannot read", path);
        if (n <= 0 || in.eof()) break;
    }
    return hex_digest(ctx.get());
}

std::string descriptor_sha256(int fd)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> block(BLOCK_BYTES);
    off_t at = 0;
    for (;;) {
        // pread takes an explicit position and leaves the descriptor's own offset alone, so others
        // may go on reading from the same descriptor. An interrupted call is repeated at the same
        // position, and a short read only moves `at` by what arrived.
        const ssize_t n = ::pread(fd, block.data(), block.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read");
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
        at += n;
    }
    return hex_digest(ctx.get());
}

// ---- UpgradeAgent: the online check ----------------------------------------------------------

UpgradeAgent::UpgradeAgent(web_link::WebLink api, seal_box::SignatureVerifier verifier, seal_box::SecureStateStore store,
                           std::string current_version, std::string app_id, std::string platform_name, std::string arch,
                           std::string channel, fs::path update_root, Clock clock, DownloadTiming download_timing)
    : api(std::move(api)), verifier(std::move(verifier)), store(std::move(store)),
      current_version(std::move(current_version)), app_id(std::move(app_id)), platform_name(std::move(platform_name)),
      arch(std::move(arch)), channel(std::move(channel)), update_root(std::move(update_root)),
      download_timing(download_timing), clock(std::move(clock))
{
}

// Turns a payload into a manifest or throws; it checks no signature, so callers verify first.
// Versions, digest and download URL must be present and valid, while the remaining fields may be
// missing and then keep their defaults.
UpdateManifest UpgradeAgent::_parse_manifest(const Json& payload)
{
    UpdateManifest m;
    for (const auto key : {"latest_version", "minimum_supported_version"}) {
        const Json* v = member(payload, key);
        if (!v || v->is_null()) throw errors::ValueError(std::string("Manifest thiếu ") + key + ".");
        const std::string text = text_of(*v);
        // Called only for its exception: the text is stored as received, but _decide can rely on
        // it being readable.
        parse_version(text);
        (std::string_view(key) == "latest_version" ? m.latest_version : m.minimum_supported_version) = text;
    }
    m.sha256 = text_case::ascii_lower(optional_text(payload, "sha256"));
    if (!re_full_sha256(m.sha256)) throw errors::ValueError("Manifest thiếu SHA-256 hợp lệ.");

    m.download_url = optional_text(payload, "download_url");
    {
        const std::string bad = "Download URL phải là HTTPS trên miền chính thức của ZELVAR.";
        web_link::UrlParts parts;
        try {
            parts = web_link::split_url(m.download_url);
        } catch (const errors::ValueError&) {
            // Replaces the parser's own error, so a URL that cannot be split gives the same
            // message as one on a foreign host.
            throw errors::ValueError(bad);
        }
        const std::string host = web_link::fold_host(parts.host);
        const auto& hosts = OFFICIAL_UPDATE_HOSTS();
        // The host must equal a listed one exactly after folding; a subdomain does not match. User
        // names and passwords in the URL are refused.
        if (parts.scheme != "https" || std::find(hosts.begin(), hosts.end(), host) == hosts.end() || parts.username ||
            parts.password)
            throw errors::ValueError(bad);
        if (parts.port) {
            const std::string& p = *parts.port;
            // Length and digits are tested before the conversion, so stoul sees five digits at
            // most. Port 70000 fails here with the port message; 8443 is a valid port but fails
            // the next test, as only 443 is accepted.
            if (p.size() > 5 || !std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); }) ||
                std::stoul(p) > 65535)
                throw errors::ValueError("Cổng trong Download URL không hợp lệ.");
            if (std::stoul(p) != 443) throw errors::ValueError(bad);
        }
        if (parts.path.empty() || parts.path[0] != '/') throw errors::ValueError(bad);
    }

    // A single string becomes one note and an array one note per element. Missing, null or empty
    // notes leave the list empty; an object or a non-zero number is refused.
    if (const Json* notes = member(payload, "release_notes"); notes && seal_box::truthy(*notes)) {
        if (notes->is_string()) m.release_notes.push_back(notes->get<std::string>());
        else if (notes->is_array())
            for (const auto& n : *notes) m.release_notes.push_back(text_of(n));
        else throw errors::ValueError("Manifest có release_notes không đọc được.");
    }
    if (const Json* v = member(payload, "mandatory")) m.mandatory = seal_box::truthy(*v);
    // Missing, null, zero, false and empty values leave size at 0, which means not given.
    if (const Json* v = member(payload, "size"); v && seal_box::truthy(*v)) {
        // Has to come before the integer test, which is also true for unsigned numbers; the signed
        // branch could not hold values above the int64 range.
        if (v->is_number_unsigned()) m.size = v->get<std::uint64_t>();
        else if (v->is_number_integer()) {
            if (v->get<std::int64_t>() < 0) throw errors::ValueError("Manifest có size không hợp lệ.");
            m.size = static_cast<std::uint64_t>(v->get<std::int64_t>());
        } else if (v->is_number_float()) {
            const double d = std::trunc(v->get<double>());
            // The negated form also refuses NaN. The limit lies below 2^64 (about 1.845e19), so
            // the cast that follows is defined.
            if (!(d >= 0 && d < 1.8e19)) throw errors::ValueError("Manifest có size không hợp lệ.");
            m.size = static_cast<std::uint64_t>(d);
        } else if (v->is_string()) {
            const std::string t = text_case::strip(v->get<std::string>());
            // Nineteen digits give at most 9999999999999999999, which still fits into 64 bits, so
            // stoull cannot overflow.
            if (t.empty() || t.size() > 19 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
                throw errors::ValueError("Manifest có size không hợp lệ.");
            m.size = std::stoull(t);
        } else if (v->is_boolean()) {
            m.size = 1;  // true reads as the number one
        } else {
            throw errors::ValueError("Manifest có size không hợp lệ.");
        }
    }
    m.published_at = optional_text(payload, "published_at");
    m.policy_expires_at = optional_text(payload, "policy_expires_at");
    std::string thumb = optional_text(payload, "signer_thumbprint");
    // Thumbprints are often written in groups: "ab cd 12" becomes "ABCD12".
    thumb.erase(std::remove(thumb.begin(), thumb.end(), ' '), thumb.end());
    m.signer_thumbprint = text_case::ascii_upper(thumb);
    return m;
}

void UpgradeAgent::_check_policy_target(const Json& payload) const
{
    const std::pair<std::string_view, const std::string*> asked[] = {
        {"app", &app_id}, {"platform", &platform_name}, {"arch", &arch}, {"channel", &channel}};
    for (const auto& [key, value] : asked) {
        const Json* given = member(payload, key);
        // Policies that do not name a field are taken as written for the request.
        if (!given || given->is_null()) continue;
        // Both sides are lower-cased, so a policy for "ARM64" fits an agent that asks for "arm64".
        if (text_case::ascii_lower(text_of(*given)) != text_case::ascii_lower(*value))
            throw errors::ValueError("Chính sách cập nhật không dành cho bản cài đặt này (" + std::string(key) + ").");
    }
}

// Compares the running version with the two in the manifest. A current version that cannot be read
// throws InvalidVersion, which both callers turn into a failed decision.
UpdateDecision UpgradeAgent::_decide(const UpdateManifest& manifest, bool offline) const
{
    const Version current = parse_version(current_version);
    const Version latest = parse_version(manifest.latest_version);
    const Version minimum = parse_version(manifest.minimum_supported_version);
    const bool available = compare_versions(current, latest) < 0;
    // Being below the minimum forces by itself; `mandatory` forces only while something newer
    // exists, otherwise an up-to-date program would be blocked. With current 1.4, latest 1.5 and
    // minimum 1.2, the update is optional unless mandatory is set.
    const bool forced = compare_versions(current, minimum) < 0 || (manifest.mandatory && available);
    UpdateDecision d;
    d.manifest = manifest;
    d.offline = offline;
    d.update_available = available;
    if (forced) {
        d.allowed = false;
        d.force_update = true;
        // Below the minimum with nothing newer published (a withdrawn release can leave the
        // latest one older than this): no version is named as the one to update to.
        d.message = available
                        ? "Phiên bản " + current_version + " không còn được hỗ trợ. Cần cập nhật lên " +
                              manifest.latest_version + "."
                        : "Phiên bản " + current_version + " không còn được hỗ trợ và chưa có bản mới hơn để cài.";
    } else {
        d.allowed = true;
        d.force_update = false;
        d.message = available ? "Có bản cập nhật mới." : "Ứng dụng đã mới nhất.";
    }
    return d;
}

UpdateDecision UpgradeAgent::check_startup() const
{
    const std::string prefix = "Không thể xác minh chính sách cập nhật: ";
    try {
        const web_link::Pairs query = {{"app", app_id}, {"platform", platform_name}, {"arch", arch}, {"channel", channel}};
        const Json envelope = api.get("/api/app/version", query);
        // The payload is a reference into `envelope`, which therefore has to stay alive and
        // unchanged until parsing is done.
        const Json& payload = verifier.verify(envelope);
        // A signature proves who wrote the policy, not that it was written for this
        // request. An older or expired policy received here stays accepted: only the
        // offline rules look at its age.
        _check_policy_target(payload);
        // Target check and parsing precede the save, so a policy that fails either one never
        // replaces the cached one.
        const UpdateManifest manifest = _parse_manifest(payload);
        try {
            Json record = Json::object();
            record["envelope"] = envelope;
            // Written outright, not as the maximum the offline check uses: after one online check,
            // a clock that once ran ahead no longer blocks offline starts.
            record["last_local_utc"] = clock();
            store.save(CACHE_NAME, record);
        } catch (const std::exception&) {
            // A cache that cannot be written must not end the program: the online
            // decision stands; the next online check writes it again.
        }
        return _decide(manifest, false);
    } catch (const web_link::NetworkUnavailable&) {
        // Only an unavailable network leads to the cache. An error answer from the service, a bad
        // signature or a policy for another target is reported as a failure and does not fall back
        // to an older policy.
        return _check_offline_policy();
    } catch (const web_link::ApiError& e) {
        return failure(prefix + e.message(), false);
    } catch (const errors::ValueError& e) {  // SignatureError, manifest errors, InvalidVersion
        return failure(prefix + e.what(), false);
    }
}

UpdateDecision UpgradeAgent::_check_offline_policy() const
{
    std::optional<Json> record;
    try {
        record = store.load(CACHE_NAME);
    } catch (const errors::Error& e) {
        // A state folder others could write to holds no record to trust: the check fails,
        // with the reason, as one without a record does.
        return failure(e.what(), true);
    } catch (const std::exception&) {
        record.reset();
    }
    // The presence test must come before operator[], which would insert a null member into the
    // record when "envelope" is missing.
    if (!record || record->empty() || !member(*record, "envelope") || !(*record)["envelope"].is_object())
        return failure("Cần Internet để kiểm tra phiên bản ứng dụng lần đầu.", true);
    try {
        // The signature is checked again on each offline start, since the file may have changed
        // since it was written.
        const Json& payload = verifier.verify((*record)["envelope"]);
        // The settings may have changed since the policy was cached.
        _check_policy_target(payload);
        const UpdateManifest manifest = _parse_manifest(payload);
        UpdateDecision decision = _decide(manifest, true);
        // A forced update blocks whatever the clock says, so it is returned with its own message
        // before the time rules and without touching the record.
        if (decision.force_update) return decision;
        const double now = clock();
        double last = 0;
        if (const Json* v = member(*record, "last_local_utc"); v && seal_box::truthy(*v)) {
            if (v->is_number()) last = v->get<double>();
            else if (v->is_string()) {
                try {
                    std::size_t used = 0;
                    const std::string t = text_case::strip(v->get<std::string>());
                    last = std::stod(t, &used);
                    // stod stops at the first character it cannot use, so "123abc" would otherwise
                    // pass as 123.
                    if (used != t.size()) throw std::invalid_argument("trailing");
                } catch (const std::exception&) {
                    throw errors::ValueError("Thời điểm dùng cuối trong bộ nhớ đệm không hợp lệ.");
                }
            } else if (v->is_boolean()) last = 1;
            else throw errors::ValueError("Thời điểm dùng cuối trong bộ nhớ đệm không hợp lệ.");
        }
        // A missing, zero, negative or NaN time is refused along with a clock set back. With last
        // = 10000, a current time of 9700 is still accepted and 9699 is not.
        if (!(last > 0) || now + ROLLBACK_TOLERANCE_SECONDS < last)
            throw errors::ValueError("Phát hiện thời gian Windows bị lùi.");
        // The policy is already expired at the very second it names.
        if (now >= clock_kit::utc_timestamp(manifest.policy_expires_at))
            throw errors::ValueError("Chính sách cập nhật offline đã hết hạn; cần kết nối Internet.");
        (*record)["last_local_utc"] = std::max(now, last);
        try {
            store.save(CACHE_NAME, *record);
        } catch (const std::exception&) {
            // Not writable: the decision stands; the stored value stays the older one.
        }
        return decision;
    } catch (const errors::ValueError& e) {
        return failure(e.what(), true);
    } catch (const std::exception& e) {
        // A cached record that cannot be read (a wrong kind of value) fails offline too.
        return failure(e.what(), true);
    }
}

std::string _default_json_text(const Json& value)
{
    // `true` selects ascii_only, so the text reads the same whatever ASCII-compatible encoding its
    // reader assumes.
    return seal_box::spaced_json(value, true);
}

}  // namespace upgrade_agent
