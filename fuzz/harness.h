// What every fuzz target shares: the input as a file the loaders open by path, and
// the rules a loader must keep whatever the input (a failure says why in UTF-8; a
// success hands out as much memory as it announces).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Ondo.h"
#include "core/error.h"

namespace fuzz {

[[noreturn]] inline void Broken(const char* call, const char* what) {
    std::fprintf(stderr, "%s: %s\n", call, what);
    std::abort();
}

// The input as a regular file held in memory (memfd): reopened by path like a file
// on disk, without touching the disk. The same path serves every input.
inline const char* AsFile(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("fuzz-input", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0) Broken("memfd", "cannot hold the input");
    for (size_t done = 0; done < size;) {
        const ssize_t written = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (written <= 0) Broken("memfd", "cannot hold the input");
        done += static_cast<size_t>(written);
    }
    return path.c_str();
}

// The same file under a name ending in `extension`, for loaders that go by the name:
// a symbolic link in the temporary folder, removed at exit.
class NamedInput {
public:
    explicit NamedInput(const char* extension) {
        const char* folder = std::getenv("TMPDIR");
        link_ = std::string(folder && *folder ? folder : "/tmp") + "/ondo-fuzz-" + std::to_string(getpid()) + "." +
                extension;
        unlink(link_.c_str());
        if (symlink(AsFile(nullptr, 0), link_.c_str()) != 0) Broken("symlink", link_.c_str());
    }
    ~NamedInput() { unlink(link_.c_str()); }
    const char* Hold(const uint8_t* data, size_t size) {
        AsFile(data, size);
        return link_.c_str();
    }

private:
    std::string link_;
};

inline bool IsUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t length;
        uint32_t code;
        if (lead < 0x80) length = 1, code = lead;
        else if (lead >= 0xc2 && lead < 0xe0) length = 2, code = lead & 0x1f;
        else if (lead >= 0xe0 && lead < 0xf0) length = 3, code = lead & 0x0f;
        else if (lead >= 0xf0 && lead < 0xf5) length = 4, code = lead & 0x07;
        else return false;
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = code << 6 | (next & 0x3f);
        }
        const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code < 0xe000)) return false;
        i += length;
    }
    return true;
}

// Success keeps the last error, so each input starts from none: a failure that sets
// nothing is then seen.
inline void ClearLastError() { virt::SetErrorText(Ondo::Error_None, ""); }

// After a failed call: an error code and a message a Python caller can decode.
inline void CheckFailure(const char* call) {
    if (Ondo::GetLastError() == Ondo::Error_None) Broken(call, "failed without an error code");
    const char* message = Ondo::GetLastErrorMessage();
    if (!message || !*message) Broken(call, "failed without a message");
    if (!IsUtf8(message)) Broken(call, "the last error message is not UTF-8");
}

// Reads every byte, so a buffer shorter than its announced size is caught by ASan.
inline void Touch(const void* data, size_t bytes) {
    const volatile uint8_t* cursor = static_cast<const uint8_t*>(data);
    uint8_t sum = 0;
    for (size_t i = 0; i < bytes; ++i) sum = static_cast<uint8_t>(sum + cursor[i]);
    static volatile uint8_t sink;
    sink = sum;
}

}  // namespace fuzz
