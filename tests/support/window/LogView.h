// SPDX-License-Identifier: MIT
#pragma once

#include "support/RecordingEvents.h"
#include "window/MainDlg.h"

#include <vector>

namespace testing_support {

// The window's log lines, oldest first.
std::vector<LogLine> LogLines(const CMainDlg& dlg);

// The lines written since the log held `from` lines.
std::vector<LogLine> LogLinesFrom(const CMainDlg& dlg, size_t from);

}  // namespace testing_support
