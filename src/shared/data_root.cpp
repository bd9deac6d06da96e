/*
 * Asks Qt for the writable generic data location and appends the two constant names as nested
 * folders, converting them from UTF-8 views to QString.
 */
#include "shared/data_root.h"

#include <QDir>
#include <QStandardPaths>

namespace data_root {

QString user_data_root()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const auto name = [](std::string_view text) {
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    };
    return QDir(base).filePath(name(DATA_ROOT_ORGANISATION) + QLatin1Char('/') + name(DATA_ROOT_APPLICATION));
}

}  // namespace data_root
