// Decibel gains as factors, with the same bits on every build. A library of its own, so that the models
// of the effect in the tests, the benchmarks and the fuzzer take the very function the effect takes.
#pragma once

namespace vorlanix {

// 10^y, correctly rounded but for arguments within about 2^-90 of a rounding boundary, with the same bits
// on every build (the C runtimes' power functions differ in the last bit for a share of arguments). A NaN
// gives itself, quieted; beyond the range of the reals it is an infinity or zero.
double powerOfTen(double y);

// A gain given in decibels, as a factor: 10^(decibels / 20), the quotient rounded first.
double decibelsToGain(double decibels);

}  // namespace vorlanix
