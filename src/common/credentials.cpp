#include "common/credentials.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/debug_print.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

/** Far more than a user name and a password need; a larger file is not a credentials line. */
constexpr size_t kMaxFileBytes = 64 * 1024;

/** Closes the descriptor on every path out. */
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd): m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

std::string restCredentialsPath(const std::string& dir)
{
    if (dir.empty())
        return kRestCredentialsFileName;
    if (dir.back() == '/')
        return dir + kRestCredentialsFileName;
    return dir + "/" + kRestCredentialsFileName;
}

std::string readRestCredentials(const std::string& dir)
{
    const std::string path = restCredentialsPath(dir);

    // Non-blocking, so that a FIFO put in its place cannot hold the engine; the checks below work
    // on the opened file itself, not on a name that could be swapped in between.
    const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0)
    {
        if (errno != ENOENT)
            dprintf("credentials file %s cannot be opened; ignored", path.c_str());
        return std::string();
    }

    struct stat status{};
    if (fstat(file.get(), &status) != 0)
    {
        dprintf("credentials file %s cannot be read; ignored", path.c_str());
        return std::string();
    }
    if (!S_ISREG(status.st_mode))
    {
        dprintf("credentials file %s is not a regular file; ignored", path.c_str());
        return std::string();
    }
    if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0)
    {
        dprintf("credentials file %s is readable by group or others; ignored", path.c_str());
        return std::string();
    }

    std::string content;
    char chunk[4096];
    while (content.size() <= kMaxFileBytes)
    {
        const ssize_t n = read(file.get(), chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            dprintf("credentials file %s cannot be read; ignored", path.c_str());
            return std::string();
        }
        if (n == 0)
            break;
        content.append(chunk, (size_t) n);
        if (content.find('\n') != std::string::npos)
            break;
    }

    std::string line = content.substr(0, content.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();

    // A line cut by the size limit, or with a NUL that would cut it short inside libcurl, is
    // not a credentials line either.
    if (line.size() > kMaxFileBytes || line.find(':') == std::string::npos
        || line.find('\0') != std::string::npos)
    {
        dprintf("credentials file %s has no user:password line; ignored", path.c_str());
        return std::string();
    }
    return line;
}

} // namespace nx::vms_server_plugins::analytics::stub
