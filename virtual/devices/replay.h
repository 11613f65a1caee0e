// Replay devices: their captures return, in turn, the frames recorded in a folder (point
// maps with their images, as the main job or a camera wrote them).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Ondo.h"
#include "data/objects.h"
#include "data/picture.h"

namespace virt {

struct ReplayFrame {
    std::string points;  // an organised PLY or PCD, millimetres
    std::string image;   // a PNG or BMP of the same size; empty when the frame has none
};

struct ReplaySource {
    std::string folder;
    bool loop = true;  // after the last frame the first comes again; otherwise captures fail
    Ondo::Size size;   // of every frame
    std::vector<ReplayFrame> frames;
};

// Finds the frames of a recording and checks every file of them once: the folder itself
// when it holds points.ply or points.pcd, otherwise each subfolder that does, in name
// order. `size` is the frames' size, or 0 x 0 to take the first frame's. Empty on
// success, otherwise what is wrong, naming the file.
std::string ListReplayFrames(const std::string& folder, const Ondo::Size& size, ReplaySource& source);

struct ReplayData {
    std::shared_ptr<PointMapData> points;
    Picture image;  // no pixels when the frame has no image
};

// One frame's data; false with the last error set (naming the file).
bool LoadReplayFrame(const ReplaySource& source, const ReplayFrame& frame, ReplayData& data);

}  // namespace virt
