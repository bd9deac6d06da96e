#pragma once
// The metadata module's duration reader. It sits here, beside the container checks it
// needs and below the tag layer, so that the analysis reads a file's length without
// linking the tag writers; tags/metadata.h declares it to the tag layer's callers by
// including this header.
//
// Reentrant; callable from any thread (the analysis pool, and the relink scoring on the
// GUI thread, since it decodes nothing).

#include <optional>
#include <string>

namespace metadata {

// Length of the file in seconds, read from its container alone (no audio is decoded).
// nullopt when the file is missing, unreadable or not a regular file, its tags are over
// 64 MB, no container is recognised, or the container reports no positive length. Never
// throws for a problem of the file.
std::optional<double> read_audio_duration(const std::string& path);

}  // namespace metadata
