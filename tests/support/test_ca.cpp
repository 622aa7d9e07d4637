// Test CA and server certificate with OpenSSL's EVP and X509 calls (P-256 keys: quick
// to make).
#include "support/test_ca.h"

#include <cstdio>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tamri::test {
namespace {

// Builds a self-signed CA and a server certificate signed by it, then writes both certificates and
// the server's key as PEM files. One function makes both kinds of certificate, told apart by its
// issuer and its CA flag. OpenSSL objects are held in unique_ptrs that free them on every return,
// and a failure comes back as a null or false that the last function turns into a message.
struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Cert = std::unique_ptr<X509, Freer>;

Key make_key() { return Key(EVP_EC_gen("P-256")); }

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as the subject because the "hash" value of the subject key
  // identifier is computed from its public key, which must therefore be set before extensions are
  // added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, at the end for -1, so ext is still ours to free.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer makes the certificate its own issuer; issuer_key must then be the private half of
// key.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero: 2 means X.509 version 3, the one that has extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starts an hour in the past, so a clock slightly behind still accepts it, and ends seven days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok = add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Writes the certificate when there is one, otherwise the key, unencrypted; callers pass null for
// the other.
bool write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = cert ? PEM_write_X509(file, cert) == 1
                       : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first so that the file is closed even when the write failed, and its result
  // counts because buffered bytes may fail only then.
  return std::fclose(file) == 0 && ok;
}

}  // namespace

expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& dir) {
  Key ca_key = make_key();
  Key server_key = make_key();
  if (!ca_key || !server_key) return unexpected(std::string("cannot make test keys"));
  Cert ca = make_cert(ca_key.get(), "Tamri Test CA", nullptr, ca_key.get(), 1, true);
  if (!ca) return unexpected(std::string("cannot make the test CA"));
  Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2, false);
  if (!server) return unexpected(std::string("cannot make the test server certificate"));
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  // Stops at the first file that fails, leaving those already written. The CA's key is never
  // written, so nothing more can be signed with it after the return.
  if (!write_pem(out.ca_file, ca.get(), nullptr) || !write_pem(out.cert_file, server.get(), nullptr) ||
      !write_pem(out.key_file, nullptr, server_key.get()))
    return unexpected("cannot write the test certificates into " + dir.string());
  return out;
}

}  // namespace tamri::test
