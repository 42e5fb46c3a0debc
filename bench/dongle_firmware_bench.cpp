// Dongle firmware checks against the openssl CLI on the same files:
//   SHA-256 of a 32 MiB image           vs  openssl dgst -sha256
//   RSA-4096 verification of the image  vs  openssl dgst -sha256 -verify
//   RSA-4096 verification of a 1 KiB manifest, and the CLI's start-up on an empty file, so the
//   CLI's fixed cost can be taken out of the ratios.
// The library works on bytes in memory; the "FromFile" cases add reading the file as the CLI does.
// Wall time throughout, since the CLI's work is done in a child process.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "tovra/dongle_firmware/test_keys.hpp"
#include "tovra/dongle_firmware/verify.hpp"

namespace {

namespace fs = std::filesystem;
namespace df = tovra::dongle_firmware;
namespace keys = tovra::dongle_firmware::test_keys;
using Bytes = std::vector<std::uint8_t>;

void write(const fs::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

// Reads the file into `data`, whose pages are already in use: first touches of fresh pages cost
// more than the read itself on these virtual machines, and the CLI reuses one small buffer.
void read_into(const fs::path& path, Bytes& data) {
    data.resize(fs::file_size(path));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

struct Files {
    fs::path dir;
    Bytes image;
    Bytes image_sig;
    Bytes manifest;
    Bytes manifest_sig;
    df::PublicKey key = *df::public_key_from_der(keys::signing_public_der());

    Files() {
        dir = fs::temp_directory_path() / ("tovra-dongle-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::mt19937_64 rng(7);
        image.resize(32U << 20);
        for (std::size_t i = 0; i + 8 <= image.size(); i += 8) {
            const auto v = rng();
            std::memcpy(image.data() + i, &v, 8);
        }
        manifest.assign(1024, 'm');
        image_sig = keys::sign(image, keys::signing_private_pem());
        manifest_sig = keys::sign(manifest, keys::signing_private_pem());
        write(dir / "image.bin", image);
        write(dir / "image.bin.sig", image_sig);
        write(dir / "manifest.json", manifest);
        write(dir / "manifest.json.sig", manifest_sig);
        write(dir / "empty", {});
        Bytes der(keys::signing_public_der().begin(), keys::signing_public_der().end());
        write(dir / "public.der", der);
        if (keys::run({keys::openssl_cli(), "pkey", "-pubin", "-inform", "DER", "-in",
                       (dir / "public.der").string(), "-out", (dir / "public.pem").string()}) !=
            0) {
            throw std::runtime_error("openssl pkey failed");
        }
    }
    ~Files() { fs::remove_all(dir); }

    std::string path(const char* name) const { return (dir / name).string(); }
};

Files& files() {
    static Files f;
    return f;
}

void cli(benchmark::State& state, const std::vector<std::string>& argv) {
    for (auto _ : state) {
        if (keys::run(argv) != 0) state.SkipWithError("openssl failed");
    }
}

void BM_Sha256Image_Library(benchmark::State& state) {
    auto& f = files();
    for (auto _ : state) benchmark::DoNotOptimize(df::sha256_hex(f.image));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.image.size()));
}

void BM_Sha256Image_LibraryFromFile(benchmark::State& state) {
    auto& f = files();
    Bytes image(f.image.size(), 1);
    for (auto _ : state) {
        read_into(f.dir / "image.bin", image);
        benchmark::DoNotOptimize(df::sha256_hex(image));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.image.size()));
}

void BM_Sha256Image_OpensslCli(benchmark::State& state) {
    auto& f = files();
    cli(state, {keys::openssl_cli(), "dgst", "-sha256", "-out", "/dev/null", f.path("image.bin")});
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.image.size()));
}

void BM_VerifyImage_Library(benchmark::State& state) {
    auto& f = files();
    for (auto _ : state) {
        if (!df::verify_rsa_sha256(f.image, f.image_sig, f.key)) state.SkipWithError("refused");
    }
}

void BM_VerifyImage_LibraryFromFile(benchmark::State& state) {
    auto& f = files();
    Bytes image(f.image.size(), 1);
    Bytes sig;
    for (auto _ : state) {
        read_into(f.dir / "image.bin", image);
        read_into(f.dir / "image.bin.sig", sig);
        if (!df::verify_rsa_sha256(image, sig, f.key)) state.SkipWithError("refused");
    }
}

void BM_VerifyImage_OpensslCli(benchmark::State& state) {
    auto& f = files();
    cli(state, {keys::openssl_cli(), "dgst", "-sha256", "-verify", f.path("public.pem"),
                "-signature", f.path("image.bin.sig"), "-out", "/dev/null", f.path("image.bin")});
}

void BM_VerifyManifest_Library(benchmark::State& state) {
    auto& f = files();
    for (auto _ : state) {
        if (!df::verify_rsa_sha256(f.manifest, f.manifest_sig, f.key))
            state.SkipWithError("refused");
    }
}

void BM_VerifyManifest_OpensslCli(benchmark::State& state) {
    auto& f = files();
    cli(state,
        {keys::openssl_cli(), "dgst", "-sha256", "-verify", f.path("public.pem"), "-signature",
         f.path("manifest.json.sig"), "-out", "/dev/null", f.path("manifest.json")});
}

void BM_OpensslCliStartup(benchmark::State& state) {
    auto& f = files();
    cli(state, {keys::openssl_cli(), "dgst", "-sha256", "-out", "/dev/null", f.path("empty")});
}

BENCHMARK(BM_Sha256Image_Library)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Image_LibraryFromFile)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Image_OpensslCli)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyImage_Library)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyImage_LibraryFromFile)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyImage_OpensslCli)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyManifest_Library)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyManifest_OpensslCli)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslCliStartup)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
