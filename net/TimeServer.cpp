#include "app/MainDlg.h"

void CMainDlg::StartTimeServer() {}
