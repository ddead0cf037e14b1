#include <platform/Hash.h>

#include <openssl/evp.h>

#include <new>
#include <utility>

namespace {

// The library fails these calls only when it runs out of memory, or cannot load the
// digest at all: neither leaves a usable hash.
void Require(int ok) {
    if (ok != 1) throw std::bad_alloc();
}

EVP_MD_CTX* NewContext() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) throw std::bad_alloc();
    return ctx;
}

}  // namespace

TSha256::TSha256() : ctx_(NewContext()) {
    try {
        Reset();
    } catch (...) {
        EVP_MD_CTX_free(ctx_);
        throw;
    }
}

TSha256::~TSha256() { EVP_MD_CTX_free(ctx_); }

TSha256::TSha256(const TSha256& other) : ctx_(NewContext()) {
    if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) {
        EVP_MD_CTX_free(ctx_);
        throw std::bad_alloc();
    }
}

TSha256& TSha256::operator=(const TSha256& other) {
    if (this != &other) {
        // Copied into a context of its own first: a failed copy leaves this one whole.
        TSha256 copy(other);
        std::swap(ctx_, copy.ctx_);
    }
    return *this;
}

// A moved-from hash has no context; it may only be destroyed or assigned to.
TSha256::TSha256(TSha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

TSha256& TSha256::operator=(TSha256&& other) noexcept {
    std::swap(ctx_, other.ctx_);
    return *this;
}

void TSha256::Add(const void* data, std::size_t size) {
    if (size > 0) Require(EVP_DigestUpdate(ctx_, data, size));
}

AnsiString TSha256::HexDigest() const {
    // Finished on a copy, so that the run can go on.
    EVP_MD_CTX* end = NewContext();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = EVP_MD_CTX_copy_ex(end, ctx_) == 1 && EVP_DigestFinal_ex(end, digest, &length) == 1;
    EVP_MD_CTX_free(end);
    Require(ok ? 1 : 0);
    static const char hex[] = "0123456789abcdef";
    AnsiString text(2 * length, '0');
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 0xf];
    }
    return text;
}

void TSha256::Reset() { Require(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr)); }
