/*
 * Finds a recording on disk and loads its frames, each a point cloud with an optional picture.
 * ListReplayFrames fills a ReplaySource with paths and one common size, then puts the frames
 * through LoadReplayFrame as a trial, so that an unreadable recording is refused at listing.
 * LoadReplayFrame reads one frame into a ReplayData that the caller may reuse. Its failures come
 * back as false, and ListReplayFrames then returns the last error message as its own text; an
 * empty text means success.
 */
#include "devices/replay.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/error.h"
#include "data/bmp.h"
#include "data/input_file.h"
#include "data/png.h"
#include "data/point_cloud.h"

namespace virt {

namespace {

namespace fs = std::filesystem;

// The point-map file of a frame folder, or empty.
std::string PointsIn(const fs::path& folder) {
    // The PLY wins when a folder holds both. With an error_code, a failed lookup gives false
    // instead of an exception.
    for (const char* name : {"points.ply", "points.pcd"}) {
        std::error_code error;
        if (fs::is_regular_file(folder / name, error)) return (folder / name).string();
    }
    return {};
}

ReplayFrame FrameIn(const fs::path& folder) {
    ReplayFrame frame{PointsIn(folder), {}};
    std::error_code error;
    for (const char* name : {"image.png", "image.bmp"})
        if (frame.image.empty() && fs::is_regular_file(folder / name, error)) frame.image = (folder / name).string();
    return frame;
}

// The organisation a PLY (obj_info width / height) or PCD (WIDTH / HEIGHT) header
// declares; 0 x 0 when it declares none.
Ondo::Size DeclaredSize(const std::string& path) {
    InputFile file(path);
    Ondo::Size size(0, 0);
    if (!file.Open()) return size;
    std::string line;
    for (int lines = 0; lines < 200 && file.ReadLine(line, 4096); ++lines) {
        long value = 0;
        char* end = nullptr;
        // `from` is the length of the matched prefix. A value out of range, even one that strtol
        // clamps, is refused and leaves the dimension as it was.
        auto number = [&](size_t from) {
            value = std::strtol(line.c_str() + from, &end, 10);
            return end != line.c_str() + from && value > 0 && value <= (1 << 16);
        };
        if ((line.rfind("obj_info width ", 0) == 0 && number(15)) || (line.rfind("WIDTH ", 0) == 0 && number(6)))
            size.width = static_cast<int32_t>(value);
        if ((line.rfind("obj_info height ", 0) == 0 && number(16)) || (line.rfind("HEIGHT ", 0) == 0 && number(7)))
            size.height = static_cast<int32_t>(value);
        // What follows is point data, which may be binary.
        if (line == "end_header" || line.rfind("DATA", 0) == 0) break;
    }
    return size;
}

bool ReadPicture(const std::string& path, Picture& picture) {
    InputFile input(path);
    if (!input.Open()) return false;
    uint8_t signature[8] = {};
    const size_t got = std::fread(signature, 1, sizeof signature, input.stream());
    if (got == sizeof signature && png::HasSignature(signature)) return png::Read(input.stream(), path, picture);
    if (got >= 2 && bmp::HasSignature(signature)) return bmp::Read(input.stream(), path, picture);
    return Fail(false, Ondo::Error_File, path + ": not a PNG or BMP file");
}

}  // namespace

std::string ListReplayFrames(const std::string& folder, const Ondo::Size& size, ReplaySource& source) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) return "no such folder: " + folder;
    // The old loop flag is read before the assignment, so it outlives the reset, while the frame
    // list starts empty.
    source = ReplaySource{folder, source.loop, size, {}};
    if (!PointsIn(folder).empty()) {
        source.frames.push_back(FrameIn(folder));
    } else {
        std::vector<fs::path> folders;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            if (it->is_directory(error) && !PointsIn(it->path()).empty()) folders.push_back(it->path());
        // An iteration error ends the loop early; without this test a partial listing would pass
        // for the whole recording.
        if (error) return folder + ": " + error.message();
        // Directory order is unspecified. Paths compare as text, so "10" comes before "2" unless
        // the names are zero-padded.
        std::sort(folders.begin(), folders.end());
        for (const fs::path& frame : folders) source.frames.push_back(FrameIn(frame));
    }
    if (source.frames.empty())
        return folder + " holds no recording: points.ply or points.pcd, in it or in its subfolders";
    if (source.size.width == 0) source.size = DeclaredSize(source.frames.front().points);
    if (source.size.width == 0 || source.size.height == 0)
        return source.frames.front().points + ": the file declares no organisation (width and height)";
    // One buffer serves the trial loads and is then dropped; source keeps paths, not points.
    ReplayData data;
    for (const ReplayFrame& frame : source.frames)
        if (!LoadReplayFrame(source, frame, data)) return LastErrorMessage();
    return {};
}

bool LoadReplayFrame(const ReplaySource& source, const ReplayFrame& frame, ReplayData& data) {
    data.points = ReadPointCloud(frame.points, source.size, 1.0);
    if (!data.points) return false;
    // Drops the picture of an earlier frame when data is reused, since a frame without an image
    // returns just below.
    data.image = Picture{};
    if (frame.image.empty()) return true;
    if (!ReadPicture(frame.image, data.image)) return false;
    if (data.image.width != static_cast<uint32_t>(source.size.width) ||
        data.image.height != static_cast<uint32_t>(source.size.height))
        return Fail(false, Ondo::Error_File,
                    frame.image + ": the image is " + std::to_string(data.image.width) + " x " +
                        std::to_string(data.image.height) + ", its points " + std::to_string(source.size.width) +
                        " x " + std::to_string(source.size.height));
    return true;
}

}  // namespace virt
