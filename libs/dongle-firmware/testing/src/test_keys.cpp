/*
 * Test helpers that take key paths and the openssl CLI path from build macros, run a program
 * directly with posix_spawnp and wait for it, and sign data through the CLI. sign writes the data
 * into a fresh temporary directory, has the CLI write the signature beside it, reads that back and
 * removes the directory whether or not the run succeeded.
 */
#include "tovra/dongle_firmware/test_keys.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

// Handed to the child so it sees the same environment as the test.
extern char** environ;

namespace tovra::dongle_firmware::test_keys {

std::string signing_private_pem() {
    return TOVRA_TEST_KEYS_DIR "/signing.pem";
}
std::string other_private_pem() {
    return TOVRA_TEST_KEYS_DIR "/other.pem";
}
std::string openssl_cli() {
    return TOVRA_OPENSSL_CLI;
}

int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers stay valid while argv lives; const_cast is only there to fit posix_spawnp's
    // argument type.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for args[0]; a nonzero return means no process started.
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    // A wait interrupted by a signal is retried; any other error gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child killed by a signal gives -1, apart from the 0..255 of a normal exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data, const std::string& private_pem) {
    std::string dir_template =
        (std::filesystem::temp_directory_path() / "tovra-sign-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so dir_template then holds the name of the directory
    // it created.
    if (mkdtemp(dir_template.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const std::filesystem::path dir = dir_template;
    const auto input = dir / "data";
    const auto output = dir / "data.sig";
    {
        std::ofstream out(input, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
    }
    const int status = run({openssl_cli(), "dgst", "-sha256", "-sign", private_pem, "-out",
                            output.string(), input.string()});
    std::vector<std::uint8_t> signature;
    if (status == 0) {
        std::ifstream in(output, std::ios::binary);
        signature.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The directory is removed before any throw, so a failed run leaves no files behind.
    std::filesystem::remove_all(dir);
    if (status != 0) throw std::runtime_error("openssl dgst -sign failed");
    return signature;
}

}  // namespace tovra::dongle_firmware::test_keys
