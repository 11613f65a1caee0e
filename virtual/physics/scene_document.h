// Scene documents: the JSON form of the virtual world (docs/scenes.md), read whole and
// checked before anything of it is used, and written back with every default filled in.
#pragma once

#include <memory>
#include <string>

#include "physics/scene.h"

namespace virt {

// A document read into a scene, or why not: "<source>: objects[2].mesh: cannot read ...".
// Relative mesh paths are taken from `folder` (empty: the current directory).
struct __attribute__((visibility("hidden"))) SceneParse {
    std::shared_ptr<const Scene> scene;
    std::string error;
};
SceneParse ParseScene(const std::string& text, const std::string& source, const std::string& folder);

// The document of a scene: every object on its own with its pose as a matrix, every
// default written out; reading it back gives the same scene.
std::string SceneDocument(const Scene& scene);

// The built-in scene: the document shipped as examples/default_scene.json.
std::shared_ptr<const Scene> DefaultScene();

}  // namespace virt
