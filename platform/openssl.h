// Owning pointers to OpenSSL's objects, each freed by the function OpenSSL
// gives for it, and the library's error queue as text. One set for every
// module, so that no two spell a handle's lifetime differently.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace platform::openssl {

template <auto Free>
struct Freer {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};

using Bio = std::unique_ptr<BIO, Freer<&BIO_free>>;
using BioChain = std::unique_ptr<BIO, Freer<&BIO_free_all>>;  // a BIO and those pushed on it
using Certificate = std::unique_ptr<X509, Freer<&X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<&EVP_PKEY_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Freer<&CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, Freer<&X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Freer<&X509_STORE_CTX_free>>;
using SslContext = std::unique_ptr<SSL_CTX, Freer<&SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Freer<&SSL_free>>;

// The stack functions are macros: no address to hand to Freer.
struct FreeList {
    void operator()(STACK_OF(X509) * list) const { sk_X509_free(list); }
};
struct FreeCertificatesAndList {
    void operator()(STACK_OF(X509) * list) const { sk_X509_pop_free(list, X509_free); }
};
// A stack whose certificates belong to someone else (CMS_get0_signers).
using CertificateList = std::unique_ptr<STACK_OF(X509), FreeList>;
// A stack that owns its certificates too (CMS_get1_certs, a file's chain).
using OwnedCertificateList = std::unique_ptr<STACK_OF(X509), FreeCertificatesAndList>;

// The reason of the queue's last error ("no detail" when it is empty); the
// queue is left empty.
std::string LastError();

}  // namespace platform::openssl
