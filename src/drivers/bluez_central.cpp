// The Bluetooth LE central on Linux: BlueZ over D-Bus (sd-bus). Adapters,
// devices, GATT services and characteristics are the objects BlueZ exports
// under its object manager.
#include <systemd/sd-bus-protocol.h>
#include <systemd/sd-bus.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/ble.hpp"
#include "drivers/bluez.hpp"

namespace plivon::drivers {

namespace {

// The interface names serve twice: as the target of calls and as the keys under which
// managed_objects files the properties of an object.
constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kServiceIface = "org.bluez.GattService1";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";

// Prefers the bus's own words: the message, then the error name, and last the errno text. sd-bus
// returns a negative errno, hence the sign change. Call it before sd_bus_error_free, which
// releases the strings it copies from.
std::string bus_error_text(const sd_bus_error& error, int r) {
    if (error.message != nullptr) return error.message;
    if (error.name != nullptr) return error.name;
    return std::strerror(-r);
}

// The properties of one interface of one object that the central reads.
struct Props {
    // Split by type because read_variant keeps strings, object paths, booleans and string lists; a
    // value of another type, such as a number, is skipped and appears in none of the maps.
    std::map<std::string, std::string> text;  // s and o
    std::map<std::string, bool> flag;
    std::map<std::string, std::vector<std::string>> list;  // as
};
using Objects = std::map<std::string, std::map<std::string, Props>>;  // path -> interface -> props

// Owns the connection: the destructor sends what is queued, closes it and drops the reference. The
// central, its adapters and its devices share one Bus, so the connection lasts until the last of
// them is gone. The mutex member also rules out copies, which would close it twice.
class Bus {
public:
    explicit Bus(sd_bus* bus) : bus_(bus) {}
    ~Bus() { sd_bus_flush_close_unref(bus_); }
    // Not recursive: code that holds it must not call managed_objects, call_void or get_flag,
    // which take it themselves.
    std::mutex mutex;  // one call at a time on the connection
    sd_bus* get() const { return bus_; }

private:
    sd_bus* bus_;
};

// Files one variant in the map for its type and leaves the read position just behind it, which the
// loop in read_interface relies on. Peeking tells the contained type without moving that position.
// A negative result is an errno.
int read_variant(sd_bus_message* m, const std::string& name, Props& props) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) return r;
    if (contents != nullptr && (std::strcmp(contents, "s") == 0 || std::strcmp(contents, "o") == 0)) {
        r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents);
        if (r < 0) return r;
        const char* v = nullptr;
        // The string read here belongs to the message, so it is copied into the map;
        // managed_objects releases the message before the map is used.
        r = sd_bus_message_read_basic(m, contents[0], static_cast<void*>(&v));
        if (r < 0) return r;
        props.text[name] = v != nullptr ? v : "";
        return sd_bus_message_exit_container(m);
    }
    if (contents != nullptr && std::strcmp(contents, "b") == 0) {
        // sd-bus stores a boolean through an int pointer, so a C++ bool would be too small a
        // target.
        int b = 0;
        r = sd_bus_message_read(m, "v", "b", &b);
        if (r < 0) return r;
        props.flag[name] = b != 0;
        return 0;
    }
    if (contents != nullptr && std::strcmp(contents, "as") == 0) {
        r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "as");
        if (r < 0) return r;
        char** strv = nullptr;
        // The array and each string in it are allocated for the caller, so both are freed here
        // once copied. The loop also accepts a null array; the property is then stored as an empty
        // list.
        r = sd_bus_message_read_strv(m, &strv);
        if (r < 0) return r;
        std::vector<std::string> values;
        for (char** s = strv; s != nullptr && *s != nullptr; ++s) {
            values.emplace_back(*s);
            free(*s);
        }
        free(static_cast<void*>(strv));
        props.list[name] = std::move(values);
        return sd_bus_message_exit_container(m);
    }
    // An unwanted value still has to be stepped over: the entry can only be left once its contents
    // are used up.
    return sd_bus_message_skip(m, "v");
}

// One "sa{sv}" entry: an interface and its properties; the entry is left.
int read_interface(sd_bus_message* m, std::map<std::string, Props>& interfaces) {
    const char* iface = nullptr;
    int r = sd_bus_message_read_basic(m, 's', static_cast<void*>(&iface));
    if (r < 0) return r;
    // Creates the entry before any property is read, so an interface without properties is still
    // found by later lookups.
    Props& props = interfaces[iface];
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r < 0) return r;
    for (;;) {
        r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
        // Zero means the end of the array and a negative value a failure. Both leave the loop, and
        // the check behind it tells them apart.
        if (r <= 0) break;
        const char* name = nullptr;
        r = sd_bus_message_read_basic(m, 's', static_cast<void*>(&name));
        if (r < 0) return r;
        r = read_variant(m, name, props);
        if (r < 0) return r;
        r = sd_bus_message_exit_container(m);
        if (r < 0) return r;
    }
    if (r < 0) return r;
    sd_bus_message_exit_container(m);         // the array of properties
    return sd_bus_message_exit_container(m);  // the entry
}

// One "oa{sa{sv}}" entry: an object path and its interfaces; the entry is left.
int read_object(sd_bus_message* m, Objects& objects) {
    const char* path = nullptr;
    int r = sd_bus_message_read_basic(m, 'o', static_cast<void*>(&path));
    if (r < 0) return r;
    auto& interfaces = objects[path];
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sa{sv}}");
    if (r < 0) return r;
    for (;;) {
        r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sa{sv}");
        if (r <= 0) break;
        r = read_interface(m, interfaces);
        if (r < 0) return r;
    }
    if (r < 0) return r;
    sd_bus_message_exit_container(m);         // the array of interfaces
    return sd_bus_message_exit_container(m);  // the entry
}

// Fetches a fresh snapshot with one blocking call; nothing is cached between calls. The reply
// nests three levels, each with its own reader: "/org/bluez/hci0" leads to "org.bluez.Adapter1",
// which leads to text["Address"].
std::expected<Objects, std::string> managed_objects(Bus& bus) {
    std::lock_guard lock(bus.mutex);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus.get(), kBluez, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                               &error, &reply, "");
    if (r < 0) {
        std::string text = bus_error_text(error, r);
        sd_bus_error_free(&error);
        return std::unexpected(text);
    }
    Objects objects;
    r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}");
    // The result of read_object is also the loop condition, so its error ends the loop and reaches
    // the check below. The reply is released before that check, which covers both ways out.
    while (r > 0) {
        r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_DICT_ENTRY, "oa{sa{sv}}");
        if (r <= 0) break;
        r = read_object(reply, objects);
    }
    sd_bus_message_unref(reply);
    if (r < 0) return std::unexpected(std::string("reading BlueZ objects: ") + std::strerror(-r));
    return objects;
}

// Calls a method that takes no arguments and ignores the content of its reply. The mutex stays
// held until the answer or an error arrives, so a slow Connect holds up other users of the same
// Bus.
std::expected<void, std::string> call_void(Bus& bus, const std::string& path, const char* iface, const char* method) {
    std::lock_guard lock(bus.mutex);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus.get(), kBluez, path.c_str(), iface, method, &error, nullptr, "");
    if (r < 0) {
        std::string text = bus_error_text(error, r);
        sd_bus_error_free(&error);
        return std::unexpected(text);
    }
    return {};
}

std::expected<bool, std::string> get_flag(Bus& bus, const std::string& path, const char* iface, const char* name) {
    std::lock_guard lock(bus.mutex);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // An int for the same reason as in read_variant: type 'b' is written as one.
    int value = 0;
    int r = sd_bus_get_property_trivial(bus.get(), kBluez, path.c_str(), iface, name, &error, 'b', &value);
    if (r < 0) {
        std::string text = bus_error_text(error, r);
        sd_bus_error_free(&error);
        return std::unexpected(text);
    }
    return value != 0;
}

// Turns BlueZ's flag words into the bit mask that ble.hpp uses: "read" and "write" together give
// 0x02 | 0x08 = 0x0a. A word not listed here adds nothing.
std::uint8_t property_bits(const std::vector<std::string>& flags) {
    std::uint8_t bits = 0;
    for (const auto& f : flags) {
        if (f == "broadcast") bits |= 0x01;
        else if (f == "read") bits |= 0x02;
        else if (f == "write-without-response") bits |= 0x04;
        else if (f == "write") bits |= 0x08;
        else if (f == "notify") bits |= 0x10;
        else if (f == "indicate") bits |= 0x20;
        else if (f == "authenticated-signed-writes") bits |= 0x40;
    }
    return bits;
}

// Keeps the printed order, so the first pair lands in out[0]. The result is filled only when all
// six pairs convert; an empty or shortened text gives six zeros.
std::array<std::uint8_t, 6> parse_address(const std::string& text) {
    std::array<std::uint8_t, 6> out{};
    unsigned v[6] = {};
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
        for (int i = 0; i < 6; ++i) out[i] = static_cast<std::uint8_t>(v[i]);
    }
    return out;
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Mixes a snapshot with live calls: address and name come from the properties taken when
// peripherals() ran, while the connection state, service discovery and writes ask BlueZ each time.
class BluezDevice final : public BlePeripheral {
public:
    BluezDevice(std::shared_ptr<Bus> bus, std::string path, Props props)
        : bus_(std::move(bus)), path_(std::move(path)), props_(std::move(props)) {}

    // Indexing a map inserts an empty text when the key is missing, which is why props_ is mutable
    // in this const method; such an address parses to zeros.
    std::array<std::uint8_t, 6> address() const override { return parse_address(props_.text["Address"]); }
    std::expected<bool, std::string> is_connected() override {
        return get_flag(*bus_, path_, kDeviceIface, "Connected");
    }
    std::expected<void, std::string> connect() override { return call_void(*bus_, path_, kDeviceIface, "Connect"); }

    std::expected<void, std::string> discover_services() override {
        // BlueZ resolves services itself after connecting; wait for it.
        for (int i = 0; i < 100; ++i) {
            // Up to 100 checks with 100 ms between them, so about ten seconds plus the time of the
            // calls. A failed read ends the wait at once. If the flag never turns true, the steps
            // below go on with what BlueZ exports by then. The mutex is free during each sleep.
            auto resolved = get_flag(*bus_, path_, kDeviceIface, "ServicesResolved");
            if (!resolved) return std::unexpected(resolved.error());
            if (*resolved) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        auto objects = managed_objects(*bus_);
        if (!objects) return std::unexpected(objects.error());
        // Two passes, because a characteristic names its service and not its device. The first
        // keeps the services of this device by object path; the second attaches each
        // characteristic whose service was kept and drops those of other devices.
        std::map<std::string, GattService> by_path;
        for (auto& [path, interfaces] : *objects) {
            auto s = interfaces.find(kServiceIface);
            if (s != interfaces.end() && s->second.text["Device"] == path_) {
                by_path[path].uuid = lower(s->second.text["UUID"]);
            }
        }
        for (auto& [path, interfaces] : *objects) {
            auto c = interfaces.find(kCharIface);
            if (c == interfaces.end()) continue;
            auto service = by_path.find(c->second.text["Service"]);
            if (service == by_path.end()) continue;
            // The object path becomes the handle, and write() later uses it as the target of its
            // call.
            service->second.characteristics.push_back(
                {lower(c->second.text["UUID"]), property_bits(c->second.list["Flags"]), path});
        }
        std::vector<GattService> services;
        services.reserve(by_path.size());
        for (auto& [path, service] : by_path) services.push_back(std::move(service));
        // Replaced only after everything was read, so a failed discovery leaves the earlier result
        // in place.
        services_ = std::move(services);
        return {};
    }

    std::vector<GattService> services() override { return services_; }

    std::expected<std::optional<std::string>, std::string> advertised_name() override {
        if (props_.text.empty() && props_.flag.empty()) return std::unexpected("no advertised properties");
        auto it = props_.text.find("Name");
        // A device without a name is no error: the call succeeds with an empty optional.
        if (it == props_.text.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }

    std::expected<void, std::string> write(const GattCharacteristic& characteristic, std::string_view bytes,
                                           bool with_response) override {
        // Locks here because the message is built by hand; call_void cannot carry arguments. Each
        // step runs only while r is not negative, so the first failure skips the rest, still
        // releases the message and is then reported.
        std::lock_guard lock(bus_->mutex);
        sd_bus_message* call = nullptr;
        int r = sd_bus_message_new_method_call(bus_->get(), &call, kBluez, characteristic.handle.c_str(), kCharIface,
                                               "WriteValue");
        if (r >= 0) r = sd_bus_message_append_array(call, 'y', bytes.data(), bytes.size());
        // WriteValue takes the bytes first and then a dictionary of options, so the order of the
        // appends matters. The single option picks the kind of write: "request" waits for the
        // device's acknowledgement, "command" does not.
        if (r >= 0) r = sd_bus_message_append(call, "a{sv}", 1, "type", "s", with_response ? "request" : "command");
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (r >= 0) r = sd_bus_call(bus_->get(), call, 0, &error, nullptr);
        sd_bus_message_unref(call);
        if (r < 0) {
            std::string text = bus_error_text(error, r);
            sd_bus_error_free(&error);
            return std::unexpected(text);
        }
        return {};
    }

private:
    std::shared_ptr<Bus> bus_;
    std::string path_;
    mutable Props props_;
    std::vector<GattService> services_;
};

class BluezAdapter final : public BleAdapter {
public:
    BluezAdapter(std::shared_ptr<Bus> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}

    std::expected<void, std::string> start_scan() override {
        {
            // An empty filter: every device is seen.
            std::lock_guard lock(bus_->mutex);
            // The inner block ends the lock before call_void takes the same mutex; one scope for
            // both would deadlock. The result of setting the filter is ignored, so the scan starts
            // even when BlueZ rejects it.
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_call_method(bus_->get(), kBluez, path_.c_str(), kAdapterIface, "SetDiscoveryFilter", &error, nullptr,
                               "a{sv}", 0);
            sd_bus_error_free(&error);
        }
        return call_void(*bus_, path_, kAdapterIface, "StartDiscovery");
    }
    void stop_scan() override { (void)call_void(*bus_, path_, kAdapterIface, "StopDiscovery"); }

    std::expected<std::vector<std::shared_ptr<BlePeripheral>>, std::string> peripherals() override {
        auto objects = managed_objects(*bus_);
        if (!objects) return std::unexpected(objects.error());
        std::vector<std::shared_ptr<BlePeripheral>> out;
        for (auto& [path, interfaces] : *objects) {
            auto d = interfaces.find(kDeviceIface);
            // The object list covers every adapter, so devices of the others are left out here. It
            // holds what BlueZ knows at this moment, which can include devices known from before
            // the scan.
            if (d == interfaces.end() || d->second.text["Adapter"] != path_) continue;
            out.push_back(std::make_shared<BluezDevice>(bus_, path, d->second));
        }
        return out;
    }

private:
    std::shared_ptr<Bus> bus_;
    std::string path_;
};

class BluezCentral final : public BleCentral {
public:
    explicit BluezCentral(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
    std::expected<std::vector<std::shared_ptr<BleAdapter>>, std::string> adapters() override {
        auto objects = managed_objects(*bus_);
        if (!objects) return std::unexpected(objects.error());
        std::vector<std::shared_ptr<BleAdapter>> out;
        for (auto& [path, interfaces] : *objects) {
            // A path can carry other interfaces besides the adapter one, or none of interest; only
            // its presence counts. The result follows the order of the object paths.
            if (interfaces.contains(kAdapterIface)) out.push_back(std::make_shared<BluezAdapter>(bus_, path));
        }
        return out;
    }

private:
    std::shared_ptr<Bus> bus_;
};

}  // namespace

std::expected<std::shared_ptr<BleCentral>, std::string> make_bluez_central(const std::string& bus_address) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (bus_address.empty()) {
        r = sd_bus_open_system(&bus);
    } else {
        // A given address needs by hand what sd_bus_open_system does itself. Marking the
        // connection as a bus client makes it register with the bus on start, which calls to a
        // named service such as org.bluez depend on.
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, bus_address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
        // A failure after sd_bus_new leaves an object to release. On success the Bus below takes
        // over the only reference.
        if (bus != nullptr) sd_bus_unref(bus);
        return std::unexpected(std::string("cannot reach the system bus: ") + std::strerror(-r));
    }
    return std::make_shared<BluezCentral>(std::make_shared<Bus>(bus));
}

}  // namespace plivon::drivers
