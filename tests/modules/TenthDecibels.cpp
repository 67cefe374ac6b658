// A fault for the gain profile: the effect's decibel gain taken as 10^(dB/10), a ratio of powers, where the
// gain is a ratio of amplitudes, 10^(dB/20). Linked into the gain effect in place of its decibel library, it
// makes a module that passes every generic check and fails only the gain profile's arithmetic.
#include <cmath>

#include "effect/Decibels.h"

namespace vorlanix {

double powerOfTen(double y) { return std::pow(10.0, y); }

double decibelsToGain(double decibels) { return powerOfTen(decibels / 10.0); }

}  // namespace vorlanix
