// Files written atomically: the data goes to a temporary file beside the target,
// which replaces the target only when everything was written. A failed save leaves
// any earlier file untouched and no partial file behind.
#pragma once

#include <cstdio>
#include <string>

namespace virt {

class AtomicFile {
public:
    explicit AtomicFile(std::string path);
    ~AtomicFile();  // discards the temporary file unless Commit() succeeded
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // False (with the last error set, naming the file) when the file cannot be opened.
    bool Open();
    FILE* stream() { return stream_; }
    bool Write(const void* data, size_t bytes);
    bool Write(const std::string& text) { return Write(text.data(), text.size()); }
    // Allocates room for `bytes` more than written so far, as a hint: the file system then
    // places the data at once instead of block by block. Only for sizes known exactly, as
    // room not written stays allocated.
    void Reserve(size_t bytes);
    // Flushes, closes and renames over the target. False with the last error set.
    bool Commit();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string temporary_;
    FILE* stream_ = nullptr;
    bool failed_ = false;
};

// The extension of a path in lower case, without the dot ("" when none).
std::string LowerExtension(const std::string& path);

}  // namespace virt
