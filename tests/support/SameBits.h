#pragma once

// Bit-for-bit comparison of samples and values, the one the suites share. Compared as bytes,
// not with ==: a render that must not change has to keep -0 apart from +0 and a NaN equal to
// itself. Plain C++17, so the module checks that build with MinGW can use it too.

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace ondrelix::bits
{

template <typename T>
bool same (const T& a, const T& b) noexcept
{
    static_assert (std::is_trivially_copyable_v<T>);
    return std::memcmp (&a, &b, sizeof (T)) == 0;
}

// The index of the first of `count` elements that differ, or `count` when none does.
template <typename T>
std::size_t firstDifference (const T* a, const T* b, std::size_t count) noexcept
{
    for (std::size_t i = 0; i < count; ++i)
        if (! same (a[i], b[i]))
            return i;

    return count;
}

template <typename T>
bool same (const T* a, const T* b, std::size_t count) noexcept
{
    return firstDifference (a, b, count) == count;
}

// Two contiguous containers of one element type: same length, same bits.
template <typename Container>
bool sameContents (const Container& a, const Container& b) noexcept
{
    return a.size() == b.size() && same (a.data(), b.data(), a.size());
}

} // namespace ondrelix::bits
