// A small, seeded source of 64-bit words (SplitMix64) for tests that draw their inputs: the same words on
// every build and platform, unlike the standard library's distributions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlanix::testing {

class Bits {
public:
    explicit Bits(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

private:
    std::uint64_t state_;
};

}  // namespace vorlanix::testing
