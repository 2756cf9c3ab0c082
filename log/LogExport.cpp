// The log's pop-up menu and its copy, save and clear commands.

#include "log/LogExport.h"

#include "app/MainDlg.h"
#include "controls/ColorListBox.h"
#include "controls/Menu.h"
#include "log/LogModel.h"
#include "platform/Codepage.h"
#include "platform/Desktop.h"
#include "res/Resource.h"

#include <QFile>
#include <cstdio>

namespace {

class CStdioFile {
public:
    CStdioFile(const std::string& path, const char* mode) : m_file(std::fopen(path.c_str(), mode)) {}
    ~CStdioFile()
    {
        if (m_file)
            std::fclose(m_file);
    }
    CStdioFile(const CStdioFile&) = delete;
    CStdioFile& operator=(const CStdioFile&) = delete;

    std::FILE* Get() const { return m_file; }
    // Closes the file; false when buffered data could not be written.
    bool Close()
    {
        std::FILE* file = m_file;
        m_file = nullptr;
        return std::fclose(file) == 0;
    }

private:
    std::FILE* m_file;
};

QString Text(const char* utf8)
{
    return platform::FromCp950(platform::Cp950(utf8));
}

}  // namespace

std::string LogExportText(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines) {
        out += line;
        out += "\r\n";
    }
    return out;
}

std::string LogExportText(const CLogModel& log)
{
    std::vector<std::string> lines;
    for (int i = 0; i < log.GetCount(); ++i)
        lines.push_back(log.GetText(i));
    return LogExportText(lines);
}

SaveLogResult WriteLogFile(const std::string& path, std::string_view bytes)
{
    CStdioFile file(path, "wb");
    if (!file.Get())
        return SaveLogResult::CannotOpen;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.Get()) == bytes.size();
    const bool closed = file.Close();
    return written && closed ? SaveLogResult::Saved : SaveLogResult::CannotWrite;
}

void CMainDlg::OnContextMenu(QWidget*, QPoint point)
{
    CMenu menu;
    if (!menu.LoadMenu(res::IDR_LOG_MENU))
        return;
    QMenu* popup = menu.GetSubMenu(0);
    if (!popup)
        return;
    // The chosen item reaches the window as its command once the menu is closed.
    const int command = CMenu::CommandId(platform::Desktop().TrackPopupMenu(*popup, point));
    if (command != 0)
        OnCommand(command);
}

void CMainDlg::OnCopyLog()
{
    const std::string text = LogExportText(m_lstLog->Model());
    platform::Desktop().SetClipboardText(platform::FromCp950(text));
}

void CMainDlg::OnSaveLog()
{
    static const QString kTitle = Text("選取輸出檔案路徑與檔案名稱");
    static const QString kCannotOpen = Text("無法開啟檔案");
    static const QString kCannotWrite = Text("無法寫入檔案");

    platform::IDesktop::FileDialogRequest request;
    request.title = kTitle;
    request.initialName = QStringLiteral("trace.txt");
    request.filters = {Text("文字檔 (*.txt)"), Text("所有檔案 (*.*)")};
    request.confirmOverwrite = false;
    const QString path = platform::Desktop().ChooseFile(this, request);
    if (path.isEmpty())
        return;

    const std::string bytes = LogExportText(m_lstLog->Model());
    switch (WriteLogFile(QFile::encodeName(path).toStdString(), bytes)) {
    case SaveLogResult::Saved:
        break;
    case SaveLogResult::CannotOpen:
        platform::Desktop().MessageBox(this, kCannotOpen);
        break;
    case SaveLogResult::CannotWrite:
        platform::Desktop().MessageBox(this, kCannotWrite);
        break;
    }
}

void CMainDlg::OnClearLog()
{
    m_lstLog->ResetContent();
}
