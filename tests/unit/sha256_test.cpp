/*
 * Checks hex_digest against fixed SHA-256 digests, covering the short published vectors, a
 * million-byte input, and inputs made by counting() whose lengths sit on either side of each point
 * where padding needs another 64-byte block.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::sha256 {
namespace {

// The bytes 0, 1, ..., n-1.
std::string counting(std::size_t n) {
    // The lengths used here stay below 128, so each byte equals its own index.
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>(i);
    return bytes;
}

// The published vectors, and lengths on each side of where the padding takes a second block (55/56,
// 63/64, 119/120 bytes), against Python's hashlib.
TEST(Sha256, DigestsMatchTheStandardOnesAtEveryPaddingEdge) {
    struct Case {
        std::string bytes;
        std::string digest;
    };
    // Padding adds at least 9 bytes (0x80 plus the 8-byte length). So 55 bytes fit one block
    // (55+9=64) while 56 need two, 64 spill into a second block, and 119 fit two blocks
    // (119+9=128) while 120 need three.
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {counting(55), "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
        {counting(56), "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
        {counting(63), "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
        {counting(64), "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
        {counting(119), "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
        {counting(120), "f52b23db1fbb6ded89ef42a23ce0c8922c45f25c50b568a93bf1c075420bbb7c"},
    };
    // The streamed size names the failing case, since most inputs are unprintable.
    for (const auto& c : cases) EXPECT_EQ(hex_digest(c.bytes), c.digest) << c.bytes.size() << " bytes";
}

}  // namespace
}  // namespace velto::sha256
