// The file sink: an output written through libsndfile, in the four transport types it offers (double,
// float, int, short) or as the file stores its samples.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/audio/FloatPeaks.h"
#include "tools/audio/Formats.h"
#include "tools/audio/SampleEncoder.h"
#include "tools/samples/Loudness.h"
#include "tools/system/OutputFile.h"

namespace vorlanix::tool {

class OutputBuffer;

// What the outputs are, for the metadata that describes them.
struct OutputsAre {
    bool theInputsChannels = true;  // one output per input channel, in its order (no repetitions)
    std::optional<double> gainDecibels;  // the one gain of every output; none where they differ
};

struct SinkOptions {
    bool noClobber = false;    // refuse an existing target
    std::int64_t frames = -1;  // the frames to be written, if known: a WAV file past 4 GiB is written as RF64
    // A lossy codec's setting: libsndfile's compression level (0 best quality to 1 smallest; negative: its
    // default) and an MP3 encoder's bit-rate mode (none: its default).
    double compressionLevel = -1.0;
    std::optional<BitrateMode> bitrateMode;
};

// An output, written through OutputFile (a regular file into a temporary file beside it, renamed into place
// by finish(); a device, FIFO or standard output straight through, in formats that can stream). A WAV file
// of more than 4 GiB is written as RF64; an AIFF or AU file that would pass 4 GiB is refused.
// Real-valued data (native and real pins: `clip`) become the plain integers of an integer file through its
// SampleEncoder; other subtypes get libsndfile's conversion with its clipping on. Each write is handed to
// libsndfile as one call (the PEAK chunk of a float file depends on how writes are split). With
// `writingThread`, what libsndfile writes goes to the file on a thread of the sink's own.
class FileSink {
public:
    FileSink(const std::filesystem::path& target, int format, int channels, int sampleRate, bool clip,
             bool writingThread = false, const SinkOptions& options = {});
    ~FileSink();
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Before the first write: the input's strings, broadcast chunk (its loudness fields made true of `outputs`)
    // and channel map (where the outputs are its channels), as far as the output's format holds them; gives
    // notes on what was left out.
    std::vector<std::string> copyMetadata(const Metadata& metadata, const OutputsAre& outputs);
    // What turns the outputs' values into the samples that this file stores, chosen with its format. The
    // process stage meets only the encoder; the write stage only the sink.
    SampleEncoder& encoder() { return encoder_; }
    const SampleEncoder& encoder() const { return encoder_; }

    // Transport-type frames, converted by libsndfile. [writing]
    void write(const double* frames, std::int64_t count);
    void write(const float* frames, std::int64_t count);
    void write(const int* frames, std::int64_t count);
    void write(const short* frames, std::int64_t count);
    void finish();  // closes and renames; throws ToolError (output) [after the last write, on its thread or after it]
    int format() const;  // what is written: RF64 for a WAV file past 4 GiB

    // Whether writeStored() may take many blocks' samples in one call, as the file is the same whatever the
    // calls: samples stored as they are (no codec), in a file whose PEAK chunk, if any, is found here.
    bool takesWholeChunks() const;
    // The samples that the encoder formed, interleaved, written as they are. [writing]
    // `callFrames`: the frames of each call that these stand for, where the calls shape the file (0: one).
    void writeStored(const short* samples, std::int64_t count, std::int64_t callFrames = 0);
    void writeStored(const int* samples, std::int64_t count, std::int64_t callFrames = 0);
    void writeStored(const float* samples, std::int64_t count, std::int64_t callFrames = 0);

private:
    void checked(sf_count_t written, std::int64_t wanted);
    [[noreturn]] void fail(const std::string& reason);
    int chooseFormat(int format, std::int64_t frames, int channels, int sampleRate);
    bool reserveRoom(std::int64_t frames);
    void account(std::int64_t frames);
    void copyChunks(const Metadata& metadata, const OutputsAre& outputs, std::vector<std::string>& notes);
    void copyLayout(const Metadata& metadata, const OutputsAre& outputs, bool allTags, std::vector<std::string>& notes);
    // The frames in the file's own channel order (Ogg Vorbis and Opus), rearranged in a copy; as they are
    // where the file keeps the render's order.
    template <class T>
    const T* inFileOrder(const T* frames, std::int64_t count);
    // The frames into the loudness meter, if there is one: reals as they are, integers at the top of their
    // transport type. [writing]
    template <class T>
    void measure(const T* frames, std::int64_t count);

    OutputFile output_;
    // Set by chooseFormat, as format_ is initialised.
    std::int64_t limit_ = 0;    // the most bytes of samples the format's size fields hold (0: no limit)
    bool downgrade_ = false;    // RF64 that becomes WAV if it fits
    bool plainFloats_ = false;  // a WAV file of floats, written extensible and made plain by finish()
    std::int64_t written_ = 0;  // bytes of samples
    int format_ = 0;
    std::unique_ptr<OutputBuffer> buffer_;  // what libsndfile writes goes out in large writes
    SNDFILE* file_ = nullptr;
    int channels_ = 0;
    int sampleRate_ = 0;
    std::int64_t frameBytes_ = 0;
    StoredSamples stored_ = StoredSamples::Other;
    SampleEncoder encoder_;
    std::vector<unsigned char> packed_;  // 24-bit samples as the file holds them
    const int* fileOrder_ = nullptr;     // the render's channel of each of the file's; null: the same order
    std::vector<double> rearranged_;     // frames in the file's order, as doubles or as the smaller types
    // The PEAK chunk's peaks, found here for floats that go to the file as they are; null where libsndfile
    // finds them (and when the render writes through write()).
    std::unique_ptr<FloatPeaks> peaks_;
    bool ownPeaks_ = false;     // samples went through writeStored(const float*) with peaks_
    bool reserved_ = false;     // room was asked for (reserveRoom): what is left unused is given back
    bool readable_ = false;     // the output's descriptor reads too (the finished file can be rewritten)
    std::optional<Tags> tags_;  // written into the finished file
    std::optional<std::uint32_t> mask_;  // written into the finished file's extensible format chunk
    std::vector<RiffChunk> chunks_;      // appended to the finished WAV file
    // The loudness of what is written, for the broadcast extension chunk's fields (of version 2), measured
    // where they can be written into the finished file.
    std::unique_ptr<LoudnessMeter> loudness_;
};

}  // namespace vorlanix::tool
