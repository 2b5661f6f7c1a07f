/*
 * Announces the server on the local network through the Avahi daemon, and finds the IPv4 address
 * that tills can reach. Starting an advertisement creates a poll thread and a client; from then on
 * Avahi's callbacks drive it, registering the service when the daemon runs, renaming it on a
 * collision and waiting when the daemon goes away. Failures do not reach the caller as a missing
 * object but through the state and error text, which a mutex shares between the poll thread and
 * readers. The address functions stand apart and hold no state.
 */
#include "platform/mdns.hpp"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/defs.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <ifaddrs.h>
#include <net/if.h>  // NOLINT(misc-include-cleaner): IFF_UP and IFF_LOOPBACK
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/log_targets.hpp"

namespace plivon::platform {

namespace {

constexpr std::string_view kTarget = log::target::kMdns;
constexpr std::string_view kDefaultHost = "plivon-desktop";

std::string avahi_error_text(int error) { return avahi_strerror(error); }

}  // namespace

// An unset or empty HOSTNAME falls through to the system's host name, and an empty or failed
// answer there to the default.
std::string mdns_host_text() {
    if (const char* env = std::getenv("HOSTNAME"); env && *env) return env;
    // The length passed is one short of the zeroed buffer, so the text stays terminated even if
    // gethostname cuts a long name without ending it.
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0') return name.data();
    return std::string(kDefaultHost);
}

// The host text "till1" gives "Plivon POS (till1)".
std::string mdns_instance_name(std::string_view host_text) { return "Plivon POS (" + std::string(host_text) + ")"; }

std::string mdns_responder_missing_text(const std::filesystem::path& daemon) {
    std::error_code ec;
    // An error while looking for the daemon counts as not found and gives the installation hint.
    if (!std::filesystem::exists(daemon, ec)) {
        return "the responder is not running: avahi-daemon is not installed, so tills cannot find this server by "
               "name (install it: `apt install avahi-daemon`)";
    }
    return "the responder is not running (start it: `systemctl start avahi-daemon`)";
}

MdnsService local_api_service(std::uint16_t port) {
    return MdnsService{mdns_instance_name(mdns_host_text()), port, {{"version", "1"}, {"path", "/api/v1"}}};
}

// Everything but the constructor runs on the responder's thread (Avahi's
// threaded poll) or under its lock.
struct MdnsAdvertisement::Impl {
    MdnsService service;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    // Null until the first registration and again after the responder is lost; the next
    // registration then creates a new group on the client of that moment.
    AvahiEntryGroup* group = nullptr;

    // Guards the state, error, name and waiting flag, which other threads may read or which change
    // along with them. It is not recursive, so no method that locks it may be called while it is
    // held.
    mutable std::mutex mutex;
    State state = State::connecting;
    std::string error;
    // The name announced now. It starts as the service's instance name and moves away from it with
    // each collision, while the service itself keeps the original.
    std::string name;
    // Whether the responder is away (and its loss logged).
    bool waiting = false;
    // The responder's thread only.
    bool ever_running = false;

    // Stores the newest error text each time but logs only on entering the failed state, so
    // repeated failures do not flood the log.
    void fail(std::string_view what, const std::string& text) {
        bool first = false;
        {
            std::lock_guard lock(mutex);
            first = state != State::failed;
            state = State::failed;
            error = text;
        }
        if (first) log::error(kTarget, "{}{}", what, text);
    }

    std::string current_name() const {
        std::lock_guard lock(mutex);
        return name;
    }

    // Expects the group to be absent or empty, which is why callers reset or free it before coming
    // back here. Success at the end means only that the request was committed; the registered
    // state is set later, by the group callback.
    void register_service(AvahiClient* c) {
        if (!group) group = avahi_entry_group_new(c, &Impl::on_group, this);
        if (!group) {
            fail("Failed to create mDNS service info: ", avahi_error_text(avahi_client_errno(c)));
            return;
        }
        AvahiStringList* txt = nullptr;
        // Each call returns the new head of the list, which must replace the old pointer; null is
        // a valid empty list.
        for (const auto& [key, value] : service.txt) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
        const std::string instance = current_name();
        const std::string type(kMdnsServiceType);
        // No host and no addresses: the responder announces this machine's
        // own host name and interface addresses, and follows their changes.
        int r = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags{},
                                                     instance.c_str(), type.c_str(), nullptr, nullptr, service.port,
                                                     txt);
        avahi_string_list_free(txt);
        // A collision reported at once means the name clashes with a service the local daemon
        // already has. The retry calls this method again with the next name; a clash with another
        // machine arrives later through the group callback.
        if (r == AVAHI_ERR_COLLISION) {
            rename();
            avahi_entry_group_reset(group);
            register_service(c);
            return;
        }
        if (r >= 0) r = avahi_entry_group_commit(group);
        if (r < 0) fail("Failed to register mDNS service: ", avahi_error_text(r));
    }

    void rename() {
        std::lock_guard lock(mutex);
        // Avahi counts upwards: "Plivon POS (till1)" becomes "Plivon POS (till1) #2", then "#3".
        // The result is copied into a string before it is freed, and the same "#2" ending is added
        // by hand if Avahi returns null.
        char* alternative = avahi_alternative_service_name(name.c_str());
        const std::string next = alternative ? alternative : name + " #2";
        avahi_free(alternative);
        log::warn(kTarget, "mDNS: the name {} is taken on the network; trying {}", name, next);
        name = next;
    }

    static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState s, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        switch (s) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED: {
                {
                    std::lock_guard lock(self->mutex);
                    self->state = State::registered;
                }
                log::info(kTarget, "mDNS: advertising {}.local. on port {}", kMdnsServiceType, self->service.port);
                break;
            }
            // Another machine holds the name. The group must be emptied before the service is
            // added under its new name, or the old entry would still be in it.
            case AVAHI_ENTRY_GROUP_COLLISION: {
                self->rename();
                avahi_entry_group_reset(g);
                self->register_service(avahi_entry_group_get_client(g));
                break;
            }
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->fail("Failed to register mDNS service: ",
                           avahi_error_text(avahi_client_errno(avahi_entry_group_get_client(g))));
                break;
            // Steps on the way to an established group; the state stays as it was.
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING: break;
        }
    }

    // The responder is not there (not yet started, or gone: restarted by an
    // upgrade). The client waits for it; its entry group went with it.
    void wait_for_responder(const char* why) {
        // The pointer must be cleared with the group, because registration reuses any group that
        // is not null.
        if (group) {
            avahi_entry_group_free(group);
            group = nullptr;
        }
        bool first = false;
        {
            std::lock_guard lock(mutex);
            // The flag stays set until the responder runs again, so several reports of one outage
            // give one warning, while the error text is still updated.
            first = !waiting;
            waiting = true;
            state = State::waiting;
            error = why;
        }
        if (first) log::warn(kTarget, "mDNS: {}; the server will be announced once it is back", why);
    }

    void responder_running(AvahiClient* c) {
        bool back = false;
        {
            std::lock_guard lock(mutex);
            back = waiting;
            waiting = false;
            error.clear();
            // Leaves a failed state alone: that one ends when the group is established or the
            // responder is lost again.
            if (state == State::waiting) state = State::connecting;
        }
        if (back) log::info(kTarget, "mDNS: the responder is back; announcing the server again");
        // Also reached after the daemon has changed its host name. The group was emptied but not
        // freed in that case, and is filled again here.
        register_service(c);
    }

    // The responder's thread (a client callback), which may free the client
    // it is called for.
    void reconnect() {
        // This must come before the client is freed: freeing a client also frees its groups, and
        // the group pointer would be left dangling.
        wait_for_responder("the responder went away");
        avahi_client_free(client);
        client = nullptr;
        int error = 0;
        // The callback may run inside this call, before the member is assigned, so the handlers
        // work with the client passed to them.
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &Impl::on_client, this, &error);
        if (!client) fail("mDNS: cannot wait for the responder: ", avahi_error_text(error));
    }

    static void on_client(AvahiClient* c, AvahiClientState s, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        switch (s) {
            case AVAHI_CLIENT_S_RUNNING: self->responder_running(c); break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The responder renames its host; the service follows once it
                // runs again.
                if (self->group) avahi_entry_group_reset(self->group);
                break;
            case AVAHI_CLIENT_CONNECTING:
                // Tells a daemon that was lost from one not seen since the start, which gets the
                // text on how to install or start it.
                if (self->ever_running) {
                    self->wait_for_responder("the responder went away");
                } else {
                    self->wait_for_responder(mdns_responder_missing_text().c_str());
                }
                break;
            case AVAHI_CLIENT_FAILURE:
                // The responder left the bus (stopped, restarted): this client
                // is done with, and a new one waits for the responder.
                if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                    self->reconnect();
                    // The client passed in has been freed by now, so nothing below may touch it.
                    return;
                }
                self->fail("mDNS: the responder went away: ", avahi_error_text(avahi_client_errno(c)));
                break;
        }
        if (s == AVAHI_CLIENT_S_RUNNING) self->ever_running = true;
    }
};

MdnsAdvertisement::MdnsAdvertisement() : impl_(std::make_unique<Impl>()) {}

// The object returned is not null even when a step fails; callers learn of a failure from its
// state. The thread is started last, so callbacks made during setup run on the calling thread and
// do not race with it.
std::unique_ptr<MdnsAdvertisement> MdnsAdvertisement::start(MdnsService service) {
    std::unique_ptr<MdnsAdvertisement> ad(new MdnsAdvertisement());
    // Avahi keeps this address as its callback data. It stays valid because the implementation
    // lives on the heap and is owned by the advertisement.
    Impl& impl = *ad->impl_;
    // Copied before the service is moved from on the next line.
    impl.name = service.instance;
    impl.service = std::move(service);
    impl.poll = avahi_threaded_poll_new();
    if (!impl.poll) {
        impl.fail("Failed to create mDNS daemon: ", "could not start the responder's thread");
        return ad;
    }
    int error = 0;
    // The callback may run (on this thread) before avahi_client_new returns.
    // Without a responder on the bus the client waits for one, and it comes
    // back to the running state (to register again) after a restart of the
    // responder.
    impl.client = avahi_client_new(avahi_threaded_poll_get(impl.poll), AVAHI_CLIENT_NO_FAIL, &Impl::on_client, &impl,
                                   &error);
    if (!impl.client) {
        impl.fail("Failed to create mDNS daemon: ", avahi_error_text(error));
        return ad;
    }
    if (avahi_threaded_poll_start(impl.poll) < 0) {
        impl.fail("Failed to create mDNS daemon: ", "could not start the responder's thread");
    }
    return ad;
}

MdnsAdvertisement::~MdnsAdvertisement() {
    // Without a poll no client was created either, so nothing is left to free.
    if (!impl_->poll) return;
    // Stopping waits for the poll thread to end, so no callback can run while the client is freed.
    // The client goes before the poll because its watches belong to that poll. The advertisement
    // must therefore not be destroyed from one of its own callbacks.
    avahi_threaded_poll_stop(impl_->poll);
    // Frees the entry group too, which withdraws the service.
    if (impl_->client) avahi_client_free(impl_->client);
    avahi_threaded_poll_free(impl_->poll);
}

MdnsAdvertisement::State MdnsAdvertisement::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

std::string MdnsAdvertisement::error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

std::string MdnsAdvertisement::name() const { return impl_->current_name(); }

// Connecting a UDP socket sends no packet; it makes the kernel choose a route and with it a source
// address, which is then read back from the socket. The probe must be a dotted IPv4 address: a
// host name fails to parse and gives none, as does a missing route.
std::optional<std::string> local_ip_address(std::string_view probe) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> found;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    const std::string probe_text(probe);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the socket API takes sockaddr
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
        ::inet_pton(AF_INET, probe_text.c_str(), &target.sin_addr) == 1 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
        std::array<char, INET_ADDRSTRLEN> text{};
        if (::inet_ntop(AF_INET, &local.sin_addr, text.data(), text.size())) found = text.data();
    }
    ::close(fd);
    return found;
}

bool is_private_ipv4(std::string_view address) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, std::string(address).c_str(), &parsed) != 1) return false;
    const std::uint32_t a = ntohl(parsed.s_addr);
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

// Asks the routing table first and returns that address even if it is not a private one. Otherwise
// the first private IPv4 address on an interface that is up and not loopback is taken, in the
// order the system lists them.
std::optional<std::string> lan_address() {
    // With a gateway, the route to the internet names the interface tills
    // reach too; loopback there means there was no real route.
    if (auto routed = local_ip_address(); routed && *routed != "127.0.0.1") return routed;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (const ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before its family is
        // read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): getifaddrs hands out sockaddr
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        std::array<char, INET_ADDRSTRLEN> text{};
        if (!::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size())) continue;
        if (is_private_ipv4(text.data())) found = text.data();
    }
    ::freeifaddrs(list);
    // None when no interface qualified; public addresses are passed over in this search.
    return found;
}

}  // namespace plivon::platform
