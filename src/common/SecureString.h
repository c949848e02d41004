#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <string_view>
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
        // As bytes, so the copy is one block move.
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        insert(end(), bytes, bytes + text.size());
    }
    // Wipes the bytes now and leaves the string empty.
    void wipe()
    {
        if (!empty())
            OPENSSL_cleanse(data(), size());
        clear();
    }
};
