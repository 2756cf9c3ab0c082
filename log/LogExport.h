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

// Creates or truncates the file at `path` (file-system bytes) and writes
// `bytes` into it untranslated. CannotWrite when a write or the close fails,
// so that an incomplete file is never reported as saved.
SaveLogResult WriteLogFile(const std::string& path, std::string_view bytes);
