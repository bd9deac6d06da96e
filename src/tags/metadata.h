#pragma once
// Tags, file naming and audio facts of one audio file.
//
// Everything here is synchronous and keeps no state beyond constant tables. The tag
// writers, renames and file actions belong to the GUI thread; read_audio_duration and
// read_audio_quality are reentrant and may run on pool threads.

#include <optional>
#include <string>

namespace metadata {

// ---------------------------------------------------------------------------------------
// Audio facts

// Length of the file in seconds, read from its container alone (no audio is decoded).
// nullopt when the file is missing or unreadable, no container is recognised, or the
// container reports no positive length. Never throws for a problem of the file.
std::optional<double> read_audio_duration(const std::string& path);

}  // namespace metadata
