// The detect button: public address, gateway, local address, advice.

#include "app/MainDlg.h"
#include "detect/RouterQuery.h"

void CMainDlg::OnDetect()
{
    // The router is asked while the run goes on.
    CRouterQuery routerQuery;
    m_vecTraceHops.clear();
    RunDetection();
    m_bDetectDone = true;
    WriteNatDiagnosis(routerQuery.Answer());
}

void CMainDlg::RunDetection() {}
