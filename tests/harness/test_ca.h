// A certificate authority of a test, made with OpenSSL: P-256 keys, certificates whose common name is
// the cluster's name, each signed by the authority (or self-signed), written as PEM files.
//
//     harness::TestCa ca(dir.path(), "ca");          // ca.pem (the authority's certificate)
//     auto a = ca.issue("A");                         // A.pem, A.key
//     auto rogue = harness::TestCa(dir.path(), "other").issue("A", "rogueA");
//     auto own = ca.selfSigned("Kelda cluster A", "kzA"); // self-signed, as kzrclusterauth makes
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace harness {

class TestCa {
public:
    struct Files {
        std::string certificate;
        std::string key;
    };

    // Makes the authority's key and self-signed certificate, dir/<name>.pem.
    TestCa(const std::string& dir, const std::string& name) : dir_(dir) {
        key_ = EVP_EC_gen("P-256");
        cert_ = make(key_, name, nullptr, nullptr, true);
        certificate_ = dir_ + "/" + name + ".pem";
        write_cert(cert_, certificate_);
    }
    ~TestCa() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The authority's certificate file (what the clusters trust).
    const std::string& certificate() const { return certificate_; }

    // A certificate with that common name signed by the authority: dir/<file>.pem and dir/<file>.key
    // (file: the common name when empty).
    Files issue(const std::string& common_name, std::string file = std::string()) {
        return write(common_name, file, false);
    }
    // A self-signed certificate without extensions, as kzrclusterauth makes one.
    Files selfSigned(const std::string& common_name, const std::string& file) {
        return write(common_name, file, true);
    }

private:
    Files write(const std::string& common_name, std::string file, bool self_signed) {
        if (file.empty()) {
            file = common_name;
        }
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = self_signed ? make(key, common_name, nullptr, nullptr, false, false)
                                 : make(key, common_name, cert_, key_, false);
        Files f{dir_ + "/" + file + ".pem", dir_ + "/" + file + ".key"};
        write_cert(cert, f.certificate);
        FILE* out = std::fopen(f.key.c_str(), "w");
        if (out == nullptr || PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
            throw std::runtime_error("cannot write " + f.key);
        }
        std::fclose(out);
        X509_free(cert);
        EVP_PKEY_free(key);
        return f;
    }

    X509* make(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               bool extensions = true) {
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial_);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
        if (extensions) {
            X509V3_CTX ctx;
            X509V3_set_ctx_nodb(&ctx);
            X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
            const char* constraints = ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, constraints);
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
        return x;
    }
    static void write_cert(X509* cert, const std::string& path) {
        FILE* out = std::fopen(path.c_str(), "w");
        if (out == nullptr || PEM_write_X509(out, cert) != 1) {
            throw std::runtime_error("cannot write " + path);
        }
        std::fclose(out);
    }

    std::string dir_;
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    std::string certificate_;
    long serial_ = 0;
};

}  // namespace harness
