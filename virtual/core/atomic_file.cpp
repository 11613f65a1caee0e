#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "error.h"

namespace virt {

namespace {

// The last reference to a replaced file frees its pages and blocks, and first waits for
// those still being written out: on ext4 the rename over it started the previous save's
// data on its way to disk, so that wait is for the disk. A large replaced file is held
// across the rename and let go on a thread of its own, so the save need not wait.
constexpr off_t kReleaseLaterBytes = off_t{1} << 20;

// A reference to the file the rename will replace, or -1 when letting it go costs little.
int HoldReplaced(const std::string& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
        status.st_size < kReleaseLaterBytes) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void ReleaseLater(int fd) {
    try {
        std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error&) {
        ::close(fd);
    }
}

}  // namespace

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

void AtomicFile::Reserve(size_t bytes) {
    if (!stream_ || failed_ || bytes == 0) return;
    const off_t written = ::ftello(stream_);
    // Refused where the file system has no such call, or has no room: the writes then
    // go as they would have and report what fails.
    if (written >= 0) (void)::fallocate(::fileno(stream_), FALLOC_FL_KEEP_SIZE, 0, written + static_cast<off_t>(bytes));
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
    const int replaced = HoldReplaced(path_);
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        const int rename_errno = errno;
        if (replaced >= 0) ::close(replaced);
        SetError(Ondo::Error_File, "cannot write %s: %s", path_.c_str(), std::strerror(rename_errno));
        return false;
    }
    temporary_.clear();
    if (replaced >= 0) ReleaseLater(replaced);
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
