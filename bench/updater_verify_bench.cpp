// What verifying a 100 MB update package costs, against the floor of reading its bytes once. The package is
// checked as the updater checks it: the signature fetched from a stand-in bucket on loopback, the file read
// from disk (page cache) and checked with Ed25519. Both run in one process, best of several rounds; the ratio
// is printed at the end and is what to watch.
#include "durivadu/updater.hpp"
#include "standins/stub_http_server.hpp"
#include "standins/workspace_sandbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t PACKAGE_BYTES = 100u * 1024 * 1024;
constexpr int ROUNDS = 7;

std::string base64(const unsigned char* raw, std::size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// The floor: one read of the file into memory, as any consumer of the bytes must do.
std::size_t read_once(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    struct stat info {};
    ::fstat(fd, &info);
    std::string data(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done + static_cast<unsigned char>(data[done / 2]);
}

template <class F>
double best_seconds(F&& f) {
    double best = 1e9;
    for (int i = 0; i < ROUNDS; ++i) {
        auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main() {
    test_support::TempDir dir;
    const std::string path = dir / "package.deb";
    std::string package(PACKAGE_BYTES, '\0');
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
        auto v = rng();
        std::memcpy(package.data() + i, &v, 8);
    }
    { std::ofstream(path, std::ios::binary).write(package.data(), static_cast<std::streamsize>(package.size())); }

    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    unsigned char pub[32];
    std::size_t pub_len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key, pub, &pub_len);
    unsigned char sig[64];
    std::size_t sig_len = sizeof sig;
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(mctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(mctx, sig, &sig_len, reinterpret_cast<const unsigned char*>(package.data()), package.size());
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_free(key);
    package.clear();
    package.shrink_to_fit();

    boost::asio::io_context io;
    test_support::StubHttpServer bucket(io.get_executor());
    const std::string signature = base64(sig, sig_len) + "\n";
    bucket.on_prefix("GET", "/", [&](const test_support::RecordedRequest&) {
        return test_support::StubResponse::text(signature);
    });
    durivadu::UpdaterOptions options;
    options.update_base_url = bucket.base_url();
    options.update_public_key = base64(pub, pub_len);
    options.os_name = "linux";
    durivadu::Updater updater(options);

    std::size_t sink = 0;
    read_once(path);  // into the page cache
    const double read_s = best_seconds([&] { sink += read_once(path); });
    bool all_ok = true;
    const double verify_s = best_seconds([&] {
        bool ok = false, done = false;
        boost::asio::co_spawn(io, updater.verify_package(path, "1.0.0"), [&](std::exception_ptr e) {
            ok = !e;
            done = true;
        });
        while (!done && io.run_one()) {}
        all_ok = all_ok && ok;
        io.restart();
    });
    std::printf("package %zu MB: read once %.1f ms, verify_package %.1f ms, ratio %.2f (verified: %s) [%zu]\n",
                PACKAGE_BYTES >> 20, read_s * 1e3, verify_s * 1e3, verify_s / read_s, all_ok ? "yes" : "NO", sink % 2);
    return all_ok ? 0 : 1;
}
