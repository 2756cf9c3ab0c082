/*
 * Builds the program's window from its dialog template, binds the controls to members by id, and
 * wires a static command table to buttons, the port field and menu ids. DoModal calls Create,
 * which runs OnInitDialog once: the controls are built, a first data exchange binds and fills
 * them, and only then are the commands wired and the icons, links and banner set up. UpdateData
 * raises m_bInDataExchange so that the port field's own changes during an exchange do not run its
 * handler. Enter and Escape do nothing; the window closes through closeEvent, which waits while a
 * detection runs and removes the router mappings before closing.
 */
#include "app/MainDlg.h"

#include "app/DataExchange.h"
#include "app/DialogBuilder.h"
#include "controls/ColorListBox.h"
#include "controls/IconButton.h"
#include "controls/LinkStatic.h"
#include "platform/Codepage.h"
#include "res/DialogTemplate.h"
#include "res/Resource.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScopedValueRollback>
#include <QScreen>
#include <iterator>
#include <span>
#include <string_view>

using namespace res;

namespace {

QIcon LoadAppIcon(int id)
{
    return QIcon(QStringLiteral(":/res/icon%1.svg").arg(id));
}

}  // namespace

CMainDlg::CMainDlg(QWidget* pParent)
    : QDialog(pParent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_hIcon(LoadAppIcon(IDR_MAINFRAME))
{
}

CMainDlg::~CMainDlg() = default;

void CMainDlg::Create()
{
    // The guard makes a Create followed by DoModal initialise the window only once.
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
    // OnInitDialog relies on the first exchange to bind these control members before it calls
    // SetIcon and SetURL on them.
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
    // The factory creates the six controls of the window's own classes and returns nullptr for
    // every other id.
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
    // The commands are wired only after the build and the first exchange, because WireCommands
    // looks each control up by its id.
    WireCommands();

    // Centred in the screen's work area.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        // With a work area of 1920×1040 at the origin and a 600×400 window, the top-left corner
        // comes out at about (660, 320).
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }

    setWindowIcon(m_hIcon);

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
    // The logo is found by the object name "icon" followed by its id, among direct children only;
    // if it is not there, nothing is named.
    if (auto* logo = findChild<QLabel*>(QStringLiteral("icon%1").arg(IDI_LOGO), Qt::FindDirectChildrenOnly))
        logo->setAccessibleName(QStringLiteral("Quintaro 標誌"));

    m_strTraceHost = "dns.google";
    m_strEchoURL = "http://checkip.amazonaws.com/";

    m_nMaxHops = 10;
    m_nTimeout = 2500;
    m_bDetectDone = false;

    // The fields are read back first so that the state matches the controls; then the port is set
    // to 80 and shown.
    UpdateData(true);
    m_nPort = 80;
    UpdateData(false);

    // The banner and the usage text.
    static const std::string kUsageTitle = platform::Cp950("  【Velmora使用說明】");
    static const std::string kUsage[] = {
        platform::Cp950("1.請先執行 IP 檢測工作，取得本機IP的設定值，以及相對的網際網路 IP 位址。"),
        platform::Cp950("2.連外 IP 是您真正與網際網路聯接的IP位址，也就是ㄧ般所謂的真實IP。"),
        platform::Cp950("3.閘道 IP 位址則是透過路由追蹤方式，取得閘道 IP 以及其他相關資訊。"),
        platform::Cp950("4.本機 IP 則是您電腦的 IP 設定，通常為虛擬的 IP ，這在網際網路環境是無效的。"),
        platform::Cp950("5.若希望透過寬頻分享器或防火牆連上網際網路架站，您必須完成內外 IP 對應工作。"),
        platform::Cp950("6.完成各項服務或站台之 IP 對應之後，您可進行【內外 IP 對應測試】。"),
    };
    static const std::string kDeveloper = std::string(47, ' ') + platform::Cp950("程式開發：Quintaro 網路工具小組");
    static const std::string kCopyright = std::string(47, ' ') + "Copyright (C) 2026 Quintaro";
    static const std::string kLicence = std::string(47, ' ') + platform::Cp950("免費軟體，歡迎自由使用與散布");

    // The banner comes before the usage text, and a separator ends the block.
    AddBlueLine("%s", std::string(79, '*').c_str());
    AddOliveLine("%s", (std::string(55, ' ') + "Velmora Ver.1.0.1").c_str());
    AddOliveLine("%s", kDeveloper.c_str());
    AddOliveLine("%s", kCopyright.c_str());
    AddOliveLine("%s", kLicence.c_str());
    AddBlueLine("%s", std::string(81, '*').c_str());
    AddTealLine("%s", kUsageTitle.c_str());
    for (const std::string& line : kUsage)
        AddTealLine("%s", line.c_str());
    AddSeparatorLine();

    // The first control in tab order gets the focus.
    m_btnDetect->setFocus(Qt::OtherFocusReason);
    return true;
}

const CMainDlg::Command* CMainDlg::CommandTable(std::size_t& count)
{
    // The buttons and the port field are connected once by WireCommands, while menu ids are looked
    // up on every call to OnCommand.
    static const Command kCommands[] = {
        {CommandSource::ButtonClick, IDC_DETECT, &CMainDlg::OnDetect},
        {CommandSource::ButtonClick, IDC_MAPPING_TEST, &CMainDlg::OnMappingTest},
        {CommandSource::EditChange, IDC_PORT, &CMainDlg::OnPortChanged},
        {CommandSource::ButtonClick, IDC_LOCAL_TEST, &CMainDlg::OnLocalTest},
        {CommandSource::MenuCommand, ID_LOG_CLEAR, &CMainDlg::OnClearLog},
        {CommandSource::MenuCommand, ID_LOG_COPY, &CMainDlg::OnCopyLog},
        {CommandSource::MenuCommand, ID_LOG_SAVE, &CMainDlg::OnSaveLog},
        {CommandSource::MenuCommand, ID_ROUTER_OPEN_PORT, &CMainDlg::OpenRouterPort},
        {CommandSource::MenuCommand, ID_ROUTER_CLOSE_PORT, &CMainDlg::CloseRouterPort},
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
        // Only MenuCommand entries are searched, and the first entry with the id wins.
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

// An empty OnOK and OnCancel make Enter and Escape leave the window open.
void CMainDlg::OnOK() {}

void CMainDlg::OnCancel() {}

void CMainDlg::OnClose()
{
    // The router mappings are removed before the dialog closes.
    RemoveRouterMappings();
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
    // A close during a detection run takes effect once the run has returned.
    if (m_bDetectRunning) {
        // The request is remembered and the event is ignored, so the window stays open until the
        // run returns.
        m_bCloseRequested = true;
        event->ignore();
        return;
    }
    OnClose();
    event->accept();
}

void CMainDlg::contextMenuEvent(QContextMenuEvent* event)
{
    // A request from the keyboard carries no pointer position: (-1, -1).
    const bool fromKeyboard = event->reason() == QContextMenuEvent::Keyboard;
    OnContextMenu(nullptr, fromKeyboard ? QPoint(-1, -1) : event->globalPos());
}
