#pragma once
// Small ZIP archives written with libzip, hostile ones included (names are stored raw).

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <zip.h>

namespace zip_fixtures {

struct Entry {
    std::string name;     // stored as given: "../x", "/abs", "a\\b" are all possible
    std::string content;  // file bytes, or the target of a link
    unsigned mode = 0644;
    bool link = false;
};

inline void write_zip(const std::filesystem::path& path, const std::vector<Entry>& entries, bool store = false)
{
    int err = 0;
    zip_t* z = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open");
    for (const auto& e : entries) {
        zip_int64_t index;
        if (!e.name.empty() && e.name.back() == '/') {
            index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // libzip keeps the buffer until zip_close: copy it into the source.
            zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
            index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
        }
        if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
        const unsigned type = e.link ? 0120000 : (!e.name.empty() && e.name.back() == '/') ? 0040000 : 0100000;
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>((type | e.mode) << 16));
        if (store) zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close");
}

}  // namespace zip_fixtures
