// SPDX-License-Identifier: MIT
#pragma once

#include "engine/EngineFindings.h"
#include "engine/EngineSettings.h"
#include "log/LogColor.h"
#include "log/LogSink.h"
#include "window/EngineThread.h"

#include <QDialog>
#include <QIcon>
#include <QPoint>
#include <QPointer>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class CColorListBox;
class CDataExchange;
class CIconButton;
class CLinkStatic;
class QTimer;

// The program's only window: the log, the three address fields, the port field,
// the three buttons and the two links, built from dialog template 102. It holds
// the engine's thread (CEngineThread), which owns the engine: a handler posts
// the command with the user's settings and returns, and the lines, advice and
// findings come back as queued signals, so the window never stops painting or
// answering. The window shows the findings; it keeps no engine state of its own.
class CMainDlg : public QDialog, private ILogSink {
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

    // --- log export and pop-up menu ---
    void OnContextMenu(QWidget* pWnd, QPoint point);
    void OnCopyLog();
    void OnSaveLog();
    void OnClearLog();

    // --- the commands, each run on the engine thread ---
    void OnDetect();
    void OnMappingTest();
    void OnLocalTest();
    void OnOpenRouterPort();
    void OnCloseRouterPort();
    // The outside check of the test port, with the check service of the settings
    // file; without one it offers the service's dialog first.
    void OnCheckFromOutside();
    // The dialog for the check service's URL: an http or https URL or nothing,
    // stored in the settings file at once. False when nothing was changed.
    bool OnSetCheckService();

    // Whether a command is under way on the engine thread (the three buttons are
    // disabled meanwhile).
    bool IsRunning() const { return m_bRunning; }

    // What the engine found, as its last report gave it.
    const CEngineFindings& Findings() const { return m_findings; }

    // Ends the session at once, without the event loop: the engine's forwards
    // are removed (bounded) and its listeners stopped. For the session's end
    // under the window (the application quits, the display is lost).
    void EndSession();

    // Dispatches a menu command by its id, as the command table routes it. False
    // when the table has no such command.
    bool OnCommand(int id);

    // --- window state ---
    CIconButton* m_btnLocalTest = nullptr;
    CLinkStatic* m_lnkMail = nullptr;
    CLinkStatic* m_lnkWeb = nullptr;
    CIconButton* m_btnMappingTest = nullptr;
    CIconButton* m_btnDetect = nullptr;
    CColorListBox* m_lstLog = nullptr;
    QIcon m_hIcon;
    QTimer* m_tmrRouterRenewal = nullptr;  // runs while the engine holds forwards on the router

    // The fields: the three addresses as shown and the port of the tests.
    std::string m_strLocalIP;
    std::string m_strPublicIP;
    std::string m_strGatewayIP;
    int m_nPort = 0;
    // The rest of what the user chose, handed to each command with m_nPort.
    CEngineSettings m_settings;
    // The check service of the settings file (Settings/CheckService), read when the
    // window is created; empty: the build's default, if any. The mapping test asks
    // it after its own connection.
    std::string m_strCheckServiceURL;

Q_SIGNALS:
    // A command that ran on the engine thread has ended and its results are in.
    void RunFinished();
    // The window's first paint has reached the screen; sent once, from the event
    // loop, for what start-up can put off until then.
    void FirstPainted();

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
    void paintEvent(QPaintEvent* event) override;

    // A router that takes only permanent leases: whether the user wants one anyway.
    bool AskPermanentLease(std::uint16_t port);

private:
    // The command table: every user action of the window and the handler it runs.
    enum class CommandSource { ButtonClick, EditChange, MenuCommand };
    struct Command {
        CommandSource source;
        int id;
        void (CMainDlg::*handler)();
    };
    static const Command* CommandTable(std::size_t& count);
    void OnSetCheckServiceCommand();
    void WireCommands();

    // The log list is the window's log sink; advice names the window's controls.
    void AddLogLine(const std::string& text, LogColor color, LogKind kind) override;
    void AddAdvice(const CAdvice& advice) override;
    // The settings of a command: what the user chose, with the port field's value.
    CEngineSettings Settings() const;
    // Starts a command on the engine thread; false (nothing started) while one runs.
    bool StartRun(CEngineThread::Job job);
    void OnRunFinished();
    void OnLineWritten(const QByteArray& text, quint32 color, LogKind kind);
    void OnAdviceGiven(const CAdvice& advice);
    void OnFindingsChanged(const CEngineFindings& findings);
    void OnPermanentLeaseQuestion(quint16 port, CEngineThread::Answer answer);
    void OnRenewalTimer();
    // Applies the mappings' state to the renewal timer.
    void UpdateRenewal();
    // The part of closing that comes once no command runs any more.
    void FinishClose();

    bool m_bCreated = false;
    bool m_bPainted = false;
    bool m_bInDataExchange = false;
    CEngineThread* m_pEngine = nullptr;
    CEngineFindings m_findings;
    bool m_bRunning = false;          // a command runs on m_pEngine
    bool m_bClosing = false;          // the close command came; the window ends once its clean-up has run
    bool m_bCleanupStarted = false;   // the router clean-up of the close was started
    bool m_bRenewalPending = false;   // the renewal timer fired during a command
    QPointer<QWidget> m_pFocusBeforeRun;
};
