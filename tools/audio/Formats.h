// Format codes and their names, in one place: libsndfile's major formats and subtypes, what a file of a
// format holds, and the stream's shape and metadata as a source gives them.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/audio/ChannelLayout.h"
#include "tools/audio/Chunks.h"
#include "tools/audio/Tags.h"

namespace vorlanix::tool {

struct StreamInfo {
    int channels = 0;
    int sampleRate = 0;
    std::int64_t frames = 0;  // -1: not known before the end (a stream, whose header cannot say)
    int format = 0;  // libsndfile major format | subtype
    // The frames the header promises where it says (WAV, AIFF), else -1; more than `frames` (what the file
    // holds, as libsndfile counts it) for a file that was cut short.
    std::int64_t promisedFrames = -1;
    // Bytes of a WAV file past 4 GiB beyond the data that its header gives: its 32-bit sizes wrapped around
    // (SoX writes such files), and libsndfile reads only what they give.
    std::int64_t unsaidBytes = 0;
};

// What a file says besides its samples: its strings (title, artist, comment, ...: libsndfile's SF_STR_
// kinds), all its tags where TagLib reads them, its broadcast extension chunk, the speaker of each channel,
// and its other chunks.
struct Metadata {
    std::vector<std::pair<int, std::string>> strings;
    Tags tags;
    std::optional<SF_BROADCAST_INFO> broadcast;
    std::vector<int> channelMap;  // SF_CHANNEL_MAP_ values, one per channel; empty if the file names none
    std::optional<ChannelLayout> layout;  // the speakers, where the file says them or its format implies them
    Chunks chunks;  // cue points, labels, sampler and instrument data, iXML, ...
};

// The metadata an output is given from its input's: the software that wrote the file is `software` (this
// tool, as sox and ffmpeg name themselves), not the input's encoder. It is libsndfile's software string, which
// the file sink writes as the ENCODER field where it writes every tag (FLAC, Ogg, WAV INFO's ISFT); the
// input's SOFTWARE and ENCODER fields are left out.
Metadata withSoftware(Metadata metadata, const std::string& software);

// Whether a file of `format` holds real-valued samples: floats, or a lossy codec's.
bool holdsReals(int format);
// Whether a file of `format` holds 32-bit floats, whose range ends near 3.4e38 (+770 dBFS).
bool holdsFloats32(int format);
// Whether a file of `format` holds a lossy codec's samples (Vorbis, Opus, MPEG audio), and MP3's.
bool holdsLossyCodec(int format);
bool holdsMp3(int format);

// How an MP3 encoder spends its bits (libsndfile's bit-rate modes).
enum class BitrateMode { Constant, Average, Variable };

// The sample types a file of `format` stores that a render converts itself (in one tight loop over a
// large chunk) rather than through libsndfile; an output's integers of more than 16 bits go as Int32.
// A file of 24-bit (Int24: where the container holds them little-endian, packed and unpacked here) or
// 32-bit integers is read in libsndfile's int transport, the integer at the top of an int.
enum class StoredSamples { Other, Int16, Int24, Int32, Float32 };
StoredSamples storedSamples(int format);

// Bytes per frame of a file whose data chunk holds plain samples (0: a codec, or not known here).
std::int64_t plainFrameBytes(const SF_INFO& info);
// Whether the container holds its samples little-endian (WAV, W64, RF64; not RIFX).
bool holdsLittleEndianSamples(int format);
// Whether libsndfile writes `format` with this many channels at this rate.
bool writable(int format, int channels, int sampleRate);
// The width of the integers a file of `format` stores as plain samples (8 to 32); 0 for reals, codecs and
// companded samples.
int plainIntegerBits(int format);
// The container's name as the reports give it ("WAV", "FLAC", ...).
std::string majorFormatName(int format);
// The name of the samples that a file of `format` holds ("pcm16", "float", ...: subtypeName).
std::string sampleFormatName(int format);
// The container and the samples, as the reports give them ("WAV pcm16").
std::string formatName(int format);
// The frames that libsndfile gives a stream whose length it cannot know (the most there can be).
inline constexpr std::int64_t kUnmeasuredFrames = SF_COUNT_MAX;

// Output sample formats by name ("pcm16", "float", ...), as libsndfile subtypes.
std::optional<int> parseSubtype(const std::string& name);
std::vector<std::string> subtypeNames();
std::string subtypeName(int subtype);

}  // namespace vorlanix::tool
