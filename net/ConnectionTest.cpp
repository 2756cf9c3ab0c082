#include "app/MainDlg.h"

void CMainDlg::OnMappingTest() {}

void CMainDlg::OnLocalTest() {}

void CMainDlg::TestPublicConnection() {}
