#include "app/MainDlg.h"

std::string CMainDlg::TraceGateway()
{
    return {};
}
