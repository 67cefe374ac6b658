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
#include "tools/samples/FloatSamples.h"
#include "tools/samples/Int16Samples.h"
#include "tools/samples/Rounding.h"
#include "tools/system/OutputFile.h"

namespace vorlanix::tool {

class OutputBuffer;

struct SinkOptions {
    bool noClobber = false;    // refuse an existing target
    std::int64_t frames = -1;  // the frames to be written, if known: a WAV file past 4 GiB is written as RF64
};

// An output, written through OutputFile (a regular file into a temporary file beside it, renamed into place
// by finish(); a device, FIFO or standard output straight through, in formats that can stream). A WAV file
// of more than 4 GiB is written as RF64; an AIFF or AU file that would pass 4 GiB is refused.
// Real-valued data (native and real pins: `clip`) become the plain integers of an integer file here, by one
// rule for every width and container: clipped at full scale, rounded to nearest with ties to even, with
// triangular dither if asked (conversion::integerOfWidth); other subtypes get libsndfile's conversion
// with its clipping on. Each write is handed to libsndfile as one call (the PEAK chunk of a float file
// depends on how writes are split). With `writingThread`, what libsndfile writes goes to the file on a
// thread of the sink's own.
class FileSink {
public:
    FileSink(const std::filesystem::path& target, int format, int channels, int sampleRate, bool clip,
             bool writingThread = false, const SinkOptions& options = {});
    ~FileSink();
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Before the first write: the input's strings, broadcast chunk and (with `channelMap`) channel map, as far
    // as the output's format holds them; gives notes on what was left out.
    std::vector<std::string> copyMetadata(const Metadata& metadata, bool channelMap);
    // Triangular dither of one step of the output's integers, one generator of a fixed seed per output.
    void setDither(bool dither);
    bool dithers() const { return !dithers_.empty(); }
    // The output's plain integers' width (8 to 32), or 0 for reals, codecs and companded samples.
    int integerBits() const { return bits_; }
    // Whether the output holds integers of any kind (plain, companded or a codec's of integers).
    bool holdsIntegers() const { return integers_; }

    // Transport-type frames, converted by libsndfile.
    void write(const double* frames, std::int64_t count);
    void write(const float* frames, std::int64_t count);
    void write(const int* frames, std::int64_t count);
    void write(const short* frames, std::int64_t count);
    void finish();  // closes and renames; throws ToolError (output)
    int format() const;  // what is written: RF64 for a WAV file past 4 GiB

    // The file's own sample type that a render converts these frames to itself (Other: none, write() them),
    // the conversion of one output's values (which may run on any thread but one at a time per output;
    // integers at the top of the short or int, as libsndfile takes them; gives how many were clipped), and
    // the write of the converted, interleaved samples.
    StoredSamples converts(const double* frames) const;
    StoredSamples converts(const float* frames) const;
    StoredSamples converts(const int*) const { return StoredSamples::Other; }
    StoredSamples converts(const short*) const { return StoredSamples::Other; }
    template <class Real>
    std::int64_t convert(const Real* values, std::size_t count, short* samples, std::size_t output);
    template <class Real>
    std::int64_t convert(const Real* values, std::size_t count, int* samples, std::size_t output);
    template <class Real>
    std::int64_t convert(const Real* values, std::size_t count, float* samples, std::size_t output);
    // convert() of reals to 24-bit or 32-bit integers with the integers measured as they are formed (the
    // largest magnitude from `peak` on and the sum of squares, over 2^31); false, with nothing done, where
    // that takes separate passes (dither, other widths, the plain conversions).
    bool convertMeasuring(const double* values, std::size_t count, int* samples, std::size_t output, double& peak,
                          double& squares, std::int64_t& clipped) const;
    // Whether writeStored() may take many blocks' samples in one call, as the file is the same whatever the
    // calls: samples stored as they are (no codec), in a file whose PEAK chunk, if any, is found here.
    bool takesWholeChunks() const;
    // `callFrames`: the frames of each call that these stand for, where the calls shape the file (0: one).
    void writeStored(const short* samples, std::int64_t count, std::int64_t callFrames = 0);
    void writeStored(const int* samples, std::int64_t count, std::int64_t callFrames = 0);
    void writeStored(const float* samples, std::int64_t count, std::int64_t callFrames = 0);
    // The PEAK chunk's peaks where they are found here (null where libsndfile finds them), for a caller that
    // forms the floats to be written and feeds every call's samples to them itself as it forms them:
    // writeStored(const float*) then leaves them alone.
    FloatPeaks* peaksFedByCaller();

private:
    void checked(sf_count_t written, std::int64_t wanted);
    [[noreturn]] void fail(const std::string& reason);
    template <class Real, class Integer>
    std::int64_t convertIntegers(const Real* values, std::size_t count, Integer* samples, std::size_t output);

    int chooseFormat(int format, std::int64_t frames, int channels, int sampleRate);
    bool reserveRoom(std::int64_t frames);
    void account(std::int64_t frames);

    OutputFile output_;
    // Set by chooseFormat, as format_ is initialised.
    std::int64_t limit_ = 0;    // the most bytes of samples the format's size fields hold (0: no limit)
    bool downgrade_ = false;    // RF64 that becomes WAV if it fits
    std::int64_t written_ = 0;  // bytes of samples
    int format_ = 0;
    std::unique_ptr<OutputBuffer> buffer_;  // what libsndfile writes goes out in large writes
    SNDFILE* file_ = nullptr;
    int channels_ = 0;
    std::int64_t frameBytes_ = 0;
    StoredSamples stored_ = StoredSamples::Other;
    bool clip_ = false;
    int bits_ = 0;
    bool integers_ = false;
    std::vector<conversion::TriangularDither> dithers_;
    std::vector<unsigned char> packed_;  // 24-bit samples as the file holds them
    // The PEAK chunk's peaks, found here for floats that go to the file as they are; null where libsndfile
    // finds them (and when the render writes through write()).
    std::unique_ptr<FloatPeaks> peaks_;
    bool ownPeaks_ = false;     // samples went through writeStored(const float*) with peaks_
    bool callerPeaks_ = false;  // the caller feeds peaks_ (peaksFedByCaller)
    bool reserved_ = false;     // room was asked for (reserveRoom): what is left unused is given back
};

}  // namespace vorlanix::tool
