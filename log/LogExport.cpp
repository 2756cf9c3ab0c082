// The log's pop-up menu and its copy, save and clear commands.

#include "app/MainDlg.h"
#include "controls/ColorListBox.h"

void CMainDlg::OnContextMenu(QWidget*, QPoint) {}

void CMainDlg::OnCopyLog() {}

void CMainDlg::OnSaveLog() {}

void CMainDlg::OnClearLog()
{
    m_lstLog->ResetContent();
}
