#pragma once

#include "detect/RouterMappings.h"
#include "log/LogColor.h"

#include <QDialog>
#include <QIcon>
#include <QPoint>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct RouterAnswer;
class CColorListBox;
class CDataExchange;
class CIconButton;
class CLinkStatic;
class CTimeServerPorts;
class QTimer;

// The program's only window: the log, the three address fields, the port field,
// the three buttons and the two links, built from dialog template 102. It owns
// the state of one run of the tool; every command runs synchronously on the
// window's thread. Members of a subsystem live in that subsystem's folder
// (detect/, net/, log/).
class CMainDlg : public QDialog {
    Q_OBJECT
public:
    explicit CMainDlg(QWidget* pParent = nullptr);
    ~CMainDlg() override;

    // Creates the window's controls and runs the initialisation, without showing
    // the window. DoModal does this itself when it has not been done.
    void Create();
    // Runs the window until it is closed; returns the dialog's result.
    int DoModal();

    // Shows the state in the controls (false) or reads the controls back into it
    // (true). False when a field does not validate.
    bool UpdateData(bool bSaveAndValidate = true);

    // --- message log (log/LogWriter.cpp) ---
    // A time-stamped line in the given colour; `text` is the finished line.
    void AddTimedLine(const std::string& text, int red, int green, int blue);
    // Lines without time stamp in fixed colours; the text is a printf format.
    void AddTealLine(const char* format, ...);
    void AddBlueLine(const char* format, ...);
    void AddOliveLine(const char* format, ...);
    void AddSeparatorLine();

    // --- log export and pop-up menu (log/LogExport.cpp) ---
    void OnContextMenu(QWidget* pWnd, QPoint point);
    void OnCopyLog();
    void OnSaveLog();
    void OnClearLog();

    // --- address detection (detect/) ---
    void OnDetect();
    void RunDetection();
    bool GetLocalAddress(std::string& strAddress);
    bool GetPublicAddress(std::string& strAddress);
    std::string ParsePublicAddress(const std::string& strPage);
    std::string TraceGateway();

    // --- the router: diagnosis and the test port's mapping (detect/RouterMapping.cpp) ---
    // The block after a completed detection run: the router's answer and what it
    // and the trace tell about the NAT in front of this computer.
    void WriteNatDiagnosis(const RouterAnswer& router);
    // The advice after a failed mapping test.
    void AddNatLoopbackAdvice();
    // Removes one mapping and says so; true when the router removed it.
    bool RemoveRouterMapping(platform::RouterProtocol protocol, std::uint16_t port);
    // Removes every mapping that this window opened (when it closes).
    void RemoveRouterMappings();
    // Renews the lease of every mapping that this window opened, and forgets
    // those that have lapsed or that another program now holds. The renewal
    // timer runs it at half the lease while the window has mappings.
    void RenewRouterMappings();

    // --- port-mapping test (net/) ---
    // What became of the listener that the last test press started.
    enum class TimeServerState {
        Listening,  // it listens, or an earlier listener of this window holds the port
        PortTaken,  // another program listens on the port
        Failed,     // nothing of ours listens: m_nTimeServerError says why
    };
    void StartTimeServer();
    void OnMappingTest();
    void OnLocalTest();
    void TestPublicConnection();

    // --- router port mapping (detect/RouterMapping.cpp) ---
    // Asks the router to forward the TCP port m_nPort to this computer, or to
    // remove that forward; m_bRouterPortOk tells whether the router did.
    void OpenRouterPort();
    void CloseRouterPort();

    // Dispatches a menu command by its id, as the command table routes it. False
    // when the table has no such command.
    bool OnCommand(int id);

    // --- window state ---
    bool m_bDetectDone = false;
    CIconButton* m_btnLocalTest = nullptr;
    CLinkStatic* m_lnkMail = nullptr;
    CLinkStatic* m_lnkWeb = nullptr;
    CIconButton* m_btnMappingTest = nullptr;
    CIconButton* m_btnDetect = nullptr;
    CColorListBox* m_lstLog = nullptr;
    std::string m_strLocalIP;
    std::string m_strPublicIP;
    std::string m_strGatewayIP;
    int m_nPort = 0;
    int m_nTimeout = 2500;
    int m_nMaxHops = 10;
    std::string m_strEchoURL;
    std::string m_strTraceHost;
    QIcon m_hIcon;
    bool m_bRouterPortOk = false;
    TimeServerState m_timeServerState = TimeServerState::Listening;
    // The error number that kept the last listener from listening; -1 when its
    // thread could not be started or did not report in time.
    int m_nTimeServerError = 0;
    // What the last OpenRouterPort came to, for velmora-cli's verdict.
    enum class RouterPortOutcome { Failed, Opened, OpenedOtherPort, AlreadyForwarded, PermanentDeclined };
    RouterPortOutcome m_eRouterPortOutcome = RouterPortOutcome::Failed;
    // A router that takes only permanent leases: the window asks the user,
    // velmora-cli goes by its --permanent option.
    enum class PermanentLeases { Ask, Allow, Refuse };
    PermanentLeases m_ePermanentLeases = PermanentLeases::Ask;
    // The ports that this window's time-reply listeners hold (net/).
    std::shared_ptr<CTimeServerPorts> m_pTimeServers;
    // The address that answered each hop of the last route trace, "" for none.
    std::vector<std::string> m_vecTraceHops;
    CRouterMappings m_routerMappings;
    QTimer* m_tmrRouterRenewal = nullptr;  // runs while m_routerMappings holds any

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual bool OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    void OnClose();
    void OnPortChanged();

    void reject() override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // The command table: every user action of the window and the handler it runs.
    enum class CommandSource { ButtonClick, EditChange, MenuCommand };
    struct Command {
        CommandSource source;
        int id;
        void (CMainDlg::*handler)();
    };
    static const Command* CommandTable(std::size_t& count);
    void WireCommands();

    bool m_bCreated = false;
    bool m_bInDataExchange = false;
    bool m_bDetectRunning = false;   // a detection run is under way
    bool m_bCloseRequested = false;  // the close command came during that run
};
