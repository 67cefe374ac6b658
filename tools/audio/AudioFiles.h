// Audio files through libsndfile: the sources a render reads and the sinks it writes, in the four
// transport types libsndfile offers (double, float, int, short).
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
#include "tools/system/SafeOutput.h"
#include "tools/samples/SampleConversion.h"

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
// kinds), its broadcast extension chunk, and the speaker of each channel.
struct Metadata {
    std::vector<std::pair<int, std::string>> strings;
    std::optional<SF_BROADCAST_INFO> broadcast;
    std::vector<int> channelMap;  // SF_CHANNEL_MAP_ values, one per channel; empty if the file names none
};

// Whether a file of `format` holds real-valued samples: floats, or a lossy codec's.
bool holdsReals(int format);

// The sample types a file of `format` stores that a render converts itself (in one tight loop over a
// large chunk) rather than through libsndfile; an output's integers of more than 16 bits go as Int32.
// A file of 24-bit (Int24: where the container holds them little-endian, packed and unpacked here) or
// 32-bit integers is read in libsndfile's int transport, the integer at the top of an int.
enum class StoredSamples { Other, Int16, Int24, Int32, Float32 };
StoredSamples storedSamples(int format);

// Interleaved frames in, in the transport type the pins need.
class Source {
public:
    virtual ~Source() = default;
    virtual const StreamInfo& info() const = 0;
    virtual const std::string& name() const = 0;
    // Each returns the frames read; fewer than asked only at the end.
    virtual std::int64_t read(double* frames, std::int64_t count) = 0;
    virtual std::int64_t read(float* frames, std::int64_t count) = 0;
    virtual std::int64_t read(int* frames, std::int64_t count) = 0;
    virtual std::int64_t read(short* frames, std::int64_t count) = 0;

    // The file's own samples, when it holds 16-bit integers or 32-bit reals (Other: neither), and those
    // samples read unconverted, interleaved, for a render that converts them itself.
    virtual StoredSamples stores() const { return StoredSamples::Other; }
    virtual std::int64_t readStored(short* samples, std::int64_t count);
    virtual std::int64_t readStored(float* samples, std::int64_t count);
    virtual std::int64_t readStored(int* samples, std::int64_t count);  // 24-bit and 32-bit integers

    virtual const Metadata& metadata() const
    {
        static const Metadata none;
        return none;
    }

    // Whether the input, a stream, went on past the most samples that its header could give (a WAV stream
    // past 2 GiB from SoX or 4 GiB from FFmpeg), which are all that libsndfile reads, and was not read on
    // (its samples are not plain little-endian ones): known at the end.
    virtual bool wentOnPastItsHeader() const { return false; }
};

// An audio file opened for reading ("-": standard input). Throws ToolError (input) for a file that libsndfile
// cannot open, that is not audio, or with more than 64 channels. Whatever sizes the header claims, the frames
// are what the file holds (fewer than the header promised for a cut file: StreamInfo says both). A stream (a
// pipe) is read to its end, as far as its header's sizes can go: its header cannot know its length.
class FileSource final : public Source {
public:
    explicit FileSource(const std::string& path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    const StreamInfo& info() const override { return info_; }
    const std::string& name() const override { return path_; }
    std::int64_t read(double* frames, std::int64_t count) override;
    std::int64_t read(float* frames, std::int64_t count) override;
    std::int64_t read(int* frames, std::int64_t count) override;
    std::int64_t read(short* frames, std::int64_t count) override;
    StoredSamples stores() const override { return stored_; }
    std::int64_t readStored(short* samples, std::int64_t count) override;
    std::int64_t readStored(float* samples, std::int64_t count) override;
    std::int64_t readStored(int* samples, std::int64_t count) override;
    const Metadata& metadata() const override { return metadata_; }
    bool wentOnPastItsHeader() const override { return wentOn_ && !goingOn_; }

private:
    std::int64_t checked(sf_count_t got, std::int64_t wanted);
    void lookPastTheEnd();
    // Reads `count` frames with `read` (libsndfile) and, in a WAV stream whose header gives the most its
    // sizes hold and whose samples are plain little-endian ones (`storedBytes` each, decoded by `decode`),
    // on from the pipe itself to the stream's end.
    template <class T, class Read, class Decode>
    std::int64_t readThenOn(T* frames, std::int64_t count, int storedBytes, Read read, Decode decode);
    std::int64_t readOn(std::int64_t count, int storedBytes);

    template <class Stored, class Transport>
    std::int64_t readConverted(Transport* frames, std::int64_t count);

    std::string path_;
    SNDFILE* file_ = nullptr;
    StreamInfo info_;
    std::int64_t position_ = 0;
    StoredSamples stored_ = StoredSamples::Other;
    std::vector<short> shorts_;  // the file's own samples, for a conversion
    std::vector<float> floats_;
    std::vector<unsigned char> packed_;  // 24-bit samples as the file holds them
    Metadata metadata_;
    // A pipe to look into once libsndfile has read all it will (standard input, or the FIFO named, opened
    // beside libsndfile's own descriptor), else -1; owned where it is not standard input.
    int pipe_ = -1;
    bool ownsPipe_ = false;
    bool lookedPast_ = false;
    bool wentOn_ = false;
    bool unbounded_ = false;             // a WAV stream whose header gives the most its sizes hold
    std::int64_t headerFrames_ = 0;      // the frames that its header gives
    bool goingOn_ = false;               // reading the pipe itself, libsndfile having read all it will
    std::vector<unsigned char> onward_;  // the samples read so, as the stream holds them
    bool littleEndian_ = false;          // samples stored as this processor holds them
};

// Frames held in memory as normalised doubles (the demo's signal).
class MemorySource final : public Source {
public:
    MemorySource(std::string name, int channels, int sampleRate, std::vector<double> interleaved);

    const StreamInfo& info() const override { return info_; }
    const std::string& name() const override { return name_; }
    std::int64_t read(double* frames, std::int64_t count) override;
    std::int64_t read(float* frames, std::int64_t count) override;
    std::int64_t read(int* frames, std::int64_t count) override;
    std::int64_t read(short* frames, std::int64_t count) override;

private:
    template <class T>
    std::int64_t copyOut(T* frames, std::int64_t count, double scale);

    std::string name_;
    StreamInfo info_;
    std::vector<double> samples_;
    std::int64_t position_ = 0;
};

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

// The libsndfile format for an output: the major format from the target's extension (.wav, .flac, .ogg,
// .opus, .mp3, ... every format libsndfile knows), the input's if it has none; an extensible WAV input
// stays one with `keepLayout`. The subtype is `subtype`, else the input's, else the first that fits of the
// container's codec and the input's width (16 bits for lossy inputs); `note` then says why. Throws
// ToolError (output) for an unknown extension or a format libsndfile cannot write.
struct OutputFormat {
    int format;
    std::string note;  // empty, or why the subtype is not the input's
};
OutputFormat outputFormat(const std::filesystem::path& target, int inputFormat, std::optional<int> subtype,
                          int channels, int sampleRate, bool keepLayout);

std::string majorFormatName(int format);

}  // namespace vorlanix::tool
