#pragma once
// The C++ front of the test HTTPS host (tests/https/https_host.py): a real HTTPS server on
// 127.0.0.1 with its own test CA, serving the files put under its root.
//
//   tovra::https_host::Host host;
//   host.put("/catalog.json", text);            // served with 200
//   host.put_status("/missing.json", "404");    // or "302 https://..."
//   host.hold(true);                            // requests wait until hold(false)
//   client trusts host.ca_file(), asks host.base() + "/catalog.json"
//   host.requests("/catalog.json")              // how many requests for that path arrived
//   host.announce_length("/big.bin", 2000);     // Content-Length 2000, then no body
//   host.put_without_length("/a.bin", bytes);   // no Content-Length: the body ends at close
//   host.queries("/catalog.json")               // the query texts of those requests

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tovra::https_host {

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
        auto file = root() / path.substr(path.find_first_not_of('/'));
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::remove(file.string() + ".status");
        std::ofstream(file, std::ios::binary) << bytes;
    }
    void put_status(const std::string& path, const std::string& status) {
        auto file = root() / path.substr(path.find_first_not_of('/'));
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file.string() + ".status") << status;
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
    int requests(const std::string& path) const {
        int n = 0;
        for (const auto& l : request_lines())
            if (l.rfind("GET " + path + "\t", 0) == 0) ++n;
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
        auto end = std::chrono::steady_clock::now() + limit;
        while (requests(path) < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

  private:
    std::filesystem::path state() const { return dir_ / "state"; }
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
