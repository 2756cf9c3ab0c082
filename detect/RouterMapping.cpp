// Opening and closing the test port on the router.

#include "app/MainDlg.h"

void CMainDlg::OpenRouterPort()
{
    m_bRouterPortOk = false;
}

void CMainDlg::CloseRouterPort()
{
    m_bRouterPortOk = false;
}
