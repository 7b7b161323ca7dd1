// A web server on the loopback that answers nothing but counts every
// connection made to it and keeps what each first sent.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvessa::test {

class LoopbackServer {
public:
    LoopbackServer() {
        // The address is zeroed, so the port is 0 and bind lets the system choose a free one;
        // getsockname then reads the chosen port back.
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(socket_, 64) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("loopback server cannot listen");
        }
        port_ = ntohs(address.sin_port);
        // The thread starts only after listening succeeded, so a throw above leaves no thread to
        // join.
        thread_ = std::thread([this] { serve(); });
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    // serve notices done_ within one 50 ms poll. Joining before close means the thread never polls
    // a closed descriptor.
    ~LoopbackServer() {
        done_ = true;
        thread_.join();
        ::close(socket_);
    }

    // "127.0.0.1:PORT"
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // The first line of each connection since the last call (empty for one
    // that sent none); the list starts anew.
    std::vector<std::string> take_requests() {
        std::lock_guard lock(mutex_);
        // Hands over the list and leaves it empty, both under the lock that serve takes to append.
        return std::exchange(requests_, {});
    }

private:
    void serve() {
        while (!done_) {
            pollfd ready{socket_, POLLIN, 0};
            // The short timeout lets the loop check done_ again even when nobody connects.
            if (::poll(&ready, 1, 50) <= 0) {
                continue;
            }
            const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            std::string first;
            pollfd readable{client, POLLIN, 0};
            // Waits up to a second for the first bytes and takes a single read of at most 512; a
            // silent client is still recorded, as an empty string.
            if (::poll(&readable, 1, 1000) > 0) {
                char buffer[512];
                const ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got > 0) {
                    first.assign(buffer, static_cast<std::size_t>(got));
                }
            }
            ::close(client);
            std::lock_guard lock(mutex_);
            // Keeps the text up to the first '\r', the request line; with no '\r' the whole read
            // is kept.
            requests_.push_back(first.substr(0, first.find('\r')));
        }
    }

    int socket_ = -1;
    unsigned short port_ = 0;
    // Atomic because the destructor writes it on one thread while serve reads it on another.
    std::atomic<bool> done_ = false;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace corvessa::test
