// An HTTP relay between a SyncML client and the server for tests. It passes requests on one by
// one; once armed, the client's connection is closed without an answer at the first request
// whose body holds the trigger (which reaches the server first or not at all, as armed), and
// every later connection is closed at once until it is disarmed. To the server the client has
// dropped out in the middle of its session.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace halyard::testing {

class DroppingProxy {
public:
    // Listens on a free port of 127.0.0.1.
    DroppingProxy() {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_listen, 8);
        socklen_t len = sizeof a;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~DroppingProxy() {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        close(m_listen);
        m_thread.join();
    }
    DroppingProxy(const DroppingProxy&) = delete;
    DroppingProxy& operator=(const DroppingProxy&) = delete;

    int Port() const { return m_port; }
    // The server on 127.0.0.1.
    void SetServerPort(int port) { m_serverPort = port; }
    // REQUIRES: no request is under way.
    void Arm(std::string trigger, bool deliver) {
        m_trigger = std::move(trigger);
        m_deliver = deliver;
        m_armed = true;
    }
    void Disarm() {
        m_armed = false;
        m_dropped = false;
    }
    bool Dropped() const { return m_dropped; }

private:
    // One HTTP message (headers and a Content-Length body) from `fd`; empty on failure.
    static std::string ReadMessage(int fd) {
        std::string data;
        char buffer[65536];
        size_t need = std::string::npos;
        while (need == std::string::npos || data.size() < need) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                return need == std::string::npos ? std::string() : data;
            }
            data.append(buffer, static_cast<size_t>(n));
            const size_t end = data.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                size_t length = 0;
                std::string lower = data.substr(0, end);
                for (char& c : lower) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                const size_t at = lower.find("content-length:");
                if (at != std::string::npos) {
                    length = std::stoul(lower.substr(at + 15));
                }
                need = end + 4 + length;
            }
        }
        return data;
    }
    // The request without "Expect: 100-continue": the whole body is already here.
    static std::string WithoutExpect(const std::string& request) {
        const size_t end = request.find("\r\n\r\n");
        std::string head = request.substr(0, end + 2), out;
        size_t start = 0;
        while (start < head.size()) {
            const size_t eol = head.find("\r\n", start);
            std::string line = head.substr(start, eol - start + 2);
            std::string lower = line;
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (lower.rfind("expect:", 0) != 0) {
                out += line;
            }
            start = eol + 2;
        }
        return out + request.substr(end + 2);
    }

    static void WriteAll(int fd, const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = write(fd, data.data() + done, data.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

    void Run() {
        while (!m_stop) {
            const int client = accept(m_listen, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            // One request per connection; the answer closes it.
            const std::string request = m_dropped ? std::string() : ReadMessage(client);
            if (!request.empty()) {
                const bool drop = m_armed && request.find(m_trigger) != std::string::npos;
                if (drop && !m_deliver) {
                    m_dropped = true;
                    close(client);
                    continue;
                }
                const int server = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(static_cast<uint16_t>(m_serverPort));
                if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                    WriteAll(server, WithoutExpect(request));
                    std::string answer = ReadMessage(server);
                    while (answer.rfind("HTTP/1.1 1", 0) == 0) {
                        answer = answer.substr(answer.find("\r\n\r\n") + 4);
                        if (answer.find("\r\n\r\n") == std::string::npos) {
                            answer += ReadMessage(server);
                        }
                    }
                    if (drop) {
                        m_dropped = true;
                    } else {
                        // One request per connection: the client must not reuse this one.
                        const size_t line = answer.find("\r\n");
                        if (line != std::string::npos) {
                            answer.insert(line + 2, "Connection: close\r\n");
                        }
                        WriteAll(client, answer);
                    }
                }
                close(server);
            }
            close(client);
        }
    }

    std::atomic<int> m_serverPort{0};
    std::string m_trigger;
    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_deliver{false};
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_dropped{false};
    std::thread m_thread;
};

}  // namespace halyard::testing
