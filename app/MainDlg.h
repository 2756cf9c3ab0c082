// SPDX-License-Identifier: MIT
#pragma once

#include "app/EngineWorker.h"
#include "detect/VelmoraEngine.h"
#include "log/LogColor.h"
#include "log/LogSink.h"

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
// the state of the user's runs (the engine's state, which it derives from) and
// runs every command that waits on the network on its engine thread
// (CEngineWorker): a handler starts the command and returns, and the lines and
// state changes come back as queued signals, so the window never stops
// painting or answering. The engine's operations called on the window itself
// run where they are called.
class CMainDlg : public QDialog, private ILogSink, public CVelmoraEngine {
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
    void OpenRouterPort();
    void CloseRouterPort();

    // Whether a command is under way on the engine thread (the three buttons are
    // disabled meanwhile).
    bool IsRunning() const { return m_bRunning; }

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
    QTimer* m_tmrRouterRenewal = nullptr;  // runs while m_routerMappings holds any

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

    void StateChanged(Change change) override;
    bool AskPermanentLease(std::uint16_t port) override;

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

    void AddLogLine(const std::string& text, LogColor color, LogKind kind) override;
    // Starts a command on the engine thread; false (nothing started) while one runs.
    bool StartRun(CEngineWorker::Job job);
    void OnRunFinished();
    void OnLineWritten(const QByteArray& text, quint32 color, LogKind kind);
    void OnStateReported(const CEngineState& state, int change);
    void OnPermanentLeaseQuestion(quint16 port, CEngineWorker::Answer answer);
    void OnRenewalTimer();
    // Applies the mappings' state to the renewal timer.
    void UpdateRenewal();
    // The part of closing that comes once no command runs any more.
    void FinishClose();

    bool m_bCreated = false;
    bool m_bPainted = false;
    bool m_bInDataExchange = false;
    CEngineWorker* m_pWorker = nullptr;
    bool m_bRunning = false;          // a command runs on m_pWorker
    bool m_bClosing = false;          // the close command came; the window ends once its clean-up has run
    bool m_bCleanupStarted = false;   // the router clean-up of the close was started
    bool m_bRenewalPending = false;   // the renewal timer fired during a command
    QPointer<QWidget> m_pFocusBeforeRun;
};
