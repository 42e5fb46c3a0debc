// Test-only: serves the application's compiled asset table over plain HTTP on 127.0.0.1, through
// the same lookup and headers as the window's asset scheme, under the application's policy.
//
//   tovra_asset_server [port]      (port 0 or none: any free port)
//
// Prints "serving on http://127.0.0.1:<port>" on standard output once it listens; answers GET
// and HEAD until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "main/window/config.hpp"
#include "tovra/shell/assets.hpp"

namespace {

// Loops until every byte is sent or send reports an error or zero, and then silently drops the
// rest. MSG_NOSIGNAL turns a peer that has gone into an error instead of a SIGPIPE that would end
// the whole server.
void send_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void serve(int fd, const std::string& origin, const std::string& csp) {
    std::string request;
    char buf[4096];
    // Reads until the blank line that ends the headers, or until at least 64 KiB have arrived. A
    // closed or failed read stops early with what came, and any body is never read.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    // Without a CRLF the whole buffer is taken as the request line. For "GET /app.js HTTP/1.1",
    // the method is "GET" and the target is "/app.js".
    const auto line_end = request.find("\r\n");
    const std::string line = request.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    std::string head;
    std::string body;
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
        head = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n";
        body = "bad request";
    } else {
        const std::string method = line.substr(0, sp1);
        const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        // The lookup runs with the server's own origin and the application's policy, just as the
        // asset scheme does, before the method is checked.
        auto reply =
            tovra::shell::serve_asset(tovra_app_lib::embedded_assets(), target, {csp, origin});
        // Any method other than GET or HEAD gets 405, whatever the lookup found.
        if (method != "GET" && method != "HEAD") {
            head = "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\n";
            body = "method not allowed";
        } else if (!reply) {
            head = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n";
            // The 404 body is the lookup's own error text.
            body = reply.error();
        } else {
            head = "HTTP/1.1 200 OK\r\n";
            for (const auto& [k, v] : reply->headers) head += k + ": " + v + "\r\n";
            body.assign(reply->body.begin(), reply->body.end());
        }
        // Content-Length is taken from the full body before HEAD empties it, so a HEAD reply
        // reports the size a GET would send.
        head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        if (method == "HEAD") body.clear();
    }
    send_all(fd, head.data(), head.size());
    send_all(fd, body.data(), body.size());
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi turns a non-numeric argument into 0, which means any free port.
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0) {
        std::perror("tovra_asset_server: cannot listen");
        return 1;
    }
    // Reads back the bound port, which is the kernel's choice when 0 was asked for, to build the
    // origin.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    const std::string csp = tovra_app_lib::content_security_policy();
    // The explicit flush makes the line reach a parent reading through a pipe, where stdout is
    // otherwise fully buffered.
    std::printf("serving on %s\n", origin.c_str());
    std::fflush(stdout);
    for (;;) {
        // A failed accept is simply retried. Each connection is served on its own detached thread,
        // which gets copies of the origin and the policy.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread(serve, fd, origin, csp).detach();
    }
}
