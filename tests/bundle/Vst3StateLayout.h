#pragma once

// The component state as the plug-in's VST3 client frames it, for making valid and crafted
// states in tests and fuzz targets: the processor's block, then the client's trailer of eight
// zero bytes, the private tree, the tree's size as a little-endian uint64 and the magic text.

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

namespace ondrelix::vst3host
{

using Bytes = std::vector<std::uint8_t>;

inline const std::string magic = "JUCEPrivateData";
inline constexpr std::size_t trailerTail = 8 + 15; // size field and magic

inline void append (Bytes& bytes, const std::string& text, bool zeroTerminated = false)
{
    bytes.insert (bytes.end(), text.begin(), text.end());

    if (zeroTerminated)
        bytes.push_back (0);
}

inline void append (Bytes& bytes, const Bytes& more) { bytes.insert (bytes.end(), more.begin(), more.end()); }

/** The framework's compressed int: a byte with the count of value bytes (0x80 when negative),
    then those bytes, little-endian. */
inline Bytes compressedInt (std::int64_t value)
{
    auto magnitude = (std::uint64_t) (value < 0 ? -value : value);
    Bytes bytes (1, 0);

    for (; magnitude > 0; magnitude >>= 8)
        bytes.push_back ((std::uint8_t) magnitude);

    bytes[0] = (std::uint8_t) ((bytes.size() - 1) | (value < 0 ? 0x80u : 0u));
    return bytes;
}

inline void appendUint64 (Bytes& bytes, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        bytes.push_back ((std::uint8_t) (value >> (8 * i)));
}

// Var markers of the framework's binary form.
inline constexpr std::uint8_t boolTrueMarker = 2, boolFalseMarker = 3, intMarker = 1, arrayMarker = 7;

/** The private tree's one valid form: the bypass as its only property, no children. */
inline Bytes bypassTree (bool bypassed)
{
    Bytes tree;
    append (tree, magic, true);
    append (tree, compressedInt (1));
    append (tree, "Bypass", true);
    append (tree, compressedInt (1));
    tree.push_back (bypassed ? boolTrueMarker : boolFalseMarker);
    append (tree, compressedInt (0));
    return tree;
}

inline Bytes withTrailer (const Bytes& processorPart, const Bytes& tree)
{
    auto bytes = processorPart;
    bytes.insert (bytes.end(), 8, 0);
    append (bytes, tree);
    appendUint64 (bytes, tree.size());
    append (bytes, magic);
    return bytes;
}

inline std::uint64_t sizeField (const Bytes& state)
{
    std::uint64_t value = 0;

    for (int i = 7; i >= 0; --i)
        value = (value << 8) | state[state.size() - trailerTail + (std::size_t) i];

    return value;
}

inline Bytes withSizeField (Bytes state, std::uint64_t size)
{
    for (std::size_t i = 0; i < 8; ++i)
        state[state.size() - trailerTail + i] = (std::uint8_t) (size >> (8 * i));

    return state;
}

/** The processor's part of a component state with a valid trailer. */
inline Bytes processorPartOf (const Bytes& state)
{
    return Bytes (state.begin(), state.end() - (std::ptrdiff_t) (trailerTail + sizeField (state) + 8));
}

/** The processor's block for an XML text: magic, text length, text, a zero byte. */
inline Bytes xmlBlock (const std::string& text)
{
    Bytes bytes { 'V', 'C', '2', '!' };

    for (int i = 0; i < 4; ++i)
        bytes.push_back ((std::uint8_t) (text.size() >> (8 * i)));

    append (bytes, text, true);
    return bytes;
}

} // namespace ondrelix::vst3host
