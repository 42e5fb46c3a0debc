#pragma once
// The C++ front of the test HTTPS host (tests/https/https_host.py): a real HTTPS server on
// 127.0.0.1 with its own test CA, serving the files put under its root. GET and POST are served
// alike; every behaviour below is per path and holds until the path is put again.
//
//   tovra::https_host::Host host;
//   client trusts host.ca_file(), asks host.base() + "/catalog.json"
//   host.put("/catalog.json", text);            // served with 200
//   host.put_status("/missing.json", "404");    // or "302 https://...", with an empty body
//   host.put_status("/api", "201\nContent-Type: application/json", "{}");
//                                               // a status, header lines and a body
//   host.put_interim("/fw.bin", "103\nLink: </a>; rel=preload");
//                                               // a 103 Early Hints (with its headers) first
//   host.hold(true);                            // requests wait until hold(false)
//   host.announce_length("/big.bin", 2000);     // Content-Length 2000, then no body and close
//   host.put_without_length("/a.bin", bytes);   // no Content-Length: the body ends at close
//                                               // (a later put_status too)
//   host.put_stalled("/slow.bin", bytes);       // 200 and its headers, then silence until
//                                               // stall("/slow.bin", false), then close
//   host.put_trickled("/t.bin", bytes, 4, 50ms);// 4 bytes, a 50 ms pause, ... the whole body
//   host.hold_end("/t.bin", true);              // its last piece waits until hold_end(.., false)
//   host.put_signed("/fw.bin", bytes);          // and "/fw.bin.sig", 512 raw bytes made by
//                                               // openssl dgst -sha256 -sign (RSA-4096)
//   host.public_key_der()                       // that key as DER SubjectPublicKeyInfo
//   host.signature("/fw.bin")                   // the raw signature served at "/fw.bin.sig"
//
// What arrived:
//   host.requests("/catalog.json")              // how many GETs for that path
//   host.requests("POST", "/api")               // how many requests of a method for a path
//   host.wait_requests("/catalog.json", 2)      // (and with a method) until that many arrived
//   host.request_lines()                        // "<method> <path>\t<agent>[\t<query>]" each
//   host.queries("/catalog.json")               // the query texts of its GETs
//   host.recorded() / host.recorded("/api")     // whole requests: method, path, query,
//                                               // headers and body, in arrival order

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tovra::https_host {

// One request as it arrived.
struct Request {
    std::string method, path, query;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;

    // The first header of that name (any case), if sent.
    std::optional<std::string> header(std::string_view name) const {
        auto lower = [](std::string_view t) {
            std::string out(t);
            std::ranges::transform(out, out.begin(),
                                   [](unsigned char c) { return std::tolower(c); });
            return out;
        };
        for (const auto& [k, v] : headers)
            if (lower(k) == lower(name)) return v;
        return std::nullopt;
    }
};

class Host {
  public:
    explicit Host(std::string script = TOVRA_HTTPS_HOST_SCRIPT) {
        char tmpl[] = "/tmp/tovra-https-host-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("https host: no temporary folder");
        dir_ = tmpl;
        std::filesystem::create_directories(root());
        std::filesystem::create_directories(state());

        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("https host: pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string root_arg = root().string(), state_arg = state().string();
        std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"),
                                script.data(),
                                const_cast<char*>("--root"),
                                root_arg.data(),
                                const_cast<char*>("--state"),
                                state_arg.data(),
                                nullptr};
        int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("https host: cannot start python3");
        }
        // "ready <port>" once the certificates exist and the socket listens.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line.rfind("ready ", 0) != 0) {
            stop();
            throw std::runtime_error("https host did not start: " + line);
        }
        port_ = std::stoi(line.substr(6));
    }
    ~Host() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::filesystem::path ca_file() const { return state() / "ca.pem"; }
    std::filesystem::path root() const { return dir_ / "root"; }

    void put(const std::string& path, const std::string& bytes) {
        auto file = local(path);
        for (const char* mark : {".status", ".status-body", ".stall", ".trickle"})
            std::filesystem::remove(file.string() + mark);
        std::ofstream(file, std::ios::binary) << bytes;
    }
    // `status` is "404" or "302 <location>", optionally followed by "\nName: value" header
    // lines; the body is sent as given.
    void put_status(const std::string& path, const std::string& status,
                    const std::string& body = {}) {
        auto file = local(path);
        std::ofstream(file.string() + ".status") << status;
        if (body.empty())
            std::filesystem::remove(file.string() + ".status-body");
        else
            std::ofstream(file.string() + ".status-body", std::ios::binary) << body;
    }
    // Interim answers before whatever the path answers, kept through later puts: `interim` is
    // "103" or "100,103", optionally followed by "\nName: value" header lines sent with each;
    // empty: none.
    void put_interim(const std::string& path, const std::string& interim) {
        auto file = local(path);
        if (interim.empty())
            std::filesystem::remove(file.string() + ".interim");
        else
            std::ofstream(file.string() + ".interim") << interim;
    }
    // Answers 200 with this Content-Length, sends no body and closes the connection.
    void announce_length(const std::string& path, std::uint64_t length) {
        auto file = root() / path.substr(path.find_first_not_of('/'));
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file.string() + ".length") << length;
    }
    // Served with 200 and no Content-Length: the body ends when the connection closes.
    void put_without_length(const std::string& path, const std::string& bytes) {
        put(path, bytes);
        auto file = root() / path.substr(path.find_first_not_of('/'));
        std::ofstream(file.string() + ".nolength") << "";
    }
    // Answers 200 with the file's headers (its Content-Length), then sends nothing until
    // stall(path, false), and closes the connection without the body.
    void put_stalled(const std::string& path, const std::string& bytes) {
        put(path, bytes);
        stall(path, true);
    }
    void stall(const std::string& path, bool on) {
        if (on)
            std::ofstream(local(path).string() + ".stall") << "";
        else
            std::filesystem::remove(local(path).string() + ".stall");
    }
    // Answers 200 with the whole Content-Length and sends the body `step` bytes at a time, with
    // `pause` after each piece.
    void put_trickled(const std::string& path, const std::string& bytes, std::size_t step,
                      std::chrono::milliseconds pause) {
        put(path, bytes);
        std::ofstream(local(path).string() + ".trickle") << step << ' ' << pause.count();
    }
    // A trickled body's last piece waits while on: a test sees the transfer part-way for as long
    // as it needs.
    void hold_end(const std::string& path, bool on) {
        if (on)
            std::ofstream(local(path).string() + ".hold-end") << "";
        else
            std::filesystem::remove(local(path).string() + ".hold-end");
    }
    // The file and its detached signature at path + ".sig": RSASSA-PKCS1-v1_5 with SHA-256 under
    // the host's RSA-4096 signing key (made on first use), as openssl dgst -sha256 -sign writes it.
    void put_signed(const std::string& path, const std::string& bytes) {
        put(path, bytes);
        ensure_signing_key();
        auto file = local(path);
        put(path + ".sig", "");
        openssl({"dgst", "-sha256", "-sign", signing_key_file().string(), "-out",
                 file.string() + ".sig", file.string()});
    }
    // The raw signature served at path + ".sig".
    std::string signature(const std::string& path) const {
        std::ifstream in(local(path).string() + ".sig", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The signing key's public half, as a DER SubjectPublicKeyInfo.
    std::vector<std::uint8_t> public_key_der() {
        ensure_signing_key();
        std::ifstream in(state() / "signing.der", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The signing key itself (PEM), made on first use.
    std::filesystem::path signing_key_file() {
        ensure_signing_key();
        return state() / "signing.key";
    }

    // While held, every request waits (after it is counted).
    void hold(bool on) {
        if (on)
            std::ofstream(root() / ".hold") << "";
        else
            std::filesystem::remove(root() / ".hold");
    }

    // The requests that arrived, as "GET <path>\t<user agent>" lines, with "\t<query>" added
    // when the address had a query.
    std::vector<std::string> request_lines() const {
        std::ifstream in(state() / "requests.log");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    int requests(const std::string& path) const { return requests("GET", path); }
    int requests(const std::string& method, const std::string& path) const {
        int n = 0;
        for (const auto& l : request_lines())
            if (l.rfind(method + " " + path + "\t", 0) == 0) ++n;
        return n;
    }
    // The queries of the requests for the path, in arrival order ("" for none).
    std::vector<std::string> queries(const std::string& path) const {
        std::vector<std::string> out;
        for (const auto& l : request_lines()) {
            if (l.rfind("GET " + path + "\t", 0) != 0) continue;
            const auto agent = l.find('\t');
            const auto query = l.find('\t', agent + 1);
            out.push_back(query == std::string::npos ? "" : l.substr(query + 1));
        }
        return out;
    }
    // Waits until at least `count` requests for the path arrived.
    bool wait_requests(const std::string& path, int count,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return wait_requests("GET", path, count, limit);
    }
    bool wait_requests(const std::string& method, const std::string& path, int count,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (requests(method, path) < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Every request, whole, in arrival order (a request shows here once request_lines shows it).
    std::vector<Request> recorded() const {
        std::vector<Request> out;
        for (int n = 1;; ++n) {
            auto folder = state() / "requests" / std::to_string(n);
            if (!std::filesystem::is_directory(folder)) break;
            auto read = [&](const char* name) {
                std::ifstream in(folder / name, std::ios::binary);
                return std::string(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
            };
            Request r{.method = read("method"),
                      .path = read("path"),
                      .query = read("query"),
                      .headers = {},
                      .body = read("body")};
            std::istringstream lines(read("headers"));
            for (std::string l; std::getline(lines, l);) {
                auto colon = l.find(": ");
                if (colon != std::string::npos)
                    r.headers.emplace_back(l.substr(0, colon), l.substr(colon + 2));
            }
            out.push_back(std::move(r));
        }
        return out;
    }
    std::vector<Request> recorded(const std::string& path) const {
        auto all = recorded();
        std::erase_if(all, [&](const Request& r) { return r.path != path; });
        return all;
    }

  private:
    std::filesystem::path state() const { return dir_ / "state"; }
    std::filesystem::path local(const std::string& path) const {
        auto file = root() / path.substr(path.find_first_not_of('/'));
        std::filesystem::create_directories(file.parent_path());
        return file;
    }
    static void openssl(std::vector<std::string> args) {
        std::vector<char*> argv{const_cast<char*>("openssl")};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int rc = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            throw std::runtime_error("https host: openssl " + args.front() + " failed");
    }
    void ensure_signing_key() {
        if (std::filesystem::exists(state() / "signing.der")) return;
        auto key = (state() / "signing.key").string();
        openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096", "-out", key});
        openssl({"pkey", "-in", key, "-pubout", "-outform", "DER", "-out",
                 (state() / "signing.der").string()});
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace tovra::https_host
