#include "app/MainDlg.h"

bool CMainDlg::GetPublicAddress(std::string&)
{
    return false;
}

std::string CMainDlg::ParsePublicAddress(const std::string&)
{
    return {};
}
