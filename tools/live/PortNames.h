// A JACK port's short name from a pin's name.
#pragma once

#include <string>

namespace vorlanix::live {

// `pinName` with every character that a JACK short name cannot carry (the ':' that separates client and
// port, control characters, bytes beyond ASCII) replaced by '_', cut to the short names JACK takes;
// "Gain[0] (1)" stays as it is. An empty name becomes "_".
std::string portName(const std::string& pinName);

}  // namespace vorlanix::live
