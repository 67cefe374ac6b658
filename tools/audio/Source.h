// Audio files read through libsndfile: the sources a render reads, in the four transport types libsndfile
// offers (double, float, int, short) or as the file stores its samples.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/audio/Formats.h"

namespace vorlanix::tool {

// Interleaved frames in, in the transport type the pins need.
class Source {
public:
    virtual ~Source() = default;
    virtual const StreamInfo& info() const = 0;
    virtual const std::string& name() const = 0;
    // Each returns the frames read; fewer than asked only at the end. [reading]
    virtual std::int64_t read(double* frames, std::int64_t count) = 0;
    virtual std::int64_t read(float* frames, std::int64_t count) = 0;
    virtual std::int64_t read(int* frames, std::int64_t count) = 0;
    virtual std::int64_t read(short* frames, std::int64_t count) = 0;

    // The file's own samples, when it holds 16-bit integers or 32-bit reals (Other: neither), and those
    // samples read unconverted, interleaved, for a render that converts them itself. [reading]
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
    // (its samples are not plain little-endian ones): known at the end. [after the last read]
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
    // The frames read, from the file's own channel order (Ogg Vorbis and Opus) into WAV's.
    template <class T>
    std::int64_t inWavOrder(T* frames, std::int64_t got);

    std::string path_;
    SNDFILE* file_ = nullptr;
    StreamInfo info_;
    std::int64_t position_ = 0;
    StoredSamples stored_ = StoredSamples::Other;
    std::vector<short> shorts_;  // the file's own samples, for a conversion
    std::vector<float> floats_;
    std::vector<unsigned char> packed_;  // 24-bit samples as the file holds them
    Metadata metadata_;
    const int* wavOrder_ = nullptr;  // the file's channel of each WAV-order channel; null: the same order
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

// The frames of the audio file at `path` as libsndfile counts them on opening it; none for a file it cannot
// open. For a regular file only: opening a FIFO would take its header from whoever reads it next.
std::optional<std::int64_t> framesOfFile(const std::string& path);

}  // namespace vorlanix::tool
