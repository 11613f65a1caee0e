/*
 * Opens a path as a regular file and reads it through one stdio stream, measured against the size
 * taken at opening. Open must succeed before any read, since it sets the stream and the size.
 * ReadLine and Read advance one shared position, so a header can be read line by line and the data
 * after it without seeking. Failures go through Fail, which puts the path before the message and
 * returns false for the caller to pass on.
 */
#include "data/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "core/error.h"

namespace virt {

InputFile::InputFile(std::string path) : path_(std::move(path)) {}

InputFile::~InputFile() {
    if (stream_) std::fclose(stream_);
}

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "something else";
}

}  // namespace

bool InputFile::Open() {
    // Without O_NONBLOCK, opening a FIFO waits for a writer; nothing is read before the
    // path is known to be a regular file.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Fail("no such file");
        return Fail("cannot open: %s", std::strerror(errno));
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return Fail("cannot read: %s", std::strerror(error));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return Fail("is %s, not a regular file", kind_of(info.st_mode));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // fdopen comes last: once it succeeds the stream owns the descriptor, so on every failure here
    // closing `fd` directly is still right.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !(stream_ = ::fdopen(fd, "rb"))) {
        const int error = errno;
        ::close(fd);
        return Fail("cannot open: %s", std::strerror(error));
    }
    size_ = static_cast<uint64_t>(info.st_size);
    return true;
}

bool InputFile::ReadAll(std::string& text, uint64_t max_bytes, const char* what) {
    if (size_ > max_bytes)
        return Fail("%llu bytes is larger than a %s may be (%llu bytes)", static_cast<unsigned long long>(size_), what,
                    static_cast<unsigned long long>(max_bytes));
    // Asks for the full size, so it must come before other reads; after one, Read reports a
    // non-empty file as truncated.
    text.resize(static_cast<size_t>(size_));
    return Read(text.data(), text.size());
}

bool InputFile::ReadLine(std::string& line, size_t max_length) {
    line.clear();
    int c;
    while (position_ < size_ && (c = std::fgetc(stream_)) != EOF) {
        ++position_;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        // A '\r' counts until its '\n' arrives: with a limit of 4096, a line of 4096 characters
        // passes with "\n" but fails with "\r\n".
        if (line.size() >= max_length) return Fail("header line longer than %zu bytes", max_length);
        line.push_back(static_cast<char>(c));
    }
    return Fail("the file ends inside its header");
}

bool InputFile::Read(void* out, size_t bytes) {
    if (!Require(bytes, "the data")) return false;
    if (bytes && std::fread(out, 1, bytes, stream_) != bytes) return Fail("read error");
    position_ += bytes;
    return true;
}

bool InputFile::Require(uint64_t bytes, const char* what) {
    // remaining() cannot wrap below zero, as neither ReadLine nor Read moves the position past the
    // size.
    if (bytes <= remaining()) return true;
    return Fail("file is truncated: %llu bytes needed for %s, only %llu remain", static_cast<unsigned long long>(bytes),
                what, static_cast<unsigned long long>(remaining()));
}

std::string InputFile::Quote(const char* text, size_t length) {
    constexpr size_t kShown = 60;
    // Cut before escaping, so the quoted text can exceed 60 characters.
    return "'" + EscapedText(std::string_view(text, std::min(length, kShown))) + (length > kShown ? "...'" : "'");
}

bool InputFile::Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    SetErrorText(Ondo::Error_File, path_ + ": " + text);
    return false;
}

}  // namespace virt
