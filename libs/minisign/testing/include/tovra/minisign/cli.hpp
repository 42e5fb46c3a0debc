/*
 * Test helpers that run the minisign command-line tool through `std::system` to make key pairs and
 * signatures on disk. `make_keys` creates a folder and runs the generator. `Keys` then knows the
 * two file paths, reads the public key text, base64-encodes it into the settings form and signs
 * files. Each command's output is discarded and a non-zero exit throws, so a failing tool stops
 * the caller at once.
 */
#pragma once
// Test helper: keys and signatures made by the minisign CLI (TOVRA_MINISIGN_CLI) in a folder of
// the caller's.
//
//   auto keys = tovra::minisign::testing::make_keys(dir / "k");    // minisign -G -W
//   keys.public_base64()                                          // the settings' form
//   keys.sign(file)                  // file + ".minisig" (prehashed, the CLI's default)
//   keys.sign(file, {.legacy = true, .comment = "x"})

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace tovra::minisign::testing {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file in binary mode, so line ends come back untranslated.
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void run(const std::string& command) {
    // Input from /dev/null keeps the tool from waiting on the terminal, and the redirects silence
    // its output.
    if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

inline std::string sh_quoted(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

// Standard base64 with '=' padding, the inverse of `base64_decode`. Each started group of three
// bytes gives four characters, so "Ma" becomes "TWE=" and "M" becomes "TQ==".
inline std::string base64_encode(const std::string& in) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[i])) << 16;
        if (i + 1 < in.size())
            n |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[i + 1])) << 8;
        if (i + 2 < in.size()) n |= static_cast<std::uint8_t>(in[i + 2]);
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += i + 1 < in.size() ? table[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? table[n & 63] : '=';
    }
    return out;
}

struct SignOptions {
    bool legacy = false;
    std::string comment = "timestamp:1700000000\tfile:package";
};

struct Keys {
    std::filesystem::path dir;
    std::filesystem::path public_file() const { return dir / "key.pub"; }
    std::filesystem::path secret_file() const { return dir / "key.sec"; }
    std::string public_text() const { return read_text(public_file()); }
    std::string public_base64() const { return base64_encode(public_text()); }
    // Signs the file; answers the signature file's path (the file's name + ".minisig").
    std::filesystem::path sign(const std::filesystem::path& file, const SignOptions& o = {}) const {
        std::filesystem::path sig = file;
        sig += ".minisig";
        // `std::filesystem::remove` reports no error when no earlier signature exists at that
        // path.
        std::filesystem::remove(sig);
        // -l asks for the legacy form, -x names the output file and -t sets the trusted comment to
        // `o.comment`.
        run(std::string(TOVRA_MINISIGN_CLI) + " -S" + (o.legacy ? " -l" : "") + " -s " +
            sh_quoted(secret_file()) + " -m " + sh_quoted(file) + " -x " + sh_quoted(sig) + " -t " +
            sh_quoted(o.comment));
        return sig;
    }
};

inline Keys make_keys(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    Keys keys{dir};
    // -f lets the generator overwrite key files already in the folder.
    run(std::string(TOVRA_MINISIGN_CLI) + " -G -W -f -p " + sh_quoted(keys.public_file()) + " -s " +
        sh_quoted(keys.secret_file()));
    return keys;
}

}  // namespace tovra::minisign::testing
