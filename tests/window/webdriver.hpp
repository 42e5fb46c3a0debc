#pragma once
// A small WebDriver client for the window tests: starts WebKitWebDriver, opens a session that
// launches the application with "--automation", runs scripts in its page, clicks and types into
// its elements and takes screenshots.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tovra/test_support/wait.hpp"

extern char** environ;

namespace tovra_window_test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Polls `ready` every 50 ms until it holds or `limit` passes. The questions usually go to the page
// over WebDriver or to the system, so they are not asked more often than that.
template <class F>
bool page_wait(F&& ready, std::chrono::milliseconds limit = 30s) {
    return tovra::test_support::wait_until(std::forward<F>(ready), limit, 50ms);
}

// Starts a program with stdout and stderr appended to `log`; answers its pid.
inline pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Waits for a child; answers its exit status, none when it still runs after `limit`.
inline std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> exit_status;
    tovra::test_support::wait_until(
        [&] {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            return exit_status.has_value();
        },
        limit, 20ms);
    return exit_status;
}

// True once the process is gone or a zombie (its parent may not have reaped it yet).
inline bool process_ended(int pid, std::chrono::milliseconds limit) {
    return page_wait(
        [pid] {
            std::error_code ec;
            const auto stat = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
            if (!std::filesystem::exists(stat, ec)) return true;
            FILE* f = std::fopen(stat.c_str(), "r");
            if (!f) return false;
            char buf[512] = {};
            const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
            std::fclose(f);
            const std::string s(buf, n);
            const auto close = s.rfind(')');
            return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
        },
        limit);
}

inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct HttpReply {
    int status = 0;
    std::string head;  // header lines, names lower-cased
    std::string body;

    // The value of a header (name in lower case), empty when absent.
    std::string header(const std::string& name) const {
        const auto at = head.find("\r\n" + name + ":");
        if (at == std::string::npos) return {};
        auto start = at + name.size() + 3;
        while (start < head.size() && head[start] == ' ') ++start;
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

// One HTTP/1.1 request to 127.0.0.1 (Connection: close); status 0 when it could not be made.
inline HttpReply http(int port, const std::string& method, const std::string& path,
                      const std::string& body = {}, std::chrono::seconds limit_after = 60s) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    HttpReply reply;
    timeval limit{static_cast<time_t>(limit_after.count()),
                  0};  // a driver whose browser went away must not hang a test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return reply;
    }
    std::string request = method + " " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    if (!body.empty() || method == "POST")
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
    request += "\r\n" + body;
    for (std::size_t off = 0; off < request.size();) {
        const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto head_end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || head_end == std::string::npos) return reply;
    reply.status = std::stoi(raw.substr(9, 3));
    std::string rest = raw.substr(head_end + 4);
    std::string head = raw.substr(0, head_end);
    for (std::size_t i = 0; i < head.size(); ++i) {  // lower-case the names, keep the values
        const bool line_start = i == 0 || head[i - 1] == '\n';
        if (!line_start) continue;
        for (std::size_t k = i; k < head.size() && head[k] != ':' && head[k] != '\r'; ++k)
            head[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(head[k])));
    }
    reply.head = head + "\r\n";
    if (reply.header("transfer-encoding") == "chunked") {
        std::string decoded;
        for (std::size_t pos = 0;;) {
            const auto eol = rest.find("\r\n", pos);
            if (eol == std::string::npos) break;
            const std::size_t size = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
            if (size == 0) break;
            decoded += rest.substr(eol + 2, size);
            pos = eol + 2 + size + 2;
        }
        rest = std::move(decoded);
    }
    reply.body = std::move(rest);
    return reply;
}

// WebDriver's code points of the keys the window tests press (UTF-8).
namespace key {
inline constexpr std::string_view tab = "\xEE\x80\x84", enter = "\xEE\x80\x87",
                                  shift = "\xEE\x80\x88", escape = "\xEE\x80\x8C",
                                  end = "\xEE\x80\x90", home = "\xEE\x80\x91",
                                  left = "\xEE\x80\x92", up = "\xEE\x80\x93",
                                  right = "\xEE\x80\x94", down = "\xEE\x80\x95";
}  // namespace key

class WebDriver {
  public:
    // Throws when no session starts within `session_limit`.
    WebDriver(const std::filesystem::path& app, const std::filesystem::path& log,
              std::chrono::seconds session_limit = 60s)
        : port_(free_port()) {
        pid_ = spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, log);
        if (!page_wait([&] { return http(port_, "GET", "/status").status == 200; }, 20s)) {
            throw std::runtime_error("WebKitWebDriver did not start");
        }
        const json caps = {{"capabilities",
                            {{"alwaysMatch",
                              {{"webkitgtk:browserOptions",
                                {{"binary", app.string()}, {"args", {"--automation"}}}}}}}}};
        try {
            auto reply = call("POST", "/session", caps, session_limit);
            session_ = reply.at("sessionId").get<std::string>();
        } catch (...) {
            stop();  // no destructor runs for a constructor that throws
            throw;
        }
    }
    ~WebDriver() {
        if (!session_.empty()) http(port_, "DELETE", "/session/" + session_);
        stop();
    }
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // The "value" of a WebDriver command; throws with the driver's message on an error.
    json call(const std::string& method, const std::string& path, const json& body = json::object(),
              std::chrono::seconds limit = 60s) {
        auto reply =
            http(port_, method, path, method == "GET" ? std::string{} : body.dump(), limit);
        if (reply.status == 0)
            throw std::runtime_error("no answer from WebKitWebDriver for " + path);
        auto parsed = json::parse(reply.body, nullptr, false);
        if (parsed.is_discarded())
            throw std::runtime_error("bad answer for " + path + ": " + reply.body);
        if (reply.status != 200) throw std::runtime_error(path + ": " + parsed.dump());
        return parsed["value"];
    }
    json session(const std::string& method, const std::string& path,
                 const json& body = json::object()) {
        return call(method, "/session/" + session_ + path, body);
    }
    // Runs an async script; it ends by calling done(value).
    json run(const std::string& body, const json& args = json::array()) {
        return session(
            "POST", "/execute/async",
            {{"script", "const done = arguments[arguments.length - 1];\n" + body}, {"args", args}});
    }
    // A command through the page's internals: {"ok": value} or {"err": rejection}.
    json invoke(const std::string& command, const json& payload = json::object()) {
        return run(
            "window.__TOVRA_INTERNALS__.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: v}), e => done({err: e}));",
            {command, payload});
    }

    // The first element that matches a CSS selector now (its WebDriver reference), none when
    // nothing matches.
    std::optional<std::string> find(const std::string& css) {
        auto reply = http(port_, "POST", "/session/" + session_ + "/element",
                          json({{"using", "css selector"}, {"value", css}}).dump());
        if (reply.status != 200) return std::nullopt;
        auto parsed = json::parse(reply.body, nullptr, false);
        if (parsed.is_discarded() || !parsed["value"].is_object() || parsed["value"].empty())
            return std::nullopt;
        return parsed["value"].begin()->get<std::string>();
    }
    // Clicks an element as a user would (the driver scrolls it into view and sends pointer events).
    void click(const std::string& element) { session("POST", "/element/" + element + "/click"); }
    // Finds the element at `css` and clicks it; false while there is none. The page may draw the
    // element anew between the find and the click: a stale element counts as none yet.
    bool click_at(const std::string& css) {
        const auto element = find(css);
        if (!element) return false;
        try {
            click(*element);
        } catch (const std::runtime_error& e) {
            if (std::string_view(e.what()).find("stale element reference") ==
                std::string_view::npos) {
                throw;
            }
            return false;
        }
        return true;
    }
    // Types into an element (focused first); keys such as ArrowUp are the WebDriver code points.
    void send_keys(const std::string& element, const std::string& text) {
        session("POST", "/element/" + element + "/value", {{"text", text}});
    }
    // Loads the page again; answers once the new page has loaded.
    void refresh() { session("POST", "/refresh"); }
    // Presses a chord at whatever holds the focus, as a user would: its keys go down in order and
    // up in reverse (WebDriver key actions). Keys are characters or WebDriver code points.
    void press(std::initializer_list<std::string_view> chord) {
        json steps = json::array();
        for (auto key : chord) steps.push_back({{"type", "keyDown"}, {"value", key}});
        for (auto key = std::rbegin(chord); key != std::rend(chord); ++key)
            steps.push_back({{"type", "keyUp"}, {"value", *key}});
        session(
            "POST", "/actions",
            {{"actions", json::array({{{"type", "key"}, {"id", "keys"}, {"actions", steps}}})}});
    }
    // The window's contents as PNG bytes.
    std::vector<std::uint8_t> screenshot() {
        return base64_decode(session("GET", "/screenshot").get<std::string>());
    }

    static std::vector<std::uint8_t> base64_decode(const std::string& text) {
        auto value = [](char c) -> int {
            if (c >= 'A' && c <= 'Z') return c - 'A';
            if (c >= 'a' && c <= 'z') return c - 'a' + 26;
            if (c >= '0' && c <= '9') return c - '0' + 52;
            if (c == '+') return 62;
            if (c == '/') return 63;
            return -1;
        };
        std::vector<std::uint8_t> out;
        std::uint32_t bits = 0;
        int count = 0;
        for (char c : text) {
            const int v = value(c);
            if (v < 0) continue;  // padding and line breaks
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            if (++count == 4) {
                out.insert(out.end(),
                           {static_cast<std::uint8_t>(bits >> 16),
                            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)});
                bits = 0;
                count = 0;
            }
        }
        if (count == 3)
            out.insert(out.end(), {static_cast<std::uint8_t>(bits >> 10),
                                   static_cast<std::uint8_t>(bits >> 2)});
        if (count == 2) out.push_back(static_cast<std::uint8_t>(bits >> 4));
        return out;
    }

    pid_t driver_pid() const { return pid_; }

  private:
    void stop() {
        ::kill(pid_, SIGTERM);
        if (!wait_child(pid_, 5s)) {
            ::kill(pid_, SIGKILL);
            wait_child(pid_, 5s);
        }
    }

    int port_;
    pid_t pid_ = -1;
    std::string session_;
};

}  // namespace tovra_window_test
