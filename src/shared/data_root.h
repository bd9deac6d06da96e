#pragma once
// The per-user data folder of the program: the saved track list, the encrypted state store
// ("security") and the update files ("updates") live below it. Its names are those of the
// first product release, so every later release keeps finding the same folder.

#include <QString>
#include <string_view>

namespace data_root {

inline constexpr std::string_view DATA_ROOT_ORGANISATION = "Velmora";
inline constexpr std::string_view DATA_ROOT_APPLICATION = "Pellarin";

// <platform per-user data folder>/Velmora/Pellarin: ~/.local/share/Velmora/Pellarin (or
// $XDG_DATA_HOME/Velmora/Pellarin) on Linux, ~/Library/Application Support/Velmora/Pellarin
// on macOS, %LOCALAPPDATA%/Velmora/Pellarin on Windows. Deliberately not the folder Qt
// derives from the application object's names. Looking it up creates nothing. Never throws.
QString user_data_root();

}  // namespace data_root
