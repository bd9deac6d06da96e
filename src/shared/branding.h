#pragma once
// The words the product presents itself with, the four public energy bands, and the
// application icon made from the packaged logo.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <QIcon>

namespace branding {

inline constexpr std::string_view BRAND_NAME = "ZELVAR";
inline constexpr std::string_view BRAND_TAGLINE = "ZELVAR — Phân tích Key, BPM & Kivo Energy cho DJ";
inline constexpr std::string_view KIVO_WHEEL_LABEL = "Kivo Wheel";
inline constexpr std::string_view DECKMARK_LABEL = "Deckmark";
inline constexpr std::string_view KIVO_KEY_LABEL = "Kivo Key";
inline constexpr std::string_view KIVO_ENERGY_LABEL = "Kivo Energy";
inline constexpr std::string_view ZELVAR_LOGO_ASSET = "zelvar-logo.png";
inline constexpr std::string_view ZELVAR_ICON_ASSET = "zelvar.ico";
inline constexpr std::string_view MIGRATION_NOTICE_SETTING = "ui/zelvar_brand_migration_notice_v1";
inline constexpr std::string_view MIGRATION_NOTICE_TITLE = "TARNOV nay là ZELVAR";
inline constexpr std::string_view MIGRATION_NOTICE_BODY =
    "TARNOV nay mang tên ZELVAR. Chỉ thương hiệu thay đổi — dữ liệu và mọi tính năng hiện tại "
    "của bạn vẫn được giữ nguyên như trước.";

// Text shown for a score that has no band (em dash).
inline constexpr std::string_view NO_ENERGY_TEXT = "—";
// Separator between a band's code and descriptor: blank, middle dot, blank.
inline constexpr std::string_view ENERGY_LABEL_SEPARATOR = " · ";

struct EnergyBand {
    int lower;  // inclusive
    int upper;  // inclusive
    std::string_view code;
    std::string_view descriptor;
};

// Searched in this order; together they cover 1..10 without overlap.
inline constexpr std::array<EnergyBand, 4> KIVO_ENERGY_BANDS = {{
    {1, 3, "A-", "LOWEST"},
    {4, 5, "A+", "LOW"},
    {6, 8, "AA", "HIGH"},
    {9, 10, "AAA", "VERY HIGH"},
}};

// (code, descriptor) of the band holding a score, or nothing.
// The score is an energy rating in any of the forms callers hold it in:
//   - absent (nullopt): no band;
//   - a real: truncated toward zero first (3.99 -> 3, 0.5 -> 0); NaN and infinities: no band;
//   - text: a decimal whole number with optional sign and surrounding white space ("7", " +9 ");
//     any other text ("7.5", "9.0", "", "high"): no band.
// Never throws.
using EnergyBandText = std::pair<std::string, std::string>;
std::optional<EnergyBandText> kivo_energy_band(std::nullopt_t);
std::optional<EnergyBandText> kivo_energy_band(int score);
std::optional<EnergyBandText> kivo_energy_band(double score);
std::optional<EnergyBandText> kivo_energy_band(std::optional<int> score);
std::optional<EnergyBandText> kivo_energy_band(std::optional<double> score);
std::optional<EnergyBandText> kivo_energy_band(std::string_view score);

// "AA · HIGH" for a banded score, else "—". Accepts the same score forms; never throws.
std::string kivo_energy_label(std::nullopt_t);
std::string kivo_energy_label(int score);
std::string kivo_energy_label(double score);
std::string kivo_energy_label(std::optional<int> score);
std::string kivo_energy_label(std::optional<double> score);
std::string kivo_energy_label(std::string_view score);

// "AA" for a banded score, else "—". Accepts the same score forms; never throws.
std::string kivo_energy_code(std::nullopt_t);
std::string kivo_energy_code(int score);
std::string kivo_energy_code(double score);
std::string kivo_energy_code(std::optional<int> score);
std::string kivo_energy_code(std::optional<double> score);
std::string kivo_energy_code(std::string_view score);

// Application icon: the packaged logo (assets::asset_path(ZELVAR_LOGO_ASSET)) scaled smoothly
// to fit a box of max(16, trunc(size)) pixels, keeping its aspect ratio; the painted fallback
// of _fallback_brand_icon when the logo cannot be read. Nothing is cached.
// GUI thread only (makes QPixmaps). Needs a QGuiApplication.
QIcon zelvar_icon(double size = 64);

// The same icon as zelvar_icon(size).
QIcon temporary_brand_icon(double size = 64);

// The painted fallback: a max(16, trunc(size)) square of "#091217" with a rounded "#49f5c8"
// outline and "KIVO" centred in bold "Segoe UI". Identical pixels on every call. GUI thread only.
QIcon _fallback_brand_icon(double size);

}  // namespace branding
