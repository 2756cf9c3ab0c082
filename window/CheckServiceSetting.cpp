// SPDX-License-Identifier: MIT
#include "window/CheckServiceSetting.h"

#include "platform/HttpClient.h"

#include <QCoreApplication>
#include <QSettings>
#include <QUrl>
#include <string>

namespace {

// QSettings reads the part before the slash as the group and the rest as the entry.
const QString kKey = QStringLiteral("Settings/CheckService");

QSettings::Status Write(const QString& url)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QLatin1String(kSettingsOrganization),
                       QCoreApplication::applicationName());
    // An empty URL removes the entry instead of storing an empty value.
    if (url.isEmpty())
        settings.remove(kKey);
    else
        settings.setValue(kKey, url);
    // Sync writes now, so that the status returned reflects whether the file could be written.
    settings.sync();
    return settings.status();
}

}  // namespace

bool IsCheckServiceURL(const QString& url)
{
    std::string host;
    std::string path;
    if (!platform::ParseUrl(url.toStdString(), host, path))
        return false;
    // Both checks must pass: the HTTP client must split the URL, and QUrl must see an http or
    // https scheme.
    const QString scheme = QUrl(url).scheme();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QString ReadCheckServiceSetting()
{
    const QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QLatin1String(kSettingsOrganization),
                             QCoreApplication::applicationName());
    // Trimming first lets a hand-edited value with spaces around it still pass the check.
    const QString url = settings.value(kKey).toString().trimmed();
    return IsCheckServiceURL(url) ? url : QString();
}

bool WriteCheckServiceSetting(const QString& url)
{
    return Write(url) == QSettings::NoError;
}
