#pragma once
// Receives the addresses that code hands to the desktop, so no browser starts:
//   UrlCatcher catcher;
//   QDesktopServices::setUrlHandler("https", &catcher, "open");

#include <QList>
#include <QObject>
#include <QUrl>

namespace test_support {

class UrlCatcher : public QObject {
    Q_OBJECT
   public:
    QList<QUrl> urls;
   public slots:
    void open(const QUrl& url) { urls.append(url); }
};

}  // namespace test_support
