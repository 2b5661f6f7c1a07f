#pragma once
// The announcement of the local API on the shop's network over multicast DNS
// service discovery, and the server's own address on that network.
//
// The service is published through the system's mDNS responder (Avahi's
// daemon, reached over the system D-Bus), which answers queries on its own
// and announces the machine's own addresses under its own host name
// (`<machine>.local.`, kept unique on the network by the responder). While
// the responder is not running (not started yet, or restarted) the server
// serves on and waits for it: the loss is logged once, and when it is back
// that is logged and the service registered again. Where the system bus
// cannot be reached at all the failure is logged once; tills can still type
// the address.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plivon::platform {

inline constexpr std::string_view kMdnsServiceType = "_plivon._tcp";

// HOSTNAME when set (and not empty), else this machine's host name, else
// "plivon-desktop".
std::string mdns_host_text();
// "Plivon POS (" + host text + ")".
std::string mdns_instance_name(std::string_view host_text);

struct MdnsService {
    std::string instance;
    std::uint16_t port = 9388;
    // The TXT properties, key and value.
    std::vector<std::pair<std::string, std::string>> txt;
};

// The service record of the local API: the instance name of mdns_host_text(),
// the port and the TXT properties version=1 and path=/api/v1.
MdnsService local_api_service(std::uint16_t port);

// Where Debian installs the responder.
inline constexpr std::string_view kAvahiDaemon = "/usr/sbin/avahi-daemon";

// Why the server is not announced while no responder runs, with the command
// that mends it: a box installed without its recommended packages has no
// avahi-daemon at all, and tills cannot find the server by name.
std::string mdns_responder_missing_text(const std::filesystem::path& daemon = std::filesystem::path(kAvahiDaemon));

class MdnsAdvertisement {
public:
    // waiting: no responder on the bus; the service is registered once one
    // appears.
    enum class State { connecting, registered, waiting, failed };

    // Connects to the responder and registers the service; the registration
    // completes on the responder's thread. Never fails: a failure is logged
    // (once) and shows in state().
    static std::unique_ptr<MdnsAdvertisement> start(MdnsService service);

    // Withdraws the service.
    ~MdnsAdvertisement();
    MdnsAdvertisement(const MdnsAdvertisement&) = delete;
    MdnsAdvertisement& operator=(const MdnsAdvertisement&) = delete;

    State state() const;
    // The failure's text, when failed.
    std::string error() const;
    // The instance name the service is (being) registered under: another
    // name is chosen ("... #2") when the first is taken on the network.
    std::string name() const;

    struct Impl;

private:
    MdnsAdvertisement();
    std::unique_ptr<Impl> impl_;
};

// The address (without port) of the interface this machine would reach the
// internet through, found by connecting a UDP socket (which sends nothing)
// to `probe`:80; none when there is no route.
std::optional<std::string> local_ip_address(std::string_view probe = "192.0.2.1");

// Whether `address` (dotted IPv4) is in 10/8, 172.16/12 or 192.168/16.
bool is_private_ipv4(std::string_view address);

// The address other devices on the shop's network reach this machine at:
// the one of the route to the internet (local_ip_address()); on a network
// without a gateway, the first interface that is up, not loopback, and has
// a private IPv4 address. None when there is neither.
std::optional<std::string> lan_address();

}  // namespace plivon::platform
