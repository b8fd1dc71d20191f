// What verifying a 100 MB update package costs, against the floor of reading its bytes once. The package is
// checked as the updater checks it: the signature fetched from a stand-in bucket on loopback, the file read
// from disk (page cache) and checked with Ed25519, and its control fields read by dpkg-deb. Both run in one
// process, best of several rounds; the ratio is printed at the end and is what to watch.
#include "durivadu/updater.hpp"
#include "packaging/release_fixture.hpp"
#include "standins/stub_http_server.hpp"
#include "standins/workspace_sandbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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
    std::string payload(PACKAGE_BYTES, '\0');
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= payload.size(); i += 8) {
        auto v = rng();
        std::memcpy(payload.data() + i, &v, 8);
    }
    // A real package, uncompressed, so the control check reads what it reads in production.
    std::string package = release_fixture::make_deb("tindlewharf-dev-agent", "1.0.0", payload);
    payload.clear();
    payload.shrink_to_fit();
    { std::ofstream(path, std::ios::binary).write(package.data(), static_cast<std::streamsize>(package.size())); }
    release_fixture::SigningKey key;
    const std::string signature = key.sign_base64(package) + "\n";
    package.clear();
    package.shrink_to_fit();

    boost::asio::io_context io;
    test_support::StubHttpServer bucket(io.get_executor());
    bucket.on_prefix("GET", "/",
                     [&](const test_support::RecordedRequest&) { return test_support::StubResponse::text(signature); });
    durivadu::UpdaterOptions options;
    options.update_base_url = bucket.base_url();
    options.update_public_key = key.public_key_base64();
    options.os_name = "linux";
    durivadu::Updater updater(options);

    std::size_t sink = 0;
    read_once(path);  // into the page cache
    const double read_s = best_seconds([&] { sink += read_once(path); });
    bool all_ok = true;
    const double verify_s = best_seconds([&] {
        bool ok = false, done = false;
        boost::asio::co_spawn(io, updater.verify_package(path, "1.0.0"), [&](std::exception_ptr e, std::string) {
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
