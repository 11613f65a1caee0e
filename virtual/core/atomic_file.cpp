#include "atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "error.h"

namespace virt {

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {}

AtomicFile::~AtomicFile() {
    if (stream_) std::fclose(stream_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

bool AtomicFile::Open() {
    // A unique name opened with O_EXCL and mode 0666, so the umask applies as for any new file.
    static std::atomic<unsigned> counter{0};
    std::string candidate = path_ + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        SetError(Ondo::Error_File, "cannot write %s: %s", path_.c_str(), std::strerror(errno));
        return false;
    }
    temporary_ = candidate;
    stream_ = ::fdopen(fd, "wb");
    if (!stream_) {
        ::close(fd);
        SetError(Ondo::Error_File, "cannot write %s: %s", path_.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool AtomicFile::Write(const void* data, size_t bytes) {
    if (!stream_ || failed_) return false;
    if (bytes && std::fwrite(data, 1, bytes, stream_) != bytes) failed_ = true;
    return !failed_;
}

bool AtomicFile::Commit() {
    if (!stream_) return false;
    const bool flushed = !failed_ && std::fflush(stream_) == 0;
    const int saved_errno = errno;
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!flushed || !closed) {
        SetError(Ondo::Error_File, "cannot write %s: %s", path_.c_str(),
                 std::strerror(saved_errno ? saved_errno : EIO));
        return false;
    }
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        SetError(Ondo::Error_File, "cannot write %s: %s", path_.c_str(), std::strerror(errno));
        return false;
    }
    temporary_.clear();
    return true;
}

std::string LowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

}  // namespace virt
