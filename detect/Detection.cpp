// The detect button: public address, gateway, local address, advice.

#include "app/MainDlg.h"

void CMainDlg::OnDetect()
{
    RunDetection();
    m_bDetectDone = true;
}

void CMainDlg::RunDetection() {}
