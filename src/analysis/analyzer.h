#pragma once
// The one entry point that analyses an audio file: decode, tempo, key, energy, record.

#include <functional>
#include <string>

#include "base/ordered.h"
#include "records/models.h"

namespace analyzer {

// Called with a whole number 0..100 at each progress step, on the analysing thread.
using ProgressCallback = std::function<void(int)>;

// Messages of the entry's own checks (the path text follows the first).
inline constexpr const char* FILE_NOT_FOUND_MESSAGE = "Khong tim thay file: ";
inline constexpr const char* TOO_SHORT_MESSAGE = "File qua ngan de phan tich (can it nhat 1 giay).";
inline constexpr const char* SILENT_MESSAGE = "File chi co im lang, khong the phan tich.";

// Passes `value` to the callback cut toward zero and held in 0..100; nothing without one.
void report(const ProgressCallback& progress_callback, double value);

// Analyses the file at `path` (text, relative to the working folder or absolute) and
// returns a complete record, its values rounded for storage. Reports 5, 20, 45, 75, 95
// and 100. When `diagnostics` is given (an object), it receives a detailed account of the
// analysis; the key decision then draws extra evidence, so its confidence, ambiguity and
// even key may differ from an analysis without a map.
// Throws errors::RuntimeError "Khong tim thay file: <resolved path>" for a missing file or
// a folder, errors::ValueError for a track under one second or a silent one, and lets the
// decoder's and the stages' errors pass unchanged. Reentrant: safe on several threads.
models::TrackResult analyze_file(const std::string& path, const ProgressCallback& progress_callback = {},
                                 ordered::OrderedJson* diagnostics = nullptr);

}  // namespace analyzer
