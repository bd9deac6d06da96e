// ZIP staging: any archive bytes. Whatever happens, nothing may appear outside the
// destination and no link inside it may resolve outside.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "updates/upgrade_agent.h"

namespace fs = std::filesystem;

// Writes the input to an archive, extracts it under small limits, then inspects the disk. Archive,
// destination and an empty sibling folder share one work folder that lives as long as the process,
// so each run first clears the previous one's results. A broken rule ends in abort(), which a
// fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One work folder per run, removed when the program ends (the seed runs of the suite
    // leave nothing behind).
    struct WorkFolder {
        fs::path path;
        WorkFolder()
        {
            const fs::path temp = fs::temp_directory_path() / "zelvar-fuzz-zip-XXXXXX";
            std::string tmpl = temp.string();
            // mkdtemp replaces the trailing X characters in place, so tmpl names the real folder
            // only after this call.
            if (!::mkdtemp(tmpl.data())) std::abort();
            path = tmpl;
        }
        ~WorkFolder()
        {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    static const WorkFolder work;
    const fs::path& base = work.path;
    const fs::path package = base / "in.zip";
    const fs::path dest = base / "stage";
    const fs::path outside = base / "outside";
    fs::remove_all(dest);
    fs::remove_all(outside);
    fs::create_directories(dest);
    fs::create_directories(outside);
    {
        std::ofstream out(package, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    upgrade_agent::ExtractLimits limits;
    limits.max_total_bytes = 1u << 20;
    limits.max_entries = 1000;
    try {
        // A std::exception is an ordinary refusal; the checks below still run, because a partial
        // extraction must obey them too.
        upgrade_agent::safe_extract_zip(package, dest, limits);
    } catch (const std::exception&) {
    }
    for (const auto& entry : fs::directory_iterator(base)) {
        const auto name = entry.path().filename();
        if (name != "in.zip" && name != "stage" && name != "outside") std::abort();
    }
    if (!fs::is_empty(outside)) std::abort();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dest, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_symlink()) {
            const fs::path real = fs::weakly_canonical(it->path(), ec);
            // Both sides are resolved, since the temporary folder may itself lie behind a link. A
            // link to the sibling folder gives "../outside" and aborts; one to stage/a gives "a"
            // and passes.
            const auto rel = real.lexically_relative(fs::weakly_canonical(dest));
            if (!ec && (rel.empty() || *rel.begin() == "..")) std::abort();
        }
    }
    return 0;
}
