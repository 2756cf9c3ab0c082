#include "app/MainDlg.h"

bool CMainDlg::GetLocalAddress(std::string&)
{
    return false;
}
