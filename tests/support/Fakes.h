#pragma once

#include "platform/Clock.h"
#include "platform/Desktop.h"
#include "platform/Startup.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace testing_support {

// Records message boxes and clipboard texts instead of showing them; answers the
// file dialog with a preset path. `onMessageBox` runs inside the box's call.
class FakeDesktop final : public platform::IDesktop {
public:
    void MessageBox(QWidget*, const QString& text) override
    {
        messages.push_back(text);
        if (onMessageBox)
            onMessageBox(text);
    }
    QString ChooseFile(QWidget*, const FileDialogRequest& request) override
    {
        requests.push_back(request);
        return chosenPath;
    }
    bool SetClipboardText(const QString& text) override
    {
        clipboard.push_back(text);
        return clipboardAvailable;
    }
    bool OpenUrl(const QString& target) override
    {
        openedUrls.push_back(target);
        return true;
    }

    QStringList messages;
    std::function<void(const QString&)> onMessageBox;
    std::vector<FileDialogRequest> requests;
    QString chosenPath;
    QStringList clipboard;
    bool clipboardAvailable = true;
    QStringList openedUrls;
};

// A clock that stands still at a chosen local time.
class FakeClock final : public platform::IClock {
public:
    std::time_t Now() override { return now; }
    std::tm LocalTime(std::time_t) override { return local; }

    std::time_t now = 1700000000;
    std::tm local{.tm_sec = 3, .tm_min = 5, .tm_hour = 9, .tm_mday = 1, .tm_mon = 0, .tm_year = 126};
};

class FakeStartup final : public platform::IStartup {
public:
    bool SocketInit() override { ++socketInitCalls; return socketInit; }
    bool OleInit() override { ++oleInitCalls; return oleInit; }
    bool ThreadFrameworkInit() override { return threadFrameworkInit; }

    bool socketInit = true;
    bool oleInit = true;
    bool threadFrameworkInit = true;
    int socketInitCalls = 0;
    int oleInitCalls = 0;
};

}  // namespace testing_support
