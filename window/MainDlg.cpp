// SPDX-License-Identifier: MIT
#include "window/MainDlg.h"

#include "window/CheckServiceSetting.h"
#include "window/DataExchange.h"
#include "window/DialogBuilder.h"
#include "window/controls/ColorListBox.h"
#include "window/controls/IconButton.h"
#include "window/controls/LinkStatic.h"
#include "window/controls/Menu.h"
#include "log/LogExport.h"
#include "log/LogModelSink.h"
#include "log/LogWriter.h"
#include "platform/desktop/Desktop.h"
#include "platform/Codepage.h"
#include "window/res/ArtworkIconEngine.h"
#include "window/res/DialogTemplate.h"
#include "window/res/Resource.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScopedValueRollback>
#include <QScreen>
#include <QTimer>
#include <chrono>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string_view>

using namespace res;

namespace {

// A text of the window in the characters that code page 950 can hold.
QString Text(const char* utf8)
{
    return platform::FromCp950(platform::Cp950(utf8));
}

// The window's names for what its advice points to: its buttons and its menu.
const CAdviceWording& WindowWording()
{
    static const CAdviceWording kWording{
        "按下【測試內外IP對應】按鈕",
        "本機測試",
        "「移除路由器上的測試通訊埠」命令或 velmora-cli close %d ",
    };
    return kWording;
}

}  // namespace

CMainDlg::CMainDlg(QWidget* pParent)
    : QDialog(pParent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_hIcon(CArtworkIconEngine::Icon(IDR_MAINFRAME)),
      m_pEngine(new CEngineThread(this))
{
    connect(m_pEngine, &CEngineThread::LineWritten, this, &CMainDlg::OnLineWritten);
    connect(m_pEngine, &CEngineThread::AdviceGiven, this, &CMainDlg::OnAdviceGiven);
    connect(m_pEngine, &CEngineThread::FindingsReported, this, &CMainDlg::OnFindingsChanged);
    connect(m_pEngine, &CEngineThread::PermanentLeaseQuestion, this, &CMainDlg::OnPermanentLeaseQuestion);
    connect(m_pEngine, &CEngineThread::CommandFinished, this, &CMainDlg::OnRunFinished);
}

CMainDlg::~CMainDlg()
{
    // Nothing of the engine's reaches a window that is going; the engine's
    // session ends with its thread (forwards removed, listeners stopped).
    m_pEngine->disconnect(this);
    m_pEngine->EndSession();
}

void CMainDlg::EndSession()
{
    m_pEngine->EndSession();
}

void CMainDlg::Create()
{
    if (m_bCreated)
        return;
    m_bCreated = true;
    OnInitDialog();
}

int CMainDlg::DoModal()
{
    Create();
    return exec();
}

void CMainDlg::DoDataExchange(CDataExchange* pDX)
{
    DDX_Control(pDX, IDC_LOCAL_TEST, m_btnLocalTest);
    DDX_Control(pDX, IDC_MAIL_LINK, m_lnkMail);
    DDX_Control(pDX, IDC_WEB_LINK, m_lnkWeb);
    DDX_Control(pDX, IDC_MAPPING_TEST, m_btnMappingTest);
    DDX_Control(pDX, IDC_DETECT, m_btnDetect);
    DDX_Control(pDX, IDC_LOG, m_lstLog);
    DDX_Text(pDX, IDC_LOCAL_IP, m_strLocalIP);
    DDX_Text(pDX, IDC_PUBLIC_IP, m_strPublicIP);
    DDX_Text(pDX, IDC_GATEWAY_IP, m_strGatewayIP);
    DDX_Text(pDX, IDC_PORT, m_nPort);
}

bool CMainDlg::UpdateData(bool bSaveAndValidate)
{
    // The exchange's own changes of the port field are not commands.
    QScopedValueRollback<bool> guard(m_bInDataExchange, true);
    CDataExchange dx(*this, bSaveAndValidate);
    try {
        DoDataExchange(&dx);
    } catch (const CDataExchangeFailure&) {
        return false;
    }
    return true;
}

bool CMainDlg::OnInitDialog()
{
    // The controls of template 102; six of them are of the window's own classes.
    CDialogBuilder builder(MainDialogTemplate());
    builder.Build(*this, [](const DialogControl& control, QWidget* parent) -> QWidget* {
        const QString caption = QString::fromUtf8(control.caption.data(), static_cast<int>(control.caption.size()));
        switch (control.id) {
        case IDC_DETECT:
        case IDC_MAPPING_TEST:
        case IDC_LOCAL_TEST:
            return new CIconButton(caption, control.style, parent);
        case IDC_WEB_LINK:
        case IDC_MAIL_LINK:
            return new CLinkStatic(caption, parent);
        case IDC_LOG:
            return new CColorListBox(parent);
        default:
            return nullptr;
        }
    });
    UpdateData(false);
    WireCommands();

    // Centred in the screen's work area.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }

    // The desktop's icon for the window is not part of its first frame; on X11
    // it is drawn at four sizes, so it follows the first paint.
    connect(this, &CMainDlg::FirstPainted, this, [this] { setWindowIcon(m_hIcon); });

    m_btnDetect->SetIcon(IDR_MAINFRAME, 48, 48);
    m_btnMappingTest->SetIcon(IDI_MAPPING_TEST, 48, 48);
    m_btnLocalTest->SetIcon(IDI_LOCAL_TEST, 16, 16);
    m_btnLocalTest->ModifyStyle(style::BS_LEFT, style::BS_RIGHT);

    m_lnkWeb->SetURL(QStringLiteral("http://www.quintaro.com/"));
    m_lnkMail->SetURL(QStringLiteral("Mailto:support@quintaro.com"));
    // The links take the keyboard focus last, after every field and button.
    setTabOrder(m_btnLocalTest, m_lnkWeb);
    setTabOrder(m_lnkWeb, m_lnkMail);

    // Names for screen readers where no caption gives one.
    m_lstLog->setAccessibleName(QStringLiteral("訊息記錄"));
    if (auto* logo = findChild<QLabel*>(QStringLiteral("icon%1").arg(IDI_LOGO), Qt::FindDirectChildrenOnly))
        logo->setAccessibleName(QStringLiteral("Quintaro 標誌"));

    // The trace host, the echo page and the trace's bounds of every run.
    m_settings = CEngineSettings{};
    m_strCheckServiceURL = ReadCheckServiceSetting().toStdString();

    UpdateData(true);
    m_nPort = 80;
    UpdateData(false);

    m_pEngine->RunHere([](CVelmoraEngine& engine) { engine.WriteBanner(); });

    // The first control in tab order gets the focus.
    m_btnDetect->setFocus(Qt::OtherFocusReason);
    return true;
}

const CMainDlg::Command* CMainDlg::CommandTable(std::size_t& count)
{
    static const Command kCommands[] = {
        {CommandSource::ButtonClick, IDC_DETECT, &CMainDlg::OnDetect},
        {CommandSource::ButtonClick, IDC_MAPPING_TEST, &CMainDlg::OnMappingTest},
        {CommandSource::EditChange, IDC_PORT, &CMainDlg::OnPortChanged},
        {CommandSource::ButtonClick, IDC_LOCAL_TEST, &CMainDlg::OnLocalTest},
        {CommandSource::MenuCommand, ID_LOG_CLEAR, &CMainDlg::OnClearLog},
        {CommandSource::MenuCommand, ID_LOG_COPY, &CMainDlg::OnCopyLog},
        {CommandSource::MenuCommand, ID_LOG_SAVE, &CMainDlg::OnSaveLog},
        {CommandSource::MenuCommand, ID_ROUTER_OPEN_PORT, &CMainDlg::OnOpenRouterPort},
        {CommandSource::MenuCommand, ID_ROUTER_CLOSE_PORT, &CMainDlg::OnCloseRouterPort},
        {CommandSource::MenuCommand, ID_CHECK_FROM_OUTSIDE, &CMainDlg::OnCheckFromOutside},
        {CommandSource::MenuCommand, ID_SET_CHECK_SERVICE, &CMainDlg::OnSetCheckServiceCommand},
    };
    count = std::size(kCommands);
    return kCommands;
}

void CMainDlg::WireCommands()
{
    std::size_t count = 0;
    const Command* commands = CommandTable(count);
    for (const Command& command : std::span(commands, count)) {
        QWidget* control = CDialogBuilder::Control(*this, command.id);
        if (command.source == CommandSource::ButtonClick) {
            if (auto* button = qobject_cast<QAbstractButton*>(control))
                connect(button, &QAbstractButton::clicked, this, [this, command] { (this->*command.handler)(); });
        } else if (command.source == CommandSource::EditChange) {
            if (auto* edit = qobject_cast<QLineEdit*>(control))
                connect(edit, &QLineEdit::textChanged, this, [this, command] {
                    if (!m_bInDataExchange)
                        (this->*command.handler)();
                });
        }
    }
}

bool CMainDlg::OnCommand(int id)
{
    std::size_t count = 0;
    const Command* commands = CommandTable(count);
    for (const Command& command : std::span(commands, count)) {
        if (command.source == CommandSource::MenuCommand && command.id == id) {
            (this->*command.handler)();
            return true;
        }
    }
    return false;
}

void CMainDlg::OnPortChanged()
{
    UpdateData(true);
}

void CMainDlg::OnOK() {}

void CMainDlg::OnCancel() {}

void CMainDlg::OnClose()
{
    if (m_bClosing)
        return;
    m_bClosing = true;
    // What the cancelled command still sends is not shown: the user has left it.
    if (m_bRunning) {
        m_pEngine->Cancel();
        return;
    }
    FinishClose();
}

void CMainDlg::FinishClose()
{
    if (m_tmrRouterRenewal)
        m_tmrRouterRenewal->stop();
    // The forwards that this window opened are removed before it goes, each
    // removal bounded by the router client; the window keeps painting meanwhile.
    // (After the session has ended, the engine has removed them already.)
    if (!m_bCleanupStarted && !m_findings.m_routerMappings.All().empty()) {
        m_bCleanupStarted = true;
        if (StartRun([](CVelmoraEngine& engine) { engine.RemoveRouterMappings(); }))
            return;
    }
    QDialog::reject();
}

void CMainDlg::reject()
{
    // Escape and the dialog manager's cancel do nothing; only the close command
    // closes the window.
    OnCancel();
}

void CMainDlg::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        OnOK();
        event->accept();
        return;
    case Qt::Key_Escape:
        OnCancel();
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void CMainDlg::closeEvent(QCloseEvent* event)
{
    // The window goes once its command has ended and its forwards are removed
    // (FinishClose), not at once.
    event->ignore();
    OnClose();
}

void CMainDlg::contextMenuEvent(QContextMenuEvent* event)
{
    // A request from the keyboard carries no pointer position: (-1, -1).
    const bool fromKeyboard = event->reason() == QContextMenuEvent::Keyboard;
    OnContextMenu(nullptr, fromKeyboard ? QPoint(-1, -1) : event->globalPos());
}

void CMainDlg::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
    if (m_bPainted)
        return;
    m_bPainted = true;
    // The window paints before its controls in the same pass; the pass has ended
    // when the event loop takes the queued signal.
    QTimer::singleShot(0, this, &CMainDlg::FirstPainted);
}

CEngineSettings CMainDlg::Settings() const
{
    CEngineSettings settings = m_settings;
    settings.m_nPort = m_nPort;
    settings.m_ePermanentLeases = PermanentLeases::Ask;
    if (!m_strCheckServiceURL.empty())
        settings.m_strCheckServiceURL = m_strCheckServiceURL;
    return settings;
}

bool CMainDlg::StartRun(CEngineThread::Job job)
{
    if (m_bRunning || !m_pEngine->Post(std::move(job)))
        return false;
    m_bRunning = true;
    // The three buttons are disabled while a command runs, so that no second
    // command starts inside it; the focus comes back to the button that had it.
    QWidget* focus = QApplication::focusWidget();
    m_pFocusBeforeRun = nullptr;
    for (QWidget* button : std::initializer_list<QWidget*>{m_btnDetect, m_btnMappingTest, m_btnLocalTest}) {
        if (!button)
            continue;
        if (button == focus)
            m_pFocusBeforeRun = button;
        button->setEnabled(false);
    }
    // Over this window only: other programs keep their own cursor.
    setCursor(Qt::BusyCursor);
    return true;
}

void CMainDlg::OnRunFinished()
{
    if (!m_bRunning)
        return;
    m_bRunning = false;
    for (QWidget* button : std::initializer_list<QWidget*>{m_btnDetect, m_btnMappingTest, m_btnLocalTest})
        if (button)
            button->setEnabled(true);
    if (m_pFocusBeforeRun)
        m_pFocusBeforeRun->setFocus(Qt::OtherFocusReason);
    m_pFocusBeforeRun = nullptr;
    unsetCursor();
    Q_EMIT RunFinished();
    if (m_bClosing) {
        FinishClose();
    } else if (m_bRenewalPending) {
        m_bRenewalPending = false;
        OnRenewalTimer();
    }
}

void CMainDlg::AddLogLine(const std::string& text, LogColor color, LogKind kind)
{
    m_lstLog->SetCurSel(CLogModelSink::Append(m_lstLog->Model(), text, color, kind));
}

void CMainDlg::AddAdvice(const CAdvice& advice)
{
    CLogWriter writer(*this);
    WriteAdvice(writer, advice, WindowWording());
}

void CMainDlg::OnLineWritten(const QByteArray& text, quint32 color, LogKind kind)
{
    // What the cancelled command still sends is not shown: the user has left it.
    if (m_bClosing && !m_bCleanupStarted)
        return;
    AddLogLine(text.toStdString(), color, kind);
}

void CMainDlg::OnAdviceGiven(const CAdvice& advice)
{
    if (m_bClosing && !m_bCleanupStarted)
        return;
    AddAdvice(advice);
}

void CMainDlg::OnFindingsChanged(const CEngineFindings& findings)
{
    // The findings are the engine's, so they are taken even while closing: the
    // clean-up goes by the forwards that the engine holds.
    m_findings = findings;
    m_strPublicIP = findings.m_strPublicIP;
    m_strGatewayIP = findings.m_strGatewayIP;
    m_strLocalIP = findings.m_strLocalIP;
    if (!m_bClosing)
        UpdateData(false);
    UpdateRenewal();
}

void CMainDlg::UpdateRenewal()
{
    if (m_findings.m_routerMappings.All().empty()) {
        if (m_tmrRouterRenewal)
            m_tmrRouterRenewal->stop();
        return;
    }
    if (!m_tmrRouterRenewal) {
        m_tmrRouterRenewal = new QTimer(this);
        connect(m_tmrRouterRenewal, &QTimer::timeout, this, &CMainDlg::OnRenewalTimer);
    }
    // The leases are renewed at half their length.
    if (!m_tmrRouterRenewal->isActive() && !m_bClosing)
        m_tmrRouterRenewal->start(std::chrono::seconds(kRouterLeaseSeconds / 2));
}

void CMainDlg::OnRenewalTimer()
{
    if (m_bClosing)
        return;
    if (m_bRunning) {
        m_bRenewalPending = true;
        return;
    }
    StartRun([](CVelmoraEngine& engine) { engine.RenewRouterMappings(); });
}

bool CMainDlg::AskPermanentLease(std::uint16_t port)
{
    return platform::Desktop().AskYesNo(
        this, QString::fromUtf8("路由器只接受永久的轉送：通訊埠 %1 的轉送不會在一小時後自動到期，"
                                "Velmora 會在視窗關閉時移除它；若 Velmora 未能移除，必須以「移除路由器上的測試通訊埠」"
                                "命令或 velmora-cli close %1 移除。\n\n是否仍要開啟永久的轉送？")
                  .arg(port));
}

void CMainDlg::OnPermanentLeaseQuestion(quint16 port, CEngineThread::Answer answer)
{
    answer->set_value(!m_bClosing && AskPermanentLease(port));
}

void CMainDlg::OnDetect()
{
    StartRun([settings = Settings()](CVelmoraEngine& engine) { engine.Detect(settings); });
}

void CMainDlg::OnMappingTest()
{
    UpdateData(false);
    StartRun([settings = Settings()](CVelmoraEngine& engine) { engine.MappingTest(settings); });
}

void CMainDlg::OnLocalTest()
{
    UpdateData(false);
    StartRun([settings = Settings()](CVelmoraEngine& engine) { engine.LocalTest(settings); });
}

void CMainDlg::OnOpenRouterPort()
{
    StartRun([settings = Settings()](CVelmoraEngine& engine) { engine.OpenRouterPort(settings); });
}

void CMainDlg::OnCloseRouterPort()
{
    StartRun([settings = Settings()](CVelmoraEngine& engine) { engine.CloseRouterPort(settings); });
}

void CMainDlg::OnCheckFromOutside()
{
    // Without a service the dialog for one comes first; the check runs once one is set.
    if (Settings().m_strCheckServiceURL.empty() && !OnSetCheckService())
        return;
    const CEngineSettings settings = Settings();
    if (settings.m_strCheckServiceURL.empty())
        return;
    StartRun([settings](CVelmoraEngine& engine) { engine.CheckFromOutside(settings); });
}

void CMainDlg::OnSetCheckServiceCommand()
{
    OnSetCheckService();
}

bool CMainDlg::OnSetCheckService()
{
    static const QString kNoService = Text("尚未設定外部檢測服務。\n");
    static const QString kLabel = Text("外部檢測服務（velmora-server）的網址，以 http:// 或 https:// 開頭；\n"
                                       "留空表示不使用外部檢測服務：");
    static const QString kBadURL = Text("「%1」不是有效的外部檢測服務網址：網址必須以 http:// 或 https:// 開頭，"
                                        "並包含主機名稱。設定未變更。");
    static const QString kCannotWrite = Text("無法寫入設定檔，外部檢測服務的設定未變更。");

    platform::IDesktop::TextRequest request;
    request.title = Text("設定外部檢測服務");
    request.label = (Settings().m_strCheckServiceURL.empty() ? kNoService : QString()) + kLabel;
    request.text = QString::fromStdString(m_strCheckServiceURL);
    request.accessibleName = Text("外部檢測服務網址");
    QString typed;
    if (!platform::Desktop().AskText(this, request, typed))
        return false;
    const QString url = typed.trimmed();
    if (!url.isEmpty() && !IsCheckServiceURL(url)) {
        platform::Desktop().MessageBox(this, kBadURL.arg(url));
        return false;
    }
    if (!WriteCheckServiceSetting(url)) {
        platform::Desktop().MessageBox(this, kCannotWrite);
        return false;
    }
    m_strCheckServiceURL = url.toStdString();
    return true;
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
    // Replacing a file the user already has loses it: the dialog asks first.
    request.confirmOverwrite = true;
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
