// A certificate authority made for one test run, and a server certificate it
// signed for 127.0.0.1 and localhost, so that https can be tested on
// loopback against an authority the client is told to trust (and no other
// client does).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace corvane::http::testing {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

// Owns both key pairs and certificates. The accessors lend raw pointers that the caller must not
// free and that this object keeps alive.
class TestAuthority {
 public:
  // Writes the authority's certificate as PEM to `authority_file`.
  explicit TestAuthority(const std::filesystem::path& authority_file) {
    // A failed key generation leaves a null pointer here, which make() turns into an abort.
    authority_key_.reset(EVP_EC_gen("P-256"));
    // Self-signed: the same key is both subject and signer, and the null issuer makes the
    // certificate name itself as issuer.
    authority_ = make("corvane test authority", authority_key_.get(), authority_key_.get(), nullptr,
                      {"critical,CA:TRUE", "critical,keyCertSign,cRLSign", nullptr});
    server_key_.reset(EVP_EC_gen("P-256"));
    // Needs the authority's key and finished certificate, so this must follow the first make().
    server_ = make("127.0.0.1", server_key_.get(), authority_key_.get(), authority_.get(),
                   {"critical,CA:FALSE", "critical,digitalSignature", "IP:127.0.0.1,DNS:localhost"});
    // Only the certificate reaches the disk; the authority's private key stays in memory.
    std::FILE* out = std::fopen(authority_file.c_str(), "w");
    if (out == nullptr || PEM_write_X509(out, authority_.get()) != 1) std::abort();
    std::fclose(out);
  }

  X509* server_certificate() const { return server_.get(); }
  EVP_PKEY* server_key() const { return server_key_.get(); }

 private:
  // Extension values in OpenSSL's configuration syntax; a null one is left out of the certificate.
  struct Extensions {
    const char* basic;
    const char* usage;
    const char* names;  // none for the authority
  };

  // Builds and signs one certificate, aborting on a missing key, a rejected extension or a failed
  // signature. A null issuer means self-signed.
  static Certificate make(const char* common_name, EVP_PKEY* key, EVP_PKEY* signer, X509* issuer,
                          Extensions extensions) {
    Certificate made(X509_new());
    if (!made || key == nullptr || signer == nullptr) std::abort();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(made.get(), 2);
    // Serial numbers must differ under one issuer: the authority takes 1, the server 2.
    ASN1_INTEGER_set(X509_get_serialNumber(made.get()), issuer == nullptr ? 1 : 2);
    // Valid from an hour ago until a day from now, so a slightly slow clock still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(made.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(made.get()), 86400);
    X509_set_pubkey(made.get(), key);
    X509_NAME* name = X509_get_subject_name(made.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509_set_issuer_name(made.get(), issuer == nullptr ? name : X509_get_subject_name(issuer));
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Gives the extension builder the certificates from which it derives the key identifiers.
    X509V3_set_ctx(&context, issuer == nullptr ? made.get() : issuer, made.get(), nullptr, nullptr, 0);
    const auto add = [&](int nid, const char* value) {
      if (value == nullptr) return;
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
      if (extension == nullptr) std::abort();
      // X509_add_ext stores a copy, so the extension made here is still ours to free.
      X509_add_ext(made.get(), extension, -1);
      X509_EXTENSION_free(extension);
    };
    add(NID_basic_constraints, extensions.basic);
    add(NID_key_usage, extensions.usage);
    // The hash is taken from the public key, so the key must be set before this.
    add(NID_subject_key_identifier, "hash");
    // Copies the issuer's subject key identifier, which the authority gained in its own make()
    // call.
    if (issuer != nullptr) add(NID_authority_key_identifier, "keyid:always");
    add(NID_subject_alt_name, extensions.names);
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would invalidate it.
    if (X509_sign(made.get(), signer, EVP_sha256()) == 0) std::abort();
    return made;
  }

  Key authority_key_;
  Certificate authority_;
  Key server_key_;
  Certificate server_;
};

}  // namespace corvane::http::testing
