// What file headers say and how a stream's header is written.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vorlanix::tool {

// The frames a WAV or AIFF file's header says it holds (-1: it does not say); `unsaid` receives the bytes
// past 4 GiB beyond a WAV data chunk's size that wrapped around.
std::int64_t framesTheHeaderPromises(const std::string& path, const SF_INFO& info, std::int64_t& unsaid);
// Whether a container of major format `major` can be written to a stream.
bool streamable(int major);
// What marks the length of a stream's header as not known, for the containers that have a mark (else empty).
std::function<void(char*, std::size_t)> lengthMarker(int major);

}  // namespace vorlanix::tool
