#include "platform/socket/HostLookup.h"

#include <ares.h>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <utility>

namespace quenlet {
namespace {

std::atomic<std::size_t> channelsOpen{0};

std::mutex settingsMutex;
HostLookup::TestSettings testSettings;

HostLookup::TestSettings currentTestSettings() {
    std::lock_guard lock(settingsMutex);
    return testSettings;
}

int libraryStatus() {
    static const int status = ares_library_init(ARES_LIB_INIT_ALL);
    return status;
}

// The resolver's outcome as getaddrinfo's would read once asio has translated it, so that a script sees the
// same texts as before: a name that does not exist, or has no address, is "Host not found (authoritative)";
// no name server answering in time (or answering that it failed) is "... try again later".
std::error_code fromAresStatus(int status) {
    switch (status) {
        case ARES_SUCCESS: return {};
        case ARES_ENODATA:
        case ARES_ENOTFOUND:
        case ARES_ENONAME:
        case ARES_EBADNAME: return asio::error::host_not_found;
        case ARES_ETIMEOUT:
        case ARES_ECONNREFUSED:
        case ARES_ESERVFAIL:
        case ARES_EREFUSED: return asio::error::host_not_found_try_again;
        case ARES_ENOMEM: return asio::error::no_memory;
        case ARES_EBADFAMILY: return asio::error::address_family_not_supported;
        case ARES_ECANCELLED:
        case ARES_EDESTRUCTION: return asio::error::operation_aborted;
        default: return asio::error::no_recovery;  // a malformed answer, an unreadable configuration, ...
    }
}

// Readiness that asio's edge-triggered reactor would not report again: what came while no wait was queued.
// An error or a hang-up counts as ready, so that the resolver reads it and closes the socket.
bool readyNow(int fd, bool forWrite) {
    pollfd entry{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    return ::poll(&entry, 1, 0) > 0;
}

// How long to wait for a name server, and how often to ask, as the system's resolver reads them: the "options"
// lines of resolv.conf, then RES_OPTIONS, with glibc's defaults (5 s, 2 attempts) and bounds (30 s, 5). This
// c-ares reads only BSD's names for them (retrans:, retry:) and would otherwise ask 4 times, for 75 s in all.
struct ResolverTiming {
    int timeoutMs = 5000;
    int tries = 2;

    void read(std::string_view options) {
        std::size_t at = 0;
        while (at < options.size()) {
            const std::size_t start = options.find_first_not_of(" \t\r\n", at);
            if (start == std::string_view::npos) break;
            const std::size_t end = std::min(options.find_first_of(" \t\r\n", start), options.size());
            const std::string_view option = options.substr(start, end - start);
            at = end;
            if (const auto value = valueOf(option, "timeout:")) timeoutMs = std::clamp(*value, 1, 30) * 1000;
            if (const auto value = valueOf(option, "attempts:")) tries = std::clamp(*value, 1, 5);
        }
    }

    static std::optional<int> valueOf(std::string_view option, std::string_view name) {
        if (option.substr(0, name.size()) != name) return std::nullopt;
        int value = 0;
        const auto digits = option.substr(name.size());
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return value;
    }
};

ResolverTiming systemTiming() {
    ResolverTiming timing;
    std::ifstream conf("/etc/resolv.conf");
    std::string line;
    while (std::getline(conf, line)) {
        if (line.rfind("options", 0) == 0 && line.size() > 7 && (line[7] == ' ' || line[7] == '\t')) {
            timing.read(std::string_view(line).substr(8));
        }
    }
    if (const char* env = std::getenv("RES_OPTIONS")) timing.read(env);
    return timing;
}

// An address in any numeric form getaddrinfo takes: IPv6 (with a scope), dotted IPv4, and the shorter IPv4
// forms of inet_aton ("127.1", "0x7f000001"), with nothing after them.
std::optional<asio::ip::address> numericForm(const std::string& host) {
    if (const auto address = HostLookup::numeric(host)) return address;
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string::npos) return std::nullopt;
    in_addr parsed{};
    if (::inet_aton(host.c_str(), &parsed) == 0) return std::nullopt;
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &parsed, bytes.size());
    return asio::ip::address_v4(bytes);
}

// "localhost", spelt in any case, with or without the root's dot: looked up in the hosts file alone, and
// answered with the loopback addresses when the file lacks it (RFC 6761 keeps it from the name servers).
bool isLocalhost(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return host.size() == 9 && ::strncasecmp(host.data(), "localhost", 9) == 0;
}

HostLookup::Endpoints loopbackEndpoints(std::uint16_t port) {
    return {asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), port),
            asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port)};
}

HostLookup::Endpoints endpointsOf(const ares_addrinfo* result, std::uint16_t port) {
    HostLookup::Endpoints endpoints;
    for (const ares_addrinfo_node* node = result ? result->nodes : nullptr; node; node = node->ai_next) {
        if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in in{};
            std::memcpy(&in, node->ai_addr, sizeof in);
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
            endpoints.emplace_back(asio::ip::address_v4(bytes), port);
        } else if (node->ai_family == AF_INET6 && node->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, node->ai_addr, sizeof in6);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
            endpoints.emplace_back(asio::ip::address_v6(bytes, in6.sin6_scope_id), port);
        }
    }
    return endpoints;
}

}  // namespace

// One socket of the resolver, watched by the reactor. The resolver owns the descriptor: it is released, never
// closed, when the resolver gives the socket up.
struct HostLookup::Watch {
    Watch(const asio::any_io_executor& executor, int fd) : descriptor(executor), fd(fd) {}
    ~Watch() { release(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Waits still queued complete as aborted.
    void release() {
        gone = true;
        if (descriptor.is_open()) descriptor.release();
    }

    bool& armed(bool forWrite) { return forWrite ? writeArmed : readArmed; }
    bool wanted(bool forWrite) const { return forWrite ? wantWrite : wantRead; }

    asio::posix::stream_descriptor descriptor;
    const int fd;
    bool wantRead = false;
    bool wantWrite = false;
    bool readArmed = false;
    bool writeArmed = false;
    bool gone = false;
};

HostLookup::HostLookup(Private, std::string host, std::uint16_t port, asio::any_io_executor executor,
                       Completion completion)
    : host_(std::move(host)),
      port_(port),
      executor_(std::move(executor)),
      completion_(std::move(completion)),
      timer_(executor_) {}

HostLookup::~HostLookup() { close(); }

std::optional<asio::ip::address> HostLookup::numeric(const std::string& host) {
    std::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return address;
}

std::shared_ptr<HostLookup> HostLookup::start(std::string host, std::uint16_t port, asio::any_io_executor executor,
                                              Completion completion) {
    auto lookup =
        std::make_shared<HostLookup>(Private{}, std::move(host), port, std::move(executor), std::move(completion));
    lookup->begin();
    return lookup;
}

void HostLookup::begin() {
    // The resolver reads the name up to its first NUL: a name holding one is no name at all.
    if (host_.find('\0') != std::string::npos) return answer(asio::error::host_not_found, {});
    // Numeric forms are read here, as getaddrinfo reads them: this c-ares asks the name servers about an IPv4
    // address when both families are asked for.
    if (const auto address = numericForm(host_)) return answer({}, {asio::ip::tcp::endpoint(*address, port_)});
    if (const int status = libraryStatus(); status != ARES_SUCCESS) return answer(fromAresStatus(status), {});

    const ResolverTiming timing = systemTiming();
    ares_options options{};
    options.sock_state_cb = &HostLookup::onSocketState;
    options.sock_state_cb_data = this;
    options.timeout = timing.timeoutMs;
    options.tries = timing.tries;
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    const bool localhost = isLocalhost(host_);
    char filesOnly[] = "f";
    if (localhost) {
        options.lookups = filesOnly;
        mask |= ARES_OPT_LOOKUPS;
    }
    ares_channel channel = nullptr;
    // Reads resolv.conf (and LOCALDOMAIN, RES_OPTIONS) afresh, as the system's resolver does on a change.
    if (const int status = ares_init_options(&channel, &options, mask); status != ARES_SUCCESS) {
        return answer(fromAresStatus(status), {});
    }
    channel_ = channel;
    channelsOpen.fetch_add(1, std::memory_order_relaxed);

    const TestSettings test = currentTestSettings();
    if (!test.servers.empty()) {
        if (const int status = ares_set_servers_ports_csv(channel_, test.servers.c_str()); status != ARES_SUCCESS) {
            answer(fromAresStatus(status), {});
            return close();
        }
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (!test.hostsFile.empty()) hints.ai_flags |= ARES_AI_ENVHOSTS;
    // "localhost" is asked in capitals: the hosts file matches names whatever their case, and this c-ares's own
    // answer for a "localhost" the file lacks leaks a copy of the name.
    const char* name = localhost ? "LOCALHOST" : host_.c_str();
    // A name in the hosts file is answered inside this call; the answer is posted all the same.
    drive([&] { ares_getaddrinfo(channel_, name, nullptr, &hints, &HostLookup::onAddresses, this); });
}

template <class Call>
void HostLookup::drive(Call&& call) {
    call();
    if (stage_ == Stage::Running && watchError_) answer(watchError_, {});
    if (stage_ != Stage::Running) return close();
    setTimer();
}

void HostLookup::answer(std::error_code ec, Endpoints endpoints) {
    stage_ = Stage::Answered;
    // Held weakly: a look-up released before its answer is delivered was cancelled.
    asio::post(executor_, [weak = weak_from_this(), ec, endpoints = std::move(endpoints)]() mutable {
        const auto self = weak.lock();
        if (!self || self->stage_ != Stage::Answered) return;  // cancelled since
        self->stage_ = Stage::Done;
        const Completion completion = std::move(self->completion_);
        if (completion) completion(ec, std::move(endpoints));
    });
}

void HostLookup::cancel() {
    stage_ = Stage::Done;
    const Completion released = std::move(completion_);
    close();
}

// Destroying the channel ends its queries unanswered (their callbacks come now, and are ignored) and closes its
// sockets, each reported through onSocketState before it is closed.
void HostLookup::close() {
    timer_.cancel();
    if (channel_) {
        closing_ = true;
        ares_destroy(std::exchange(channel_, nullptr));
        channelsOpen.fetch_sub(1, std::memory_order_relaxed);
    }
    for (const auto& [fd, watch] : watches_) watch->release();
    watches_.clear();
}

void HostLookup::setTimer() {
    timeval tv{};
    if (!channel_ || !ares_timeout(channel_, nullptr, &tv)) {
        timer_.cancel();
        return;
    }
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        const auto self = weak.lock();
        if (!self || !self->channel_) return;
        self->drive([&] { ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD); });
    });
}

void HostLookup::onSocketState(void* data, int fd, int readable, int writable) {
    static_cast<HostLookup*>(data)->watch(fd, readable != 0, writable != 0);
}

void HostLookup::watch(int fd, bool read, bool write) {
    const auto found = watches_.find(fd);
    if (!read && !write) {
        // The resolver closes the socket right after this.
        if (found != watches_.end()) {
            found->second->release();
            watches_.erase(found);
        }
        return;
    }
    std::shared_ptr<Watch> watch;
    if (found != watches_.end()) {
        watch = found->second;
    } else {
        watch = std::make_shared<Watch>(executor_, fd);
        std::error_code ec;
        watch->descriptor.assign(fd, ec);
        if (ec) {
            // Unwatched, the socket would hold the look-up until its time-outs: it fails now instead.
            if (!watchError_) watchError_ = ec;
            return;
        }
        watches_.emplace(fd, watch);
    }
    watch->wantRead = read;
    watch->wantWrite = write;
    arm(watch);
}

void HostLookup::arm(const std::shared_ptr<Watch>& watch) {
    if (watch->gone) return;
    for (const bool forWrite : {false, true}) {
        if (watch->wanted(forWrite) && !watch->armed(forWrite)) await(watch, forWrite);
    }
}

void HostLookup::await(const std::shared_ptr<Watch>& watch, bool forWrite) {
    watch->armed(forWrite) = true;
    auto handler = [weak = weak_from_this(), watch, forWrite](const std::error_code& ec) {
        watch->armed(forWrite) = false;
        if (watch->gone || ec == asio::error::operation_aborted) return;
        if (const auto self = weak.lock()) self->onReady(watch, forWrite);
    };
    // The reactor reports a socket's readiness as an edge: one that came while no wait was queued (bytes left
    // behind by the resolver's last read, say) is found here, or it would never be reported.
    if (readyNow(watch->fd, forWrite)) {
        asio::post(executor_, [handler = std::move(handler)] { handler({}); });
        return;
    }
    using Wait = asio::posix::stream_descriptor::wait_type;
    watch->descriptor.async_wait(forWrite ? Wait::wait_write : Wait::wait_read, std::move(handler));
}

void HostLookup::onReady(const std::shared_ptr<Watch>& watch, bool forWrite) {
    if (watch->wanted(forWrite) && channel_) {
        const int fd = watch->fd;
        drive([&] { ares_process_fd(channel_, forWrite ? ARES_SOCKET_BAD : fd, forWrite ? fd : ARES_SOCKET_BAD); });
    }
    arm(watch);  // again while the resolver still wants the socket
}

void HostLookup::onAddresses(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    const std::unique_ptr<ares_addrinfo, void (*)(ares_addrinfo*)> owned(result, [](ares_addrinfo* r) {
        if (r) ares_freeaddrinfo(r);
    });
    auto* self = static_cast<HostLookup*>(arg);
    if (self->closing_ || self->stage_ != Stage::Running) return;
    if (status != ARES_SUCCESS && isLocalhost(self->host_)) return self->answer({}, loopbackEndpoints(self->port_));
    if (status != ARES_SUCCESS) return self->answer(fromAresStatus(status), {});
    Endpoints endpoints = endpointsOf(result, self->port_);
    if (endpoints.empty()) return self->answer(asio::error::host_not_found, {});
    self->answer({}, std::move(endpoints));
}

std::size_t HostLookup::underWay() { return channelsOpen.load(std::memory_order_relaxed); }

void HostLookup::useForTesting(TestSettings settings) {
    std::lock_guard lock(settingsMutex);
    // The resolver reads the hosts file named here for look-ups that ask for it (ARES_AI_ENVHOSTS).
    if (settings.hostsFile.empty()) {
        ::unsetenv("CARES_HOSTS");
    } else {
        ::setenv("CARES_HOSTS", settings.hostsFile.c_str(), 1);
    }
    testSettings = std::move(settings);
}

}  // namespace quenlet
