#pragma once
// Export of analysis results: CSV with a fixed header of 35 columns, or a JSON array of
// the records' export views. Plain functions with no state; callable from any thread.
//
// Both check every record before touching the destination and write through a
// temporary file that replaces the destination only once it is complete, so a failure
// leaves an earlier file intact.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/ordered.h"
#include "records/models.h"

namespace exporter {

// Writes `results` as CSV: UTF-8 with a byte-order mark, CRLF after every row, the 35
// export columns as header, RFC 4180 quoting, "True"/"False", reals in their shortest
// round-trip form, none as an empty field. Returns `destination` unchanged.
// Throws errors::ValueError "Khong co ket qua de xuat." for no results, errors::ValueError
// for an export key outside the 35 columns or a nested value, errors::RuntimeError when
// the file cannot be written (a missing folder is not created).
std::filesystem::path export_csv(std::span<const models::TrackResult> results,
                                 const std::filesystem::path& destination);

// Writes `results` as one JSON array of their export views (keys in the view's order),
// UTF-8, indent 2, non-ASCII text as itself, no trailing line break. Returns
// `destination` unchanged. Throws errors::ValueError "Khong co ket qua de xuat." for no
// results, errors::ValueError for a value JSON cannot hold (invalid UTF-8 text),
// errors::RuntimeError when the file cannot be written.
std::filesystem::path export_json(std::span<const models::TrackResult> results,
                                  const std::filesystem::path& destination);

// The file contents the two functions write, from export views (exposed for tests and
// for callers that want the text itself). Same checks and errors as above, minus I/O.
std::string csv_text(const std::vector<ordered::OrderedJson>& views);
std::string json_text(const std::vector<ordered::OrderedJson>& views);

}  // namespace exporter
