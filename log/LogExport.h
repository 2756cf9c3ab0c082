// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <vector>

class CLogModel;

// The bytes that the log's copy and save produce: every line as stored (code
// page 950), oldest first, each followed by CR LF. An empty log gives nothing.
std::string LogExportText(const std::vector<std::string>& lines);
std::string LogExportText(const CLogModel& log);

enum class SaveLogResult { Saved, CannotOpen, CannotWrite };

// Writes `bytes` untranslated into the file at `path` (file-system bytes). The
// bytes go into a new file in the same folder that replaces the old one only
// once it is completely written, so a failure leaves the old file untouched.
// CannotOpen when that new file cannot be made (no such folder, no right to
// write there) or the path is a folder; CannotWrite when a write, the close or
// the replacement fails, so that an incomplete file is never reported as saved.
// A device or pipe at `path` is written in place.
SaveLogResult WriteLogFile(const std::string& path, std::string_view bytes);
