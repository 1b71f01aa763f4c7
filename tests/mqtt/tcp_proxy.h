// A TCP proxy on a free port of 127.0.0.1 in front of a broker, for the
// link's troubles: each chunk held for a delay in either direction (a slow
// link), or every client that publishes cut off (a broker that drops a
// client whose publishes it refuses). Its own threads; the test's thread
// only starts, counts and stops it.
#ifndef KLX74B_TESTS_MQTT_TCP_PROXY_H
#define KLX74B_TESTS_MQTT_TCP_PROXY_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class TcpProxy {
public:
    enum class Mode {
        Forward,           // every chunk passed on after the delay
        CutAtFirstPublish  // the connection closed when the client sends a PUBLISH
    };
    TcpProxy(int upstream_port, std::chrono::milliseconds delay, Mode mode = Mode::Forward);
    ~TcpProxy();
    TcpProxy(const TcpProxy &) = delete;
    TcpProxy &operator=(const TcpProxy &) = delete;

    int port() const { return port_; }
    // From now on nothing more is passed on, either way, and nothing closed:
    // a broker behind a route that went dead.
    void freeze() { frozen_ = true; }
    // The connections that carried the client's bytes so far (a connection
    // opened and closed unused is not one), and when each began.
    std::vector<std::chrono::steady_clock::time_point> connections() const;

private:
    void accept_loop();
    void pump(int from, int to, bool from_client);

    int upstream_port_;
    std::chrono::milliseconds delay_;
    Mode mode_;
    int listener_ = -1;
    int port_ = 0;
    int stop_pipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> frozen_{false};
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> accepted_;
    std::vector<int> sockets_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

#endif
