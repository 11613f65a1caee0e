#include "data/input_file.h"

#include <sys/stat.h>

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

bool InputFile::Open() {
    stream_ = std::fopen(path_.c_str(), "rb");
    if (!stream_) {
        if (errno == ENOENT) return Fail("no such file");
        return Fail("cannot open: %s", std::strerror(errno));
    }
    struct stat info;
    if (::fstat(::fileno(stream_), &info) != 0) return Fail("cannot read: %s", std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return Fail("not a regular file");
    size_ = static_cast<uint64_t>(info.st_size);
    return true;
}

bool InputFile::ReadLine(std::string& line, size_t max_length) {
    line.clear();
    int c;
    while ((c = std::fgetc(stream_)) != EOF) {
        ++position_;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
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
    if (bytes <= remaining()) return true;
    return Fail("file is truncated: %llu bytes needed for %s, only %llu remain", static_cast<unsigned long long>(bytes),
                what, static_cast<unsigned long long>(remaining()));
}

std::string InputFile::Quote(const char* text, size_t length) {
    constexpr size_t kShown = 60;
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
