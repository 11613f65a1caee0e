// Defensive reading of files whose headers may lie: every length a header announces
// is checked against what the file really holds before anything is allocated, and
// every failure is reported with the file's name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace virt {

class InputFile {
public:
    explicit InputFile(std::string path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // False (last error set) when the path is missing, unreadable or not a regular file.
    // Never blocks: a FIFO or a device is refused before anything is read.
    bool Open();
    // The whole file, or false (last error set) when it is larger than max_bytes;
    // `what` names the kind of file in the message.
    bool ReadAll(std::string& text, uint64_t max_bytes, const char* what);
    // The open file for a decoder that reads it itself (libpng, BMP).
    FILE* stream() const { return stream_; }

    uint64_t size() const { return size_; }
    uint64_t remaining() const { return size_ - position_; }
    const std::string& path() const { return path_; }

    // One header line without its end ("\n" or "\r\n"). False, with the last error
    // set, at the end of the file or when the line is longer than max_length.
    bool ReadLine(std::string& line, size_t max_length);
    // Exactly `bytes` bytes, or false with the last error set.
    bool Read(void* out, size_t bytes);
    // False with a "truncated" message when fewer than `bytes` remain; `what` names
    // the part of the file that needs them.
    bool Require(uint64_t bytes, const char* what);
    // File text for a message: escaped as every message is (EscapedText; a NUL too, so
    // it can pass through "%s") and cut after 60 bytes, so a message stays short.
    static std::string Quote(const char* text, size_t length);
    static std::string Quote(const std::string& text) { return Quote(text.data(), text.size()); }
    // Sets an Error_File last error "<path>: <message>" and returns false.
    bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    std::string path_;
    FILE* stream_ = nullptr;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
};

}  // namespace virt
