// Releases as scripts/release.sh makes them, for the updater's and the update installer's tests: an
// Ed25519 key pair that signs like `openssl pkeyutl -sign -rawin` (base64 of the raw signature), and real
// Debian packages built with dpkg-deb, so the control fields the code reads are dpkg's own.
#pragma once

#include "standins/workspace_sandbox.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace release_fixture {

class SigningKey {
public:
    SigningKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY* key = nullptr;
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        key_.reset(key);
    }
    std::string public_key_base64() const {
        unsigned char raw[32];
        std::size_t len = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
        return base64(std::string(reinterpret_cast<char*>(raw), len));
    }
    std::string sign_base64(const std::string& message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
        unsigned char sig[64];
        std::size_t len = sizeof sig;
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return base64(std::string(reinterpret_cast<char*>(sig), len));
    }
    static std::string base64(const std::string& raw) {
        std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

private:
    struct Free {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
};

// The bytes of a Debian package named `package` at `version`, holding one file with `payload`, built by
// dpkg-deb in a scratch directory (uncompressed, so it takes milliseconds).
inline std::string make_deb(const std::string& package, const std::string& version,
                            const std::string& payload = "agent") {
    test_support::TempDir dir;
    test_support::write_text_file(dir / "root/DEBIAN/control",
                                  "Package: " + package + "\nVersion: " + version +
                                      "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
                                      "Description: test package\n");
    test_support::write_text_file(dir / "root/usr/share/doc/test/payload", payload);
    auto result =
        test_support::run_sync({"dpkg-deb", "--root-owner-group", "-Znone", "--build", dir / "root", dir / "out.deb"});
    if (result.exit_code != 0) throw std::runtime_error("dpkg-deb --build failed: " + result.err);
    return test_support::read_text_file(dir / "out.deb");
}

}  // namespace release_fixture
