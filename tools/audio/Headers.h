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
// Rewrites, in place, the extensible format chunk (40 bytes) that libsndfile wrote for a WAV file of floats
// starting at `start` into the plain one that other tools write for floats (WAVEFORMATEX: format 3, 18 bytes
// with its cbSize of 0, which SoX warns of when it is missing), followed by a JUNK chunk in the bytes that
// are left: the file's length and everything after the format chunk stay as they are. False, with nothing
// changed, where the file does not begin so.
bool plainFloatFormatChunk(int descriptor, std::int64_t start);
// Ends an Ogg Opus file of one or two channels that holds its two header pages and no audio (libsndfile
// writes no more for 0 frames, which no reader opens, libsndfile included) as opusenc ends one: with a last
// page (end of stream) carrying one packet of 20 ms of silence, whose samples the pre-skip takes away, so that
// the file holds 0 samples. False, with nothing changed, where the file is not such a file.
bool endEmptyOpusStream(int descriptor, std::int64_t start);

}  // namespace vorlanix::tool
