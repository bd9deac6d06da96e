#include "shared/branding.h"

#include <cmath>
#include <limits>

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QString>

#include "shared/assets.h"

namespace branding {

namespace {

// Smallest icon edge the toolkit paints legibly; smaller requests are raised to it.
constexpr int kMinIconDimension = 16;
constexpr const char* kFallbackBackground = "#091217";
constexpr const char* kFallbackAccent = "#49f5c8";
// Outline width is one pixel per 32 of edge, at least 1.
constexpr int kOutlineDivisor = 32;
// Corner radius as a share of the edge.
constexpr double kCornerRadiusShare = 0.18;
// Font point size is one point per 7 pixels of edge, at least 7.
constexpr int kFontDivisor = 7;
constexpr int kMinFontPointSize = 7;

// A truncated score inside the band range; scores outside every band come back as nothing.
std::optional<int> truncated_score(double score)
{
    if (!std::isfinite(score)) return std::nullopt;
    const double whole = std::trunc(score);
    // Anything beyond int range is far outside every band; avoid the undefined conversion.
    if (whole < std::numeric_limits<int>::min() || whole > std::numeric_limits<int>::max()) return 0;
    return static_cast<int>(whole);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A decimal whole number with optional sign and surrounding white space, as integer
// conversion of text accepts it; nothing for any other text. Values too large for int
// saturate (they lie outside every band either way).
std::optional<int> parse_whole_number(std::string_view text)
{
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    text = text.substr(begin, end - begin);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    long long value = 0;
    constexpr long long kSaturation = 1'000'000'000LL;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = std::min(kSaturation, value * 10 + (c - '0'));
    }
    return static_cast<int>(negative ? -value : value);
}

std::optional<EnergyBandText> band_of(std::optional<int> value)
{
    const int v = value.value_or(0);
    for (const auto& band : KIVO_ENERGY_BANDS) {
        if (band.lower <= v && v <= band.upper) return EnergyBandText{std::string(band.code), std::string(band.descriptor)};
    }
    return std::nullopt;
}

std::string label_of(const std::optional<EnergyBandText>& band)
{
    if (!band) return std::string(NO_ENERGY_TEXT);
    return band->first + std::string(ENERGY_LABEL_SEPARATOR) + band->second;
}

std::string code_of(const std::optional<EnergyBandText>& band)
{
    return band ? band->first : std::string(NO_ENERGY_TEXT);
}

int icon_dimension(double size)
{
    if (!std::isfinite(size)) return kMinIconDimension;
    const double whole = std::trunc(size);
    // A cap far above any real icon keeps the int conversion defined.
    constexpr double kMaxIconDimension = 8192;
    return static_cast<int>(std::max<double>(kMinIconDimension, std::min(whole, kMaxIconDimension)));
}

}  // namespace

std::optional<EnergyBandText> kivo_energy_band(std::nullopt_t) { return std::nullopt; }
std::optional<EnergyBandText> kivo_energy_band(int score) { return band_of(score); }
std::optional<EnergyBandText> kivo_energy_band(double score)
{
    const auto value = truncated_score(score);
    if (!value) return std::nullopt;
    return band_of(value);
}
std::optional<EnergyBandText> kivo_energy_band(std::optional<int> score)
{
    return score ? band_of(*score) : std::nullopt;
}
std::optional<EnergyBandText> kivo_energy_band(std::optional<double> score)
{
    return score ? kivo_energy_band(*score) : std::nullopt;
}
std::optional<EnergyBandText> kivo_energy_band(std::string_view score)
{
    const auto value = parse_whole_number(score);
    if (!value) return std::nullopt;
    return band_of(value);
}

std::string kivo_energy_label(std::nullopt_t) { return std::string(NO_ENERGY_TEXT); }
std::string kivo_energy_label(int score) { return label_of(kivo_energy_band(score)); }
std::string kivo_energy_label(double score) { return label_of(kivo_energy_band(score)); }
std::string kivo_energy_label(std::optional<int> score) { return label_of(kivo_energy_band(score)); }
std::string kivo_energy_label(std::optional<double> score) { return label_of(kivo_energy_band(score)); }
std::string kivo_energy_label(std::string_view score) { return label_of(kivo_energy_band(score)); }

std::string kivo_energy_code(std::nullopt_t) { return std::string(NO_ENERGY_TEXT); }
std::string kivo_energy_code(int score) { return code_of(kivo_energy_band(score)); }
std::string kivo_energy_code(double score) { return code_of(kivo_energy_band(score)); }
std::string kivo_energy_code(std::optional<int> score) { return code_of(kivo_energy_band(score)); }
std::string kivo_energy_code(std::optional<double> score) { return code_of(kivo_energy_band(score)); }
std::string kivo_energy_code(std::string_view score) { return code_of(kivo_energy_band(score)); }

QIcon _fallback_brand_icon(double size)
{
    const int dimension = icon_dimension(size);
    QPixmap pixmap(dimension, dimension);
    pixmap.fill(QColor(kFallbackBackground));

    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(kFallbackAccent), std::max(1, dimension / kOutlineDivisor)));
    const double radius = kCornerRadiusShare * dimension;
    painter.drawRoundedRect(QRectF(1, 1, dimension - 2, dimension - 2), radius, radius);

    painter.setPen(QColor(kFallbackAccent));
    QFont font(QStringLiteral("Segoe UI"));
    font.setPointSize(std::max(kMinFontPointSize, dimension / kFontDivisor));
    font.setWeight(QFont::Bold);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("KIVO"));
    painter.end();
    return QIcon(pixmap);
}

QIcon zelvar_icon(double size)
{
    const int dimension = icon_dimension(size);
    const auto path = assets::asset_path(ZELVAR_LOGO_ASSET);
    QPixmap logo(QString::fromStdString(path.string()));
    if (logo.isNull()) return _fallback_brand_icon(dimension);
    return QIcon(logo.scaled(dimension, dimension, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

QIcon temporary_brand_icon(double size) { return zelvar_icon(size); }

}  // namespace branding
