/*
 * Builds a two-certificate chain with OpenSSL: a self-signed P-256 CA and a server certificate
 * issued by it, both valid from an hour ago until a day ahead. The constructor does all the work,
 * making each certificate unsigned, adding its extensions and signing it last, because the
 * signature covers only what is there at that moment. The server's certificate and key stay in
 * memory as PEM, while the CA certificate goes to a file in a fresh temporary directory that lives
 * as long as the object.
 */
#include "test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace velto::net::nettest {

namespace {

struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The value is in OpenSSL's configuration syntax, so text it cannot parse yields a null extension
// and throws. X509_add_ext stores a copy, which is why ext is freed here afterwards.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Unsigned yet: extensions go in before the signature.
Cert makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, long serial) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // With no issuer the certificate names itself as issuer, which is what a root CA needs.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string pem(X509* cert) {
  std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the bytes are copied out before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestPki::TestPki(const std::string& subjectAltNames) {
  Key caKey(EVP_EC_gen("P-256"));
  Key leafKey(EVP_EC_gen("P-256"));
  check(caKey && leafKey, "key generation");

  Cert ca = makeCert(caKey.get(), "Velto Test CA", nullptr, 1);
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "CA signature");

  Cert leaf = makeCert(leafKey.get(), "Velto Test Server", ca.get(), 2);
  addExtension(leaf.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  addExtension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(leaf.get(), ca.get(), NID_subject_alt_name, subjectAltNames);
  check(X509_sign(leaf.get(), caKey.get(), EVP_sha256()) > 0, "leaf signature");

  server_.certPem = pem(leaf.get());
  server_.keyPem = pem(leafKey.get());

  std::string templ = (std::filesystem::temp_directory_path() / "velto-pki-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable string; dir_ is set only once the
  // directory exists.
  check(mkdtemp(templ.data()) != nullptr, "temp dir");
  dir_ = templ;
  caFile_ = dir_ + "/ca.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // client opens it.
  std::ofstream(caFile_) << pem(ca.get());
}

TestPki::~TestPki() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace velto::net::nettest
