// SPDX-License-Identifier: MIT
// The log's pop-up menu and its copy, save and clear commands.

#include "log/LogExport.h"

#include "log/LogModel.h"
#include "platform/Codepage.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A descriptor that is closed on destruction unless Close() was called.
class CFileDescriptor {
public:
    explicit CFileDescriptor(int fd) : m_fd(fd) {}
    ~CFileDescriptor()
    {
        if (m_fd != -1)
            ::close(m_fd);
    }
    CFileDescriptor(const CFileDescriptor&) = delete;
    CFileDescriptor& operator=(const CFileDescriptor&) = delete;

    int Get() const { return m_fd; }
    // False when data could not be written out.
    bool Close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

// The temporary file of a save, removed unless it was renamed over the target.
class CTemporaryFile {
public:
    explicit CTemporaryFile(std::string pattern) : m_path(std::move(pattern)), m_fd(::mkostemp(m_path.data(), O_CLOEXEC))
    {
        if (m_fd.Get() == -1)
            m_path.clear();
    }
    ~CTemporaryFile()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    CTemporaryFile(const CTemporaryFile&) = delete;
    CTemporaryFile& operator=(const CTemporaryFile&) = delete;

    bool Created() const { return !m_path.empty(); }
    CFileDescriptor& Descriptor() { return m_fd; }
    bool RenameTo(const std::string& target)
    {
        if (::rename(m_path.c_str(), target.c_str()) != 0)
            return false;
        m_path.clear();
        return true;
    }

private:
    std::string m_path;
    CFileDescriptor m_fd;
};

bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// The file that a save replaces: a symbolic link is followed, so that the link
// stays and its target gets the new content.
std::string ReplacedPath(const std::string& path)
{
    std::string target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return target;
        std::string link(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
        const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
        if (length <= 0)
            return target;
        link.resize(static_cast<size_t>(length));
        const size_t slash = target.rfind('/');
        target = link.front() == '/' || slash == std::string::npos ? link : target.substr(0, slash + 1) + link;
    }
    return target;
}

// The process's umask, read without changing it (umask() itself would change
// it for every thread for a moment).
mode_t ProcessUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

// A file that is no regular file (a device such as /dev/full, a pipe) is
// written in place: it cannot be replaced by renaming.
SaveLogResult WriteInPlace(const std::string& path, std::string_view bytes)
{
    CFileDescriptor file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (file.Get() == -1)
        return SaveLogResult::CannotOpen;
    const bool written = WriteAll(file.Get(), bytes);
    const bool closed = file.Close();
    return written && closed ? SaveLogResult::Saved : SaveLogResult::CannotWrite;
}


}  // namespace

std::string LogExportText(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines) {
        out += line;
        out += "\r\n";
    }
    return out;
}

std::string LogExportText(const CLogModel& log)
{
    std::vector<std::string> lines;
    for (int i = 0; i < log.GetCount(); ++i)
        lines.push_back(log.GetText(i));
    return LogExportText(lines);
}

SaveLogResult WriteLogFile(const std::string& path, std::string_view bytes)
{
    const std::string target = ReplacedPath(path);
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return S_ISDIR(existing.st_mode) ? SaveLogResult::CannotOpen : WriteInPlace(target, bytes);

    // The new content goes into a file of its own in the same folder, which
    // replaces the old one only once it is complete: a full disk or a failed
    // write leaves the old file as it was.
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    CTemporaryFile temporary(folder + "." + name + ".XXXXXX");
    if (!temporary.Created())
        return SaveLogResult::CannotOpen;

    // A replaced file keeps its permissions; a new one gets those that the
    // user's umask gives any new file.
    const mode_t mode = exists ? existing.st_mode & 07777 : 0666 & ~ProcessUmask();
    CFileDescriptor& file = temporary.Descriptor();
    const bool written = ::fchmod(file.Get(), mode) == 0 && WriteAll(file.Get(), bytes) && ::fsync(file.Get()) == 0;
    const bool closed = file.Close();
    if (!written || !closed || !temporary.RenameTo(target))
        return SaveLogResult::CannotWrite;
    return SaveLogResult::Saved;
}
