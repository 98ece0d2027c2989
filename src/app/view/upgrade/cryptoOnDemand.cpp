// OpenSSL's functions of the Ed25519 check of a release, for a program that
// links its libraries in: libcrypto's shared library is loaded when the first
// release is checked. Linked in, the signature check brings OpenSSL's
// provider tables, which are relocated at every start. Each function forwards
// to the library's own; when the library cannot be loaded, no key is made
// (the release does not verify) and the reason is logged.
#include <openssl/evp.h>

#include <string>

#include "platform/forward.h"
#include "util/log/log.h"

namespace {

void report(const std::string& why) { veltora::log::Error("加载crypto库失败: {}", why); }

}  // namespace

#define VELTORA_FORWARD(...) VELTORA_FORWARD_TO(VELTORA_CRYPTO_LIBRARY, report, __VA_ARGS__)

VELTORA_FORWARD(EVP_PKEY*, EVP_PKEY_new_raw_public_key,
                (int type, ENGINE* e, const unsigned char* key, size_t keylen), (type, e, key, keylen), nullptr)
VELTORA_FORWARD(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey), void())
VELTORA_FORWARD(EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)
VELTORA_FORWARD(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx), void())
VELTORA_FORWARD(int, EVP_DigestVerifyInit,
                (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey),
                (ctx, pctx, type, e, pkey), 0)
VELTORA_FORWARD(int, EVP_DigestVerify,
                (EVP_MD_CTX * ctx, const unsigned char* sigret, size_t siglen, const unsigned char* tbs, size_t tbslen),
                (ctx, sigret, siglen, tbs, tbslen), 0)
