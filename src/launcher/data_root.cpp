#include "launcher/data_root.h"

#include <QDir>
#include <QStandardPaths>

namespace data_root {

QString user_data_root()
{
    // The generic location is the same whatever names the application object carries, so the
    // folder does not move when the application is renamed again.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir::cleanPath(base + QLatin1Char('/') + QLatin1String(DATA_ORGANISATION_NAME) + QLatin1Char('/') +
                           QLatin1String(DATA_APPLICATION_NAME));
}

QString security_folder()
{
    return user_data_root() + QLatin1Char('/') + QLatin1String(SECURITY_FOLDER);
}

QString updates_folder()
{
    return user_data_root() + QLatin1Char('/') + QLatin1String(UPDATES_FOLDER);
}

}  // namespace data_root
