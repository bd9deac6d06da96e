#pragma once
// The per-user data folder of the program: the encrypted state store ("security") and the
// downloaded updates ("updates") live below it. It keeps the maker's and product's former
// names ("Velmora", "Pellarin") so that installations from before the rename find their
// state again; it is therefore not Qt's default folder for the application object, which
// carries the current names.

#include <QString>

namespace data_root {

inline constexpr const char* DATA_ORGANISATION_NAME = "Velmora";
inline constexpr const char* DATA_APPLICATION_NAME = "Pellarin";
inline constexpr const char* SECURITY_FOLDER = "security";
inline constexpr const char* UPDATES_FOLDER = "updates";

// The platform's per-user application-data folder for application "Pellarin" of
// organisation "Velmora": <generic data location>/Velmora/Pellarin (on Linux
// $XDG_DATA_HOME/Velmora/Pellarin, on macOS ~/Library/Application Support/Velmora/Pellarin).
// Absolute, with '/' separators. Looking it up creates nothing. Needs no application object.
QString user_data_root();

// <user_data_root>/security and <user_data_root>/updates; nothing is created.
QString security_folder();
QString updates_folder();

}  // namespace data_root
