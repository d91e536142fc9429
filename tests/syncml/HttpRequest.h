// A bare HTTP/1.1 request to a server on 127.0.0.1 for tests that send what no proper client
// would: any method, path, headers and body. The answer's status and body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace halyard::testing {

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string body;
};

inline int ConnectLocal(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// `head`: the request line and headers without the blank line; Content-Length is added for a
// non-empty body unless `head` has one.
inline HttpAnswer SendHttp(int port, const std::string& head, const std::string& body) {
    HttpAnswer answer;
    const int fd = ConnectLocal(port);
    if (fd < 0) {
        return answer;
    }
    // HTTP/1.1 wants a Host header: without one the request is refused before it is looked at.
    std::string request = head;
    if (head.find("\r\nHost:") == std::string::npos) {
        request.insert(
            request.find("\r\n") == std::string::npos ? request.size() : request.find("\r\n"),
            "\r\nHost: 127.0.0.1");
    }
    request += "\r\nConnection: close\r\n";
    if (head.find("Content-Length") == std::string::npos) {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    size_t done = 0;
    while (done < request.size()) {
        const ssize_t n = write(fd, request.data() + done, request.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    std::string data;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        data.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (data.rfind("HTTP/1.", 0) == 0 && data.size() > 12) {
        answer.status = std::stoi(data.substr(9, 3));
        const size_t end = data.find("\r\n\r\n");
        answer.body = end == std::string::npos ? std::string() : data.substr(end + 4);
    }
    return answer;
}

inline HttpAnswer PostSyncML(int port, const std::string& body,
                             const std::string& type = "application/vnd.syncml+xml",
                             const std::string& path = "/sync") {
    return SendHttp(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type,
                    body);
}

}  // namespace halyard::testing
