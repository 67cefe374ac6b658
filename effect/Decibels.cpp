// Decibel gains as factors, with the same bits on every build.
//
// The standard power function is not the same function everywhere: the C runtimes of the platforms round
// 10^y differently for a small share of arguments. So the factor is worked out here from additions,
// multiplications and divisions alone, which IEEE arithmetic rounds alike on every processor (the effect
// is built without contraction into fused operations, and its 32-bit builds use SSE2 reals, not x87
// ones). Carried in pairs of reals (about 106 bits), 10^y = 2^k · 2^r comes out correctly rounded but for
// arguments within about 2^-90 of a rounding boundary, so it agrees with a good power function.
#include "effect/Decibels.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "effect/PinEncodings.h"

namespace vorlanix {

namespace {

// hi + lo, with |lo| at most half a unit in the last place of hi.
struct Pair {
    double hi;
    double lo;
};

Pair quickTwoSum(double a, double b)  // |a| >= |b|
{
    const double s = a + b;
    return {s, b - (s - a)};
}

Pair twoSum(double a, double b)
{
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

Pair split(double a)  // into two halves of 26 bits each
{
    const double t = 134217729.0 * a;  // 2^27 + 1
    const double hi = t - (t - a);
    return {hi, a - hi};
}

Pair twoProduct(double a, double b)
{
    const double p = a * b;
    const Pair x = split(a);
    const Pair y = split(b);
    return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

Pair add(Pair a, Pair b)
{
    Pair s = twoSum(a.hi, b.hi);
    const Pair t = twoSum(a.lo, b.lo);
    s = quickTwoSum(s.hi, s.lo + t.hi);
    return quickTwoSum(s.hi, s.lo + t.lo);
}

Pair multiply(Pair a, Pair b)
{
    const Pair p = twoProduct(a.hi, b.hi);
    return quickTwoSum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

Pair divide(Pair a, double b)
{
    const double q1 = a.hi / b;
    const Pair p = twoProduct(q1, b);
    const Pair s = twoSum(a.hi, -p.hi);
    const double q2 = (s.hi + ((s.lo - p.lo) + a.lo)) / b;
    return quickTwoSum(q1, q2);
}

constexpr Pair kLog2Of10 = {0x1.a934f0979a371p+1, 0x1.7f2495fb7fa6dp-53};
constexpr Pair kLn2 = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};

// 2^k for -1022 <= k <= 1023.
double powerOfTwo(int k) { return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52); }

// e^u for |u| <= 0.36: the Taylor series of e^(u/256), to the tenth power, squared eight times.
Pair exponential(Pair u)
{
    const Pair w = {u.hi / 256.0, u.lo / 256.0};
    Pair e = {1.0, 0.0};
    for (int n = 10; n >= 1; --n) {
        e = add({1.0, 0.0}, divide(multiply(w, e), static_cast<double>(n)));
    }
    for (int square = 0; square < 8; ++square) {
        e = multiply(e, e);
    }
    return e;
}

}  // namespace

double powerOfTen(double y)
{
    if (y != y) return quietNan(y);
    if (y > 309.0) return std::numeric_limits<double>::infinity();  // beyond the largest real
    if (y < -324.0) return 0.0;                                      // below half the least subnormal
    if (y == 0.0) return 1.0;

    // y · log2(10) = k + r, k whole, |r| <= 1/2 and a little.
    const Pair t0 = twoProduct(y, kLog2Of10.hi);
    const Pair t = quickTwoSum(t0.hi, t0.lo + y * kLog2Of10.lo);
    const double k = std::floor(t.hi + 0.5);
    const Pair r = twoSum(t.hi - k, t.lo);  // t.hi - k is exact
    const Pair e = exponential(multiply(r, kLn2));

    const int whole = static_cast<int>(k);
    if (whole > -1022) {
        // e · 2^k in two exact steps, so that only the last can round (an infinite result).
        const int first = whole / 2;
        return (e.hi * powerOfTwo(first)) * powerOfTwo(whole - first);
    }
    // Where the result may be subnormal, rounding e to 53 bits and then again to the subnormal's fewer
    // bits would round twice. So e · 2^(k+1022), exact as a pair and below 1.42, is rounded once to a
    // multiple of 2^-52 (the subnormals' spacing, in units of 2^-1022) by adding 1, whose sum rounds
    // there, and only then scaled, exactly, by 2^-1022.
    const double scale = powerOfTwo(whole + 1022);
    const Pair m = {e.hi * scale, e.lo * scale};
    if (m.hi >= 1.0) return m.hi * 0x1p-1022;  // a normal result after all (k = -1022): exact
    const Pair s = twoSum(1.0, m.hi);
    return ((s.hi + (s.lo + m.lo)) - 1.0) * 0x1p-1022;
}

double decibelsToGain(double decibels) { return powerOfTen(decibels / 20.0); }

}  // namespace vorlanix
