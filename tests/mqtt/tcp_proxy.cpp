/*
 * Relays TCP connections from a loopback port to an upstream port on the same host. One thread
 * accepts; it gives each client a socket to the upstream and two threads running the same copy
 * loop, one per direction. The mutex guards the socket list and the connection times, while
 * atomics carry the stop and freeze flags to the loops. Descriptors stay open until the destructor
 * has joined every thread.
 */
#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// MQTT's fixed header, read across chunks: the packet type of each packet
// the client sends, for the cut at its first PUBLISH.
class PacketTypes {
public:
    // Feeds the bytes; true once a PUBLISH (type 3) has begun.
    bool publish_in(const unsigned char *bytes, std::size_t length) {
        // State outlives the call, so a header split between two reads still parses. A type byte
        // is followed by length bytes, then left_ counts the body bytes to skip.
        for (std::size_t i = 0; i < length; ++i) {
            const unsigned char b = bytes[i];
            if (left_ > 0) {
                --left_;
                continue;
            }
            if (!in_length_) {
                if ((b >> 4) == 3) return true;
                in_length_ = true;
                multiplier_ = 1;
                left_ = 0;
                continue;
            }
            // Each length byte gives seven bits, lowest first, and its top bit says another
            // follows: 0xC1 0x02 gives 65 + 2 * 128 = 321. A length of zero leaves left_ at 0, so
            // the next byte is a new type byte.
            remaining_ += (b & 0x7F) * multiplier_;
            multiplier_ *= 128;
            if ((b & 0x80) == 0) {
                in_length_ = false;
                left_ = remaining_;
                remaining_ = 0;
            }
        }
        return false;
    }

private:
    bool in_length_ = false;
    std::size_t multiplier_ = 1;
    std::size_t remaining_ = 0;
    std::size_t left_ = 0;
};

}  // namespace

TcpProxy::TcpProxy(int upstream_port, std::chrono::milliseconds delay, Mode mode)
    : upstream_port_(upstream_port), delay_(delay), mode_(mode) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0 || listen(listener_, 16) != 0 ||
        pipe(stop_pipe_) != 0)
        std::abort();
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpProxy::~TcpProxy() {
    stopping_ = true;
    [[maybe_unused]] const ssize_t n = write(stop_pipe_[1], "x", 1);
    // Only the acceptor adds to sockets_ and threads_, so after this join both lists are final.
    // The shutdowns then wake pumps blocked in read or send, and closing waits until no thread
    // uses the descriptors.
    acceptor_.join();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const int fd : sockets_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread &t : threads_) t.join();
    for (const int fd : sockets_) close(fd);
    close(listener_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

std::vector<std::chrono::steady_clock::time_point> TcpProxy::connections() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

void TcpProxy::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(upstream_port_);
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::lock_guard<std::mutex> lock(mutex_);
        // Listed before the connect, so the destructor also closes a pair whose connect failed.
        sockets_.push_back(client);
        sockets_.push_back(server);
        if (connect(server, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            shutdown(client, SHUT_RDWR);
            continue;
        }
        threads_.emplace_back([this, client, server] { pump(client, server, true); });
        threads_.emplace_back([this, client, server] { pump(server, client, false); });
    }
}

// One direction: each chunk read is held for the delay, then written whole.
// An end on one side ends both.
void TcpProxy::pump(int from, int to, bool from_client) {
    PacketTypes types;
    unsigned char buffer[16384];
    for (bool first = true;; first = false) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n <= 0 || stopping_) break;
        if (first && from_client) {
            const std::lock_guard<std::mutex> lock(mutex_);
            accepted_.push_back(std::chrono::steady_clock::now());
        }
        // The whole chunk holding the PUBLISH is dropped, including any packets ahead of it.
        if (from_client && mode_ == Mode::CutAtFirstPublish && types.publish_in(buffer, static_cast<std::size_t>(n)))
            break;
        if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
        // Still reads and discards, so the sender's writes keep succeeding. A chunk already in its
        // delay when the freeze comes is lost too.
        if (frozen_) continue;
        ssize_t sent = 0;
        while (sent < n) {
            const ssize_t w = send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
            if (w <= 0) break;
            sent += w;
        }
        if (sent < n) break;
    }
    // Shutdown, not close: it ends the opposite pump's read while keeping the descriptor numbers
    // from being reused under it.
    shutdown(from, SHUT_RDWR);
    shutdown(to, SHUT_RDWR);
}
