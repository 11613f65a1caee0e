// Devices and discovery over the catalog; network settings kept per device part.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "core/error.h"
#include "core/faults.h"
#include "core/hooks.h"
#include "core/registry.h"
#include "data/input_file.h"
#include "devices/catalog.h"
#include "devices/model.h"
#include "devices/network.h"
#include "devices/world.h"

namespace virt {
namespace {

// Ties a device to the handle that programs hold for it. The shared pointer here keeps the entry
// alive after a program destroys the handle, so the same device can be handed out again.
struct LiveDevice {
    std::shared_ptr<DeviceEntry> entry;
    Ondo::Handle handle;  // re-issued after Device::Destroy
};

// Everything below is guarded by `mutex`, except `started`, which FindDevice reads.
struct World {
    std::mutex mutex;
    Catalog catalog = DefaultCatalog();
    // Cleared by each call that sets or edits the catalog, so that the next start does not
    // overwrite the change with the file. Only the reset hook sets it again.
    bool from_environment = true;  // SystemInit reads ONDO_VIRTUAL_CONFIG when set
    // Atomic because FindDevice reads it without taking the mutex, while the start and shutdown
    // hooks write it.
    std::atomic<bool> started{false};
    std::vector<LiveDevice> live;  // in catalog order, while started
    // Holds serial numbers, not entries, so the mark can be set before a start and survives a
    // shutdown. Plug reads it.
    std::set<std::string> unplugged;
    // A std::map on purpose: references to its values stay valid when others are inserted.
    // SetNetworkConfig and AutoConfigureNetwork hold one reference while StoredSetting may add
    // more entries.
    std::map<std::pair<std::string, int>, NetworkSetting> network;  // by serial and part
};

// A local static is built on the first call, so it exists for whichever caller comes first,
// regardless of the order in which source files are initialized.
World& TheWorld() {
    static World world;
    return world;
}

// Maps handles to entries. FindDevice and Device::Destroy reach it without holding the world's
// mutex, so its users cannot count on that lock.
Registry<DeviceEntry>& Devices() {
    static Registry<DeviceEntry> registry;
    return registry;
}

// 16 shifted left by 20 is 16777216 bytes, or 16 MiB.
constexpr size_t kMaxConfigBytes = 16 << 20;

// Makes a new entry with a new handle and takes the unplugged mark from the world's set, so that
// set must be up to date first. A device marked as unplugged still becomes live; it is merely
// skipped when listing. The caller holds the mutex.
LiveDevice Plug(World& world, const std::shared_ptr<const DeviceModel>& model) {
    auto entry = std::make_shared<DeviceEntry>();
    entry->model = model;
    entry->unplugged = world.unplugged.count(model->serial()) > 0;
    return {entry, Devices().Add(entry)};
}

// The handle naming a live device, issued again when a program destroyed the last one.
Ondo::Device HandleOf(LiveDevice& live) {
    // After Destroy the old handle no longer leads to this entry, so a new one is registered for
    // the same entry. As long as the handle is still good, repeated calls return the same one.
    if (Devices().Get(live.handle) != live.entry) live.handle = Devices().Add(live.entry);
    return MakeHandle<Ondo::Device>(live.handle);
}

// The flag is for code that already holds the entry, while removing the handle makes later lookups
// fail. SetUnplugged sets only the flag, so that old handles can still report the device as
// unplugged.
void Unplug(LiveDevice& live) {
    live.entry->unplugged = true;
    Devices().Remove(live.handle);
}

// Fills the list of live devices at start. It returns an error text, where empty means success; on
// an error the previous catalog stays and started remains false.
const InitHook plug_in_devices(
    [] {
        World& world = TheWorld();
        std::lock_guard<std::mutex> lock(world.mutex);
        const char* path = std::getenv("ONDO_VIRTUAL_CONFIG");
        // An empty variable counts as not set. The flag stays true after the file has been read,
        // so each later start reads it again.
        if (world.from_environment && path && *path) {
            std::string text;
            InputFile file(path);
            if (!file.Open() || !file.ReadAll(text, kMaxConfigBytes, "device catalog"))
                return LastErrorMessage() + " (named by ONDO_VIRTUAL_CONFIG)";
            // Parsed into a separate result first, so the current catalog is replaced only when
            // the whole document is valid.
            CatalogParse parsed = ParseCatalog(text, path);
            if (!parsed.error.empty()) return parsed.error;
            world.catalog = std::move(parsed.devices);
        }
        for (const auto& model : world.catalog) world.live.push_back(Plug(world, model));
        // Set after the list is filled, because FindDevice looks at this flag without the lock.
        world.started = true;
        // Written as std::string and not as "", because the lambda's return type is deduced and
        // must be the same in each return statement.
        return std::string();
    },
    -100);

// Every device handle goes stale: the registry's generations move on.
const ShutdownHook unplug_all(
    [] {
        // The catalog, the unplugged marks and the network settings are kept, so a later start
        // brings back the same devices in the same state.
        World& world = TheWorld();
        std::lock_guard<std::mutex> lock(world.mutex);
        world.started = false;
        // Code that is still working with an entry holds its own reference, so clearing the list
        // does not stop it. The flag lets it see that the device is gone.
        for (LiveDevice& live : world.live) live.entry->unplugged = true;
        world.live.clear();
        Devices().Clear();
    },
    -100);

// Also drops the marks and settings kept by serial number, which would otherwise apply to any
// later device with the same number. The live list and the started flag are left to the shutdown
// hook.
const ResetHook default_world([] {
    World& world = TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    world.catalog = DefaultCatalog();
    world.from_environment = true;
    world.unplugged.clear();
    world.network.clear();
});

// For functions that return their error code.
int FailCode(int code, const std::string& message) { return Fail(code, code, message); }

// The device of a handle that is plugged in, or null with the last error set.
std::shared_ptr<DeviceEntry> Connected(const Ondo::Device& device) {
    // When this returns null, FindDevice has already set the last error, so callers only need to
    // pass on the failure.
    std::shared_ptr<DeviceEntry> entry = FindDevice(device);
    if (entry && entry->unplugged) {
        SetError(Ondo::Error_Device, "device %s is unplugged", entry->model->serial().c_str());
        return nullptr;
    }
    return entry;
}

// The stored setting of one part, starting from the catalog's.
NetworkSetting& StoredSetting(World& world, const DeviceModel& model, Ondo::NetworkDevice part) {
    // The first request copies the catalog's setting into the map, and from then on the copy
    // counts, so changes never reach the shared model. The caller must hold the mutex, and the
    // part should have passed CheckPart, because an entry is created for whatever is asked.
    const auto key = std::make_pair(model.serial(), static_cast<int>(part));
    auto found = world.network.find(key);
    if (found != world.network.end()) return found->second;
    // Used when the model lists no setting for this part.
    NetworkSetting initial{part, Ondo::NetworkType_DHCP, "", "", ""};
    for (const NetworkSetting& setting : model.network)
        if (setting.part == part) initial = setting;
    return world.network.emplace(key, initial).first->second;
}

// Error code (with the last error set) when `part` has no network settings on the device.
int CheckPart(const DeviceModel& model, Ondo::NetworkDevice part) {
    // Separates two kinds of failure: a part number outside the enum is an invalid argument, while
    // a real part that this device lacks is not supported. Callers test the result as a condition,
    // which relies on Error_None being zero.
    const std::vector<Ondo::NetworkDevice> parts = NetworkParts(model);
    if (parts.empty()) {
        SetError(Ondo::Error_NotSupported, "device %s is a USB device and has no network settings",
                 model.serial().c_str());
        return Ondo::Error_NotSupported;
    }
    // Must come before the search below, so that PartName is asked only for parts that exist.
    if (part < Ondo::NetworkDevice_LightMachine || part > Ondo::NetworkDevice_ExtraCamera) {
        SetError(Ondo::Error_InvalidArgument, "network part %d does not exist", static_cast<int>(part));
        return Ondo::Error_InvalidArgument;
    }
    if (std::find(parts.begin(), parts.end(), part) == parts.end()) {
        SetError(Ondo::Error_NotSupported, "device %s has no %s", model.serial().c_str(), PartName(part));
        return Ondo::Error_NotSupported;
    }
    return Ondo::Error_None;
}

// Stops at the end of the array, because SetInfoText may fill all 32 bytes of a field and leave no
// terminating NUL.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Needs no lock: it reads only the constant model and the flag passed in. A port type that is
// neither GigE nor USB is printed without a prefix.
std::string Summary(const DeviceModel& model, bool unplugged) {
    const Ondo::DeviceInfo& info = model.info;
    std::ostringstream out;
    out << FieldText(info.name) << " (serial " << FieldText(info.sn) << ")\n"
        << "  port: " << (info.type == Ondo::PortType_GIGE ? "GigE " : info.type == Ondo::PortType_USB ? "USB " : "")
        << FieldText(info.port) << ", factory date " << FieldText(info.factroydate) << ", board model "
        << info.boardmodel << "\n"
        << "  firmware " << model.firmware_version << (model.firmware_match ? " (matches)" : " (does not match)") << "\n"
        << "  cameras:";
    if (model.cameras.empty()) out << " none";
    for (const CameraModel& camera : model.cameras)
        out << ' '
            << (camera.id == Ondo::CameraID_Left ? "left" : camera.id == Ondo::CameraID_Right ? "right" : "extra")
            << ' ' << camera.width << 'x' << camera.height << (camera.colour ? " BGR8" : " Mono8");
    // std::hex stays in force on the stream, so it covers the capture modes and the projector
    // colours until std::dec switches back. A value of 31 is shown as 0x1f.
    out << "\n  working distance " << info.workingdist_near_mm << "-" << info.workingdist_far_mm
        << " mm; capture modes 0x" << std::hex << info.support_capture_mode << "; projector colours 0x"
        << info.support_color << std::dec << "; protective cover " << (info.support_protective_cover ? "yes" : "no")
        << "\n  " << (unplugged ? "unplugged" : "connected") << "\n";
    return out.str();
}

// Returns a pointer into the vector, which stops being valid once the vector grows or shrinks.
// Null means the device is not live, for example because the SDK has not been started. The caller
// holds the mutex.
LiveDevice* LiveBySerial(World& world, const std::string& serial) {
    for (LiveDevice& live : world.live)
        if (live.entry->model->serial() == serial) return &live;
    return nullptr;
}

// Returns an iterator rather than the model, so that RemoveDevice can erase the slot and
// SetInfoText can put another model in it. The end of the catalog means not found.
Catalog::iterator CatalogBySerial(World& world, const std::string& serial) {
    return std::find_if(world.catalog.begin(), world.catalog.end(),
                        [&](const auto& model) { return model->serial() == serial; });
}

}  // namespace

// The base of each call on a handle. Each kind of failure gets its own message: not started, empty
// handle, stale handle. An unplugged device is still returned as long as its handle is registered;
// Connected adds that check. The shared pointer keeps the entry alive while the caller works with
// it.
std::shared_ptr<DeviceEntry> FindDevice(const Ondo::Device& device) {
    if (!TheWorld().started) {
        SetError(Ondo::Error_NotInitialized, "the SDK is not started: call SystemInit first");
        return nullptr;
    }
    if (device.slot == 0 && device.generation == 0) {
        SetError(Ondo::Error_InvalidHandle, "the device handle is empty");
        return nullptr;
    }
    std::shared_ptr<DeviceEntry> entry = Devices().Get(device);
    if (!entry) SetError(Ondo::Error_InvalidHandle, "the device handle is stale or destroyed");
    return entry;
}

// Replaces the catalog only; devices that are already live stay as they are until the next start.
// An empty result means success, and on an error nothing has changed.
std::string LoadConfig(const std::string& document) {
    // Parsing needs nothing from the world, so it is done before the lock is taken.
    CatalogParse parsed = ParseCatalog(document, "config document");
    if (!parsed.error.empty()) return parsed.error;
    World& world = TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    world.catalog = std::move(parsed.devices);
    world.from_environment = false;
    return {};
}

// Unlike the reset hook, this also turns off reading ONDO_VIRTUAL_CONFIG, and it keeps the
// unplugged marks and the network settings.
void UseDefaultCatalog() {
    World& world = TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    world.catalog = DefaultCatalog();
    world.from_environment = false;
}

std::string AddDevice(const std::string& device_object) {
    World& world = TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    // Done under the lock because the serial number is checked against the catalog. If the lock
    // were taken later, another call could add the same number between the check and the push.
    DeviceParse parsed = ParseDevice(device_object, world.catalog, "added device");
    if (!parsed.error.empty()) return parsed.error;
    world.catalog.push_back(parsed.device);
    world.from_environment = false;
    // While started, the device can be found at once. Otherwise the next start plugs it in along
    // with the rest of the catalog.
    if (world.started) world.live.push_back(Plug(world, parsed.device));
    return {};
}

std::string RemoveDevice(const std::string& serial) {
    World& world = TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    auto model = CatalogBySerial(world, serial);
    if (model == world.catalog.end()) return "no device with serial number \"" + serial + "\"";
    world.catalog.erase(model);
    world.from_environment = false;
    // Forgets the mark, so that a device added later with the same serial number does not start
    // out unplugged.
    world.unplugged.erase(serial);
    if (LiveDevice* live = LiveBySerial(world, serial)) {
        Unplug(*live);
        // Turns the pointer back into an iterator by its distance from the first element; for the
        // third device that is 2. Unplug has to run first, because erasing moves the later
        // elements and makes the pointer invalid.
        world.live.erase(world.live.begin() + (live - world.live.data()));
    }
    return {};
}

// Asks about the catalog, not about live devices, so the answer is also true for an unplugged
// device and before a start.
bool InCatalog(const std::string& serial) {
    World& world = TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    return CatalogBySerial(world, serial) != world.catalog.end();
}

std::string SetUnplugged(const std::string& serial, bool unplugged) {
    World& world = TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    // Only serial numbers from the catalog are accepted, so a typing error does not leave a mark
    // that matches nothing.
    if (CatalogBySerial(world, serial) == world.catalog.end())
        return "no device with serial number \"" + serial + "\"";
    if (unplugged)
        world.unplugged.insert(serial);
    else
        world.unplugged.erase(serial);
    // The set was updated first because Plug reads it further down. A device that is not live
    // needs nothing more; the mark takes effect at the next start.
    LiveDevice* live = LiveBySerial(world, serial);
    if (!live) return {};
    // Unplugging twice is harmless, and plugging in a device that was never unplugged does
    // nothing, so its handles stay good. Only a real change from unplugged to plugged issues a new
    // handle.
    if (unplugged) {
        live->entry->unplugged = true;
    } else if (live->entry->unplugged) {
        // Plugged in again, the device is found anew: the handles of before stay stale.
        Devices().Remove(live->handle);
        *live = Plug(world, live->entry->model);
    }
    return {};
}

// Puts raw bytes into one text field of a catalog entry, including bytes that the JSON reader
// would refuse. A live device keeps the model it was started with, so the change shows up at the
// next start.
std::string SetInfoText(const std::string& serial, const std::string& field, const std::string& bytes) {
    World& world = TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    auto model = CatalogBySerial(world, serial);
    if (model == world.catalog.end()) return "no device with serial number \"" + serial + "\"";
    // Models are shared as const, so the change is made on a copy that takes the old one's place
    // only after all checks. An early return leaves the catalog as it was.
    auto changed = std::make_shared<DeviceModel>(**model);
    Ondo::DeviceInfo& info = changed->info;
    char* target = field == "name"          ? info.name
                   : field == "sn"          ? info.sn
                   : field == "factroydate" ? info.factroydate
                   : field == "port"        ? info.port
                                            : nullptr;
    if (!target) return "\"" + field + "\" is not a text field of DeviceInfo (name, sn, factroydate, port)";
    // All 32 bytes may be used, and then no terminating NUL is left; FieldText allows for that.
    // Shorter texts are padded with zeros.
    if (bytes.size() > 32) return "a DeviceInfo text field holds at most 32 bytes";
    std::memset(target, 0, 32);
    std::memcpy(target, bytes.data(), bytes.size());
    // The first condition is needed because the old model is still in the catalog: with an
    // unchanged serial number the search would find the device itself.
    if (changed->serial() != serial && CatalogBySerial(world, changed->serial()) != world.catalog.end())
        return "another device has serial number \"" + changed->serial() + "\"";
    *model = std::move(changed);
    world.from_environment = false;
    return {};
}

}  // namespace virt

namespace Ondo {

void Device::Destroy(Device device) try {
    OV_ENTER(void, "Ondo::Device::Destroy", device);
    // Removes only the handle; the device stays live, and the next listing or search issues a new
    // handle for it. FindDevice is used rather than Connected, so the handle of an unplugged
    // device can be destroyed too.
    if (virt::FindDevice(device)) virt::Devices().Remove(device);
} OV_CATCH()

bool Device::IsValid() const try {
    OV_ENTER(bool, "Ondo::Device::IsValid");
    // An unplugged device counts as not valid even though its handle is still registered. A false
    // result also leaves the reason in the last error.
    return virt::Connected(*this) != nullptr;
} OV_CATCH(false)

void Device::Print() const try {
    OV_ENTER(void, "Ondo::Device::Print");
    // Uses FindDevice so that an unplugged device is still described, with its state in the last
    // line.
    const std::shared_ptr<virt::DeviceEntry> entry = virt::FindDevice(*this);
    const std::string text =
        entry ? virt::Summary(*entry->model, entry->unplugged) : "invalid device: " + virt::LastErrorMessage() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
} OV_CATCH()

bool Device::GetDeviceInfo(DeviceInfo* info) try {
    OV_ENTER(bool, "Ondo::Device::GetDeviceInfo", info);
    // All checks come before the copy, so on failure the caller's structure is not touched.
    if (!info) return virt::Fail(false, Error_InvalidArgument, "the DeviceInfo pointer is null");
    const std::shared_ptr<virt::DeviceEntry> entry = virt::Connected(*this);
    if (!entry) return false;
    *info = entry->model->info;
    return true;
} OV_CATCH(false)

bool Device::IsFirmwareMatch() try {
    OV_ENTER(bool, "Ondo::Device::IsFirmwareMatch");
    const std::shared_ptr<virt::DeviceEntry> entry = virt::Connected(*this);
    if (!entry) return false;
    // A false result can mean a mismatch or an unusable device; the last error tells which.
    if (!entry->model->firmware_match)
        virt::SetError(Error_Device, "firmware %s of device %s does not match this SDK",
                       entry->model->firmware_version.c_str(), entry->model->serial().c_str());
    return entry->model->firmware_match;
} OV_CATCH(false)

int Device::SetNetworkConfig(NetworkDevice part, NetworkType type, const char* address, const char* netmask,
                             const char* gateway) try {
    // Checks run from the device to the part, the type and finally the texts. The stored setting
    // is changed only after all of them have passed, so a refused call leaves the old one in
    // force.
    OV_ENTER(int, "Ondo::Device::SetNetworkConfig", part, type, address, netmask, gateway);
    const std::shared_ptr<virt::DeviceEntry> entry = virt::Connected(*this);
    if (!entry) return virt::LastErrorCode();
    const virt::DeviceModel& model = *entry->model;
    if (const int problem = virt::CheckPart(model, part)) return problem;
    if (type != NetworkType_DHCP && type != NetworkType_STATIC)
        return virt::FailCode(Error_InvalidArgument,
                          "network type " + std::to_string(type) + " is neither DHCP nor STATIC");

    virt::World& world = virt::TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    virt::NetworkSetting& setting = virt::StoredSetting(world, model, part);
    if (type == NetworkType_DHCP) {  // the texts are the server's to give; the last lease stays visible
        setting.type = NetworkType_DHCP;
        return Error_None;
    }
    const std::string problem = virt::CheckStaticSetting(address, netmask, gateway);
    if (!problem.empty())
        return virt::FailCode(Error_InvalidArgument, std::string(virt::PartName(part)) + ": " + problem);
    // Looks for a clash within this device only. Addresses are compared as text, and one
    // remembered by a part that is now on DHCP counts as taken too.
    for (NetworkDevice other : virt::NetworkParts(model)) {
        if (other == part) continue;
        const virt::NetworkSetting& taken = virt::StoredSetting(world, model, other);
        if (taken.address == address)
            return virt::FailCode(Error_InvalidArgument,
                              std::string("address ") + address + " is already used by the " + virt::PartName(other));
    }
    setting = {part, NetworkType_STATIC, address, netmask, gateway};
    return Error_None;
} OV_CATCH(virt::LastErrorCode())

int Device::GetNetworkConfig(NetworkDevice part, NetworkType* type, char* address, char* netmask, char* gateway,
                             int* prefix_length) try {
    // Each output is required and is checked before anything is written. The three text buffers
    // must hold at least 16 bytes each. When PrefixLength gives a negative number for the netmask,
    // the caller receives 0.
    OV_ENTER(int, "Ondo::Device::GetNetworkConfig", part, type, address, netmask, gateway, prefix_length);
    if (!type || !address || !netmask || !gateway || !prefix_length)
        return virt::FailCode(Error_InvalidArgument, "an output pointer is null");
    const std::shared_ptr<virt::DeviceEntry> entry = virt::Connected(*this);
    if (!entry) return virt::LastErrorCode();
    if (const int problem = virt::CheckPart(*entry->model, part)) return problem;

    virt::World& world = virt::TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    // Even a read may add an entry to the map, so the lock is needed here as well.
    const virt::NetworkSetting& setting = virt::StoredSetting(world, *entry->model, part);
    *type = setting.type;
    std::snprintf(address, 16, "%s", setting.address.c_str());
    std::snprintf(netmask, 16, "%s", setting.netmask.c_str());
    std::snprintf(gateway, 16, "%s", setting.gateway.c_str());
    *prefix_length = std::max(0, virt::PrefixLength(setting.netmask));
    return Error_None;
} OV_CATCH(virt::LastErrorCode())

int Device::AutoConfigureNetwork() try {
    // Gives each part a static address in one subnet and returns how many parts were set. Failures
    // come back as the negated error code, so the sign tells the two apart.
    OV_ENTER(int, "Ondo::Device::AutoConfigureNetwork");
    const std::shared_ptr<virt::DeviceEntry> entry = virt::Connected(*this);
    if (!entry) return -virt::LastErrorCode();
    const virt::DeviceModel& model = *entry->model;
    const std::vector<NetworkDevice> parts = virt::NetworkParts(model);
    if (parts.empty())
        return -virt::FailCode(Error_NotSupported,
                          "device " + model.serial() + " is a USB device and has no network settings");

    virt::World& world = virt::TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    // The light machine's static subnet when it has one, else a private /24.
    virt::NetworkSetting base{NetworkDevice_LightMachine, NetworkType_STATIC, "192.168.100.10", "255.255.255.0",
                              "192.168.100.1"};
    const virt::NetworkSetting& light = virt::StoredSetting(world, model, NetworkDevice_LightMachine);
    // A copy, not a reference, because the loop at the end overwrites the light machine's stored
    // setting while the netmask and gateway are still being read from base.
    if (light.type == NetworkType_STATIC && light.address.size()) base = light;
    // Reading the results without a check relies on base holding well-formed texts: either the
    // constants above or a stored static setting.
    const uint32_t mask = *virt::ParseIPv4(base.netmask.c_str());
    const uint32_t gateway = *virt::ParseIPv4(base.gateway.c_str());
    const uint32_t network = *virt::ParseIPv4(base.address.c_str()) & mask;
    const uint32_t broadcast = network | ~mask;

    // Starting from the base address lets the first part in the list have it, unless it is the
    // gateway.
    const uint32_t first = *virt::ParseIPv4(base.address.c_str());
    std::vector<uint32_t> addresses;
    uint32_t host = first;
    // The limit is the number of host addresses, 254 in a /24, so each candidate is tried once at
    // most. In a /30 there are two, and one of them may be the gateway.
    for (uint32_t tried = 0; tried < broadcast - network - 1 && addresses.size() < parts.size(); ++tried) {
        if (host != gateway) addresses.push_back(host);
        // Past the last host the search wraps round to the first. From .254 with the gateway at
        // .1, four parts get .254, .2, .3 and .4.
        host = host + 1 >= broadcast ? network + 1 : host + 1;
    }
    // Checked before anything is stored, so a subnet that is too small leaves all settings as they
    // were.
    if (addresses.size() < parts.size())
        return -virt::FailCode(Error_InvalidArgument,
                          "the subnet " + base.address + "/" + base.netmask + " has too few addresses for the device");
    for (size_t i = 0; i < parts.size(); ++i)
        virt::StoredSetting(world, model, parts[i]) = {parts[i], NetworkType_STATIC, virt::FormatIPv4(addresses[i]),
                                                      base.netmask, base.gateway};
    return static_cast<int>(parts.size());
} OV_CATCH(-virt::LastErrorCode())

int SystemListDevices(Device* devices, size_t capacity, size_t* count, SystemListDeviceType::Enum filter) try {
    // The count is the number of matching devices even when the array is smaller. A program can
    // therefore call with a null array and capacity 0 to learn the size, then call again.
    OV_ENTER(int, "Ondo::SystemListDevices", devices, capacity, count, filter);
    if (!count) return virt::FailCode(Error_InvalidArgument, "the count pointer is null");
    *count = 0;
    if (!devices && capacity > 0)
        return virt::FailCode(Error_InvalidArgument, "the device array is null");
    if (filter != SystemListDeviceType::USB && filter != SystemListDeviceType::GigE &&
        filter != SystemListDeviceType::All)
        return virt::FailCode(Error_InvalidArgument,
                          "device filter " + std::to_string(filter) + " is not USB, GigE or All");
    virt::World& world = virt::TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    if (!world.started)
        return virt::FailCode(Error_NotInitialized, "the SDK is not started: call SystemInit first");
    size_t found = 0;
    for (virt::LiveDevice& live : world.live) {
        if (live.entry->unplugged) continue;
        const PortType port = live.entry->model->info.type;
        // A device whose port type is neither USB nor GigE is found only with the All filter.
        const bool wanted = filter == SystemListDeviceType::All ||
                            (filter == SystemListDeviceType::USB && port == PortType_USB) ||
                            (filter == SystemListDeviceType::GigE && port == PortType_GIGE);
        if (!wanted) continue;
        // Devices beyond the capacity are counted but not written, and no new handle is issued for
        // them.
        if (found < capacity) devices[found] = virt::HandleOf(live);
        ++found;
    }
    *count = found;
    return Error_None;
} OV_CATCH(virt::LastErrorCode())

Device SystemFindDevice(const char* serial_number) try {
    // Returns the same handle as a listing would, as long as it has not been destroyed. An
    // unplugged device is reported just like an unknown serial number, and a failure returns an
    // empty handle.
    OV_ENTER(Device, "Ondo::SystemFindDevice", serial_number);
    if (!serial_number) return virt::Fail(Device{}, Error_InvalidArgument, "the serial number is null");
    virt::World& world = virt::TheWorld();
    std::lock_guard<std::mutex> lock(world.mutex);
    if (!world.started)
        return virt::Fail(Device{}, Error_NotInitialized, "the SDK is not started: call SystemInit first");
    for (virt::LiveDevice& live : world.live)
        if (!live.entry->unplugged && live.entry->model->serial() == serial_number) return virt::HandleOf(live);
    return virt::Fail(Device{}, Error_InvalidArgument,
                      std::string("no connected device has serial number \"") + serial_number + "\"");
} OV_CATCH(Device{})

}  // namespace Ondo
