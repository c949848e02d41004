#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

// Hands out ordinary storage but wipes it before giving it back, so a buffer
// that held key material or plaintext leaves nothing behind when it is freed
// or outgrown.
template <typename T>
struct CleansingAllocator {
    using value_type = T;
    CleansingAllocator() = default;
    template <typename U>
    CleansingAllocator(const CleansingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    // Elements made without a value (resize, the count constructor) are left
    // as they are: every caller fills them, and zeroing them first would
    // cost the log writer a second pass over each chunk.
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    bool operator==(const CleansingAllocator<U>&) const noexcept { return true; }
};

// A byte string whose storage is always wiped. A vector rather than a string
// because a string's small-buffer storage never passes through the allocator.
class SecureString : public std::vector<unsigned char, CleansingAllocator<unsigned char>> {
public:
    using std::vector<unsigned char, CleansingAllocator<unsigned char>>::vector;
    explicit SecureString(std::string_view text) : SecureString(text.begin(), text.end()) {}

    void append(std::string_view text)
    {
        // One block move: a range insert would copy byte by byte through
        // the allocator.
        const size_t at = size();
        resize(at + text.size());
        if (!text.empty())
            std::memcpy(data() + at, text.data(), text.size());
    }
    // Wipes the bytes now and leaves the string empty.
    void wipe()
    {
        if (!empty())
            OPENSSL_cleanse(data(), size());
        clear();
    }
};
