#include <platform/Hash.h>

#include <openssl/evp.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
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

namespace {

// A thread kept for the second of two runs fed the same bytes: handing it a stretch costs
// far less than starting a thread for each.
class SecondRunner {
public:
    static SecondRunner& Get() {
        static SecondRunner runner;
        return runner;
    }
    ~SecondRunner() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Adds the bytes to `second` on the kept thread while `first` takes them here; false,
    // with nothing done, when another caller has the thread.
    bool TryBoth(TSha256& first, TSha256& second, const void* data, std::size_t size) {
        std::unique_lock use(user_, std::try_to_lock);
        if (!use) return false;
        {
            std::lock_guard lock(mutex_);
            if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
            job_ = {&second, data, size};
            done_ = false;
            error_ = nullptr;
        }
        wake_.notify_all();
        std::exception_ptr mine;
        try {
            first.Add(data, size);
        } catch (...) {
            mine = std::current_exception();
        }
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [this] { return done_; });
        if (mine) std::rethrow_exception(mine);
        if (error_) std::rethrow_exception(error_);
        return true;
    }

private:
    struct Job {
        TSha256* hash = nullptr;
        const void* data = nullptr;
        std::size_t size = 0;
    };

    void Loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || job_.hash != nullptr; });
            if (quit_) return;
            const Job job = job_;
            lock.unlock();
            std::exception_ptr error;
            try {
                job.hash->Add(job.data, job.size);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            job_ = {};
            error_ = error;
            done_ = true;
            finished_.notify_all();
        }
    }

    std::mutex user_;    // one caller at a time
    std::mutex mutex_;   // what follows
    std::condition_variable wake_, finished_;
    std::thread thread_;
    Job job_;
    bool done_ = false;
    bool quit_ = false;
    std::exception_ptr error_;
};

}  // namespace

void TSha256::AddToBoth(TSha256& first, TSha256& second, const void* data, std::size_t size) {
    // Below this the hand-over costs more than the second hash it saves.
    constexpr std::size_t kWorthTheHandOver = 16 * 1024;
    if (&first != &second && size >= kWorthTheHandOver && SecondRunner::Get().TryBoth(first, second, data, size))
        return;
    first.Add(data, size);
    if (&first != &second) second.Add(data, size);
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
