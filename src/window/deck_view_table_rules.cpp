// Display texts of a table row, the sort keys and order, the search folding and the reveal
// command.

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextDocument>
#include <QTimeZone>
#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "shared/branding.h"
#include "shared/camelot.h"
#include "widgets/widgets.h"
#include "window/deck_view_constants.h"
#include "window/deck_view_rules.h"

namespace deck_view {

namespace {

bool is_plain_ascii(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() >= 0x80) return false;
    return true;
}

}  // namespace

// ---- Sorting ----

std::pair<int, int> camelot_sort_key(const QString& value)
{
    static const QRegularExpression code(QStringLiteral("^(1[0-2]|[1-9])([AB])$"));
    const auto match = code.match(value.trimmed().toUpper());
    if (!match.hasMatch()) return NO_CAMELOT_SORT_KEY;
    return {match.captured(1).toInt(), match.captured(2) == u"A" ? 0 : 1};
}

std::vector<std::size_t> sorted_record_order(const std::vector<const models::TrackResult*>& records, int column,
                                             bool descending)
{
    std::vector<std::size_t> keyed;
    std::vector<std::size_t> unkeyed;
    // Keys are computed once per record; a sort of 20 000 rows would fold each name ~30 times.
    if (column == TRACK_COLUMN_INDEX) {
        // The time added decides nearly every comparison: a name is folded only for a record
        // that ties on it, and then once (folding all 20 000 names took tens of milliseconds).
        std::vector<QString> names(records.size());
        std::vector<char> folded(records.size(), 0);
        const auto name = [&](std::size_t i) -> const QString& {
            if (!folded[i]) {
                names[i] = searchable_text(display_file_name(records[i]->path));
                folded[i] = 1;
            }
            return names[i];
        };
        // The order of (time added, folded name) pairs.
        const auto less = [&](std::size_t a, std::size_t b) {
            if (records[a]->added_at < records[b]->added_at) return true;
            if (records[b]->added_at < records[a]->added_at) return false;
            // Plain code-unit comparison: no locale collation, as the stored order expects.
            return name(a) < name(b);
        };
        keyed.resize(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) keyed[i] = i;
        std::stable_sort(keyed.begin(), keyed.end(),
                         [&](std::size_t a, std::size_t b) { return descending ? less(b, a) : less(a, b); });
        return keyed;
    }
    if (column == 4) {
        std::vector<QString> keys(records.size());
        // A library holds a few dozen distinct keys: each is folded once.
        QHash<QString, QString> folded;
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (records[i]->musical_key.empty()) {
                unkeyed.push_back(i);
            } else {
                const QString text = qs(records[i]->musical_key);
                auto known = folded.constFind(text);
                if (known == folded.constEnd()) known = folded.insert(text, searchable_text(text));
                keys[i] = *known;
                keyed.push_back(i);
            }
        }
        std::stable_sort(keyed.begin(), keyed.end(), [&](std::size_t a, std::size_t b) {
            return descending ? keys[b] < keys[a] : keys[a] < keys[b];
        });
    } else {
        std::vector<std::pair<int, int>> keys(records.size());
        // A few dozen distinct codes: each is parsed once.
        QHash<QString, std::pair<int, int>> parsed;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const QString code = qs(records[i]->camelot);
            auto known = parsed.constFind(code);
            if (known == parsed.constEnd()) known = parsed.insert(code, camelot_sort_key(code));
            keys[i] = *known;
            (keys[i] == NO_CAMELOT_SORT_KEY ? unkeyed : keyed).push_back(i);
        }
        std::stable_sort(keyed.begin(), keyed.end(), [&](std::size_t a, std::size_t b) {
            return descending ? keys[b] < keys[a] : keys[a] < keys[b];
        });
    }
    keyed.insert(keyed.end(), unkeyed.begin(), unkeyed.end());
    return keyed;
}

// ---- Row order and selection ----

std::vector<int> row_targets(const QStringList& row_keys, const QStringList& order)
{
    QHash<QString, int> place;
    place.reserve(order.size());
    for (qsizetype i = 0; i < order.size(); ++i) place.insert(order[i], static_cast<int>(i));
    std::vector<int> targets(static_cast<std::size_t>(row_keys.size()), -1);
    std::vector<char> taken(static_cast<std::size_t>(order.size()), 0);
    std::vector<std::size_t> unplaced;
    int placed = 0;
    for (qsizetype row = 0; row < row_keys.size(); ++row) {
        const auto it = place.constFind(row_keys[row]);
        if (it == place.constEnd() || taken[static_cast<std::size_t>(*it)]) {
            unplaced.push_back(static_cast<std::size_t>(row));
            continue;
        }
        taken[static_cast<std::size_t>(*it)] = 1;
        targets[static_cast<std::size_t>(row)] = *it;
        ++placed;
    }
    // Keys of `order` without a row leave gaps; the placed rows close up over them, keeping
    // their order, so the targets are a permutation of the rows.
    if (placed < order.size()) {
        std::vector<int> closed(static_cast<std::size_t>(order.size()), -1);
        int next = 0;
        for (qsizetype i = 0; i < order.size(); ++i)
            if (taken[static_cast<std::size_t>(i)]) closed[static_cast<std::size_t>(i)] = next++;
        for (int& target : targets)
            if (target >= 0) target = closed[static_cast<std::size_t>(target)];
    }
    int next = placed;
    for (const std::size_t row : unplaced) targets[row] = next++;
    return targets;
}

// ---- Search ----

QString searchable_text(const QString& value)
{
    // Most names are ASCII; their full case folding is plain lower-casing and they carry no
    // marks, so they skip ICU (one filter keystroke folds every row of the table).
    if (is_plain_ascii(value)) return value.toLower();
    icu::UnicodeString text(reinterpret_cast<const UChar*>(value.utf16()), static_cast<int32_t>(value.size()));
    text.foldCase(U_FOLD_CASE_DEFAULT);  // full folding: ß -> ss
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return value.toCaseFolded();
    icu::UnicodeString decomposed = nfd->normalize(text, status);
    if (U_FAILURE(status)) return value.toCaseFolded();
    QString out;
    out.reserve(decomposed.length());
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 cp = decomposed.char32At(i);
        i += U16_LENGTH(cp);
        if (u_getCombiningClass(cp) != 0) continue;
        if (U_IS_BMP(cp)) {
            out.append(QChar(static_cast<char16_t>(cp)));
        } else {
            out.append(QChar(static_cast<char16_t>(U16_LEAD(cp))));
            out.append(QChar(static_cast<char16_t>(U16_TRAIL(cp))));
        }
    }
    return out;
}

QString track_haystack(const models::TrackResult& result)
{
    return QStringList{display_file_name(result.path), qs(result.musical_key), qs(result.camelot),
                       qs(result.quality.codec), qs(result.quality.label())}
        .join(u' ');
}

// ---- Row texts ----

QString display_file_name(const std::string& path)
{
    const QString text = qs(path);
    const qsizetype slash = text.lastIndexOf(u'/');
#ifdef Q_OS_WIN
    const qsizetype back = text.lastIndexOf(u'\\');
    return text.mid(std::max(slash, back) + 1);
#else
    return text.mid(slash + 1);
#endif
}

bool is_existing_regular_file(const std::string& path)
{
    const QFileInfo info(qs(path));
    return info.exists() && info.isFile();
}

QString format_duration(std::optional<double> seconds)
{
    if (!seconds || !std::isfinite(*seconds)) return QStringLiteral("—");
    const long long whole = static_cast<long long>(std::trunc(*seconds));
    // Python's // and % floor; durations are never negative, but keep the sign rule.
    long long minutes = whole / 60;
    long long rest = whole % 60;
    if (rest < 0) {
        rest += 60;
        minutes -= 1;
    }
    return QStringLiteral("%1:%2").arg(minutes).arg(rest, 2, 10, QLatin1Char('0'));
}

QString format_added_date(double timestamp)
{
    // Older saved lists carry no real date; anything before 2001-09-09 is such a mark.
    if (!(timestamp >= 1000000000.0)) return QStringLiteral("—");
    // The local zone is looked up once per process: converting to local time asks the C
    // library, which (with no TZ set) reads the zone file again on every call, and a restore
    // or a redraw converts one date per row.
    static const QTimeZone local_zone = QTimeZone::systemTimeZone();
    const auto seconds = static_cast<qint64>(std::floor(timestamp));
    const QDateTime when = local_zone.isValid() ? QDateTime::fromSecsSinceEpoch(seconds, local_zone)
                                                : QDateTime::fromSecsSinceEpoch(seconds).toLocalTime();
    return when.toString(QStringLiteral("dd/MM/yyyy"));
}

QString confidence_percent(double confidence)
{
    return QString::number(static_cast<long long>(numeric::round_half_even(confidence * 100.0)));
}

QString format_bpm_text(std::optional<double> bpm)
{
    return qs(models::format_bpm(bpm));
}

QString energy_format_from_data(const QString& data)
{
    const QString folded = (data.isEmpty() ? QStringLiteral("numeric") : data).toCaseFolded();
    if (folded == u"letter" || folded == u"code" || folded == u"letters") return QStringLiteral("letter");
    return QStringLiteral("numeric");
}

QString format_energy_display(std::optional<int> score, const QString& energy_format, bool detailed)
{
    if (!score) return QStringLiteral("—");
    if (energy_format == u"letter")
        return qs(detailed ? branding::kivo_energy_label(*score) : branding::kivo_energy_code(*score));
    return QString::number(*score);
}

QString energy_tooltip(std::optional<int> score)
{
    if (!score) return QStringLiteral("Chưa có Kivo Energy; hãy phân tích track.");
    return QStringLiteral("Kivo Energy: ") + qs(branding::kivo_energy_label(*score)) + QStringLiteral(" · điểm ") +
           QString::number(*score) + QStringLiteral("/10 — giúp nhận biết độ mạnh của track.");
}

QString shown_file_name(const QString& file_name, bool present)
{
    return present ? file_name : QStringLiteral("⚠  ") + file_name;
}

QString bpm_tooltip(const std::string& note)
{
    return note.empty() ? QStringLiteral("Chưa có thông tin beatgrid; hãy phân tích track.") : qs(note);
}

QString confidence_text(std::optional<double> confidence)
{
    return confidence ? confidence_percent(*confidence) + QStringLiteral("%") : QStringLiteral("—");
}

QString confidence_tooltip(std::optional<double> confidence)
{
    return confidence ? QStringLiteral("Độ tin cậy Key: ") + confidence_percent(*confidence) + QStringLiteral("%")
                      : QStringLiteral("Chưa có độ tin cậy Key.");
}

ProgressCell progress_cell(bool analyzed, bool running, const std::string& error)
{
    ProgressCell cell;
    cell.failed = !error.empty() && !running;
    if (analyzed) {
        cell.text = QStringLiteral("100%");
        cell.tooltip = QStringLiteral("Đã phân tích 100%");
    } else if (running) {
        cell.text = QStringLiteral("0%");
        cell.tooltip = QStringLiteral("Track đang chờ phân tích.");
    } else if (cell.failed) {
        // A failed track must not look like one still waiting for its turn.
        cell.text = QStringLiteral("Lỗi");
        cell.tooltip = QStringLiteral("Phân tích không thành công.");
    } else {
        cell.text = QStringLiteral("—");
        cell.tooltip = QStringLiteral("Track đang chờ phân tích.");
    }
    if (cell.failed) cell.tooltip += u'\n' + record_error_line(error);
    return cell;
}

QString record_error_line(const std::string& error)
{
    return error.empty() ? QString() : QStringLiteral("Lỗi: ") + qs(error);
}

QStringList fixed_column_sample_texts(int column)
{
    const QString none = QStringLiteral("—");
    switch (column) {
        case PROGRESS_COLUMN_INDEX:
            return {QStringLiteral("100%"), QStringLiteral("0%"), QStringLiteral("Lỗi"), none};
        case 3:
            // Tempo digits share one width in the faces the sheet asks for; 888.8 stands for any.
            return {format_bpm_text(888.8), none};
        case 4: {
            QStringList keys{none};
            for (int number = 1; number <= 12; ++number)
                for (const char letter : {'A', 'B'}) {
                    const auto [root, mode] = camelot::from_camelot(std::to_string(number) + letter);
                    keys << qs(camelot::display_key(root, mode));
                }
            return keys;
        }
        case CAMELOT_COLUMN_INDEX:
            return {QStringLiteral("12A"), QStringLiteral("12B"), none};
        case 6:
            return {confidence_text(1.0), none};
        case 7: {
            QStringList energies{none};
            for (int score = 1; score <= 10; ++score)
                for (const QString& format : {QStringLiteral("letter"), QStringLiteral("numeric")})
                    energies << format_energy_display(score, format);
            return energies;
        }
        case 8:
            // Mixes and recordings run past 100 minutes; the format has no hour field.
            return {format_duration(599.0 * 60.0 + 59.0), none};
        case 9: {
            QStringList marks;
            models::AudioQuality low;
            low.spectral_cutoff_hz = models::LOW_QUALITY_CUTOFF_HZ - 100.0;
            models::AudioQuality good;
            good.spectral_cutoff_hz = models::LOW_QUALITY_CUTOFF_HZ;
            models::AudioQuality pending;
            pending.state = "pending";
            models::AudioQuality failed;
            failed.state = "error";
            models::AudioQuality unknown;
            for (const auto* quality : {&low, &good, &pending, &failed, &unknown}) marks << qs(quality->indicator());
            return marks;
        }
        default:
            return {};
    }
}

std::pair<QColor, QColor> camelot_chip_palette(const QString& camelot)
{
    const std::pair<QColor, QColor> neutral{QColor(qs(CAMELOT_CHIP_NEUTRAL_BACKGROUND)),
                                            QColor(qs(CAMELOT_CHIP_NEUTRAL_FOREGROUND))};
    const QString code = camelot.trimmed().toUpper();
    if (code.isEmpty()) return neutral;
    bool ok = false;
    const int number = code.left(code.size() - 1).trimmed().toInt(&ok);
    if (!ok) return neutral;
    const QChar letter = code.back();
    if (number < 1 || number > 12 || (letter != u'A' && letter != u'B')) return neutral;
    QColor background(qs(widgets::KivoWheel::COLORS[static_cast<std::size_t>(number % 12)]));
    // Minor codes sit on the lighter inner ring of the wheel.
    if (letter == u'A') background = background.lighter(112);
    return {background, CAMELOT_CHIP_FOREGROUND};
}

QString plain_tooltip(const QString& text)
{
    if (!Qt::mightBeRichText(text)) return text;
    // On a block: Qt's rich text keeps lines unbroken only where a block says so, and a
    // tooltip shown as rich text is laid out at a fixed width that would break a long name.
    return QStringLiteral("<qt><div style=\"white-space: pre\">") + text.toHtmlEscaped() +
           QStringLiteral("</div></qt>");
}

// ---- Import ----

bool has_audio_extension(const QString& file_name)
{
    const qsizetype dot = file_name.lastIndexOf(u'.');
    if (dot < 0) return false;
    const QString suffix = file_name.mid(dot).toLower();
    return std::any_of(AUDIO_EXTENSIONS.begin(), AUDIO_EXTENSIONS.end(),
                       [&](std::string_view known) { return suffix == qs(known); });
}

// ---- Reveal ----

RevealCommand explorer_select_command(const QString& path)
{
#if defined(Q_OS_MACOS)
    return {QStandardPaths::findExecutable(QStringLiteral("open")), {QStringLiteral("-R"), path}};
#elif defined(Q_OS_WIN)
    return {QStandardPaths::findExecutable(QStringLiteral("explorer.exe")),
            {QStringLiteral("/select,") + QDir::toNativeSeparators(path)}};
#else
    // The opener has no "select this file" form; it shows the folder that holds the file.
    const QFileInfo info(path);
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    return {QStandardPaths::findExecutable(QStringLiteral("xdg-open")), {folder}};
#endif
}

}  // namespace deck_view
