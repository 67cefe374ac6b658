// Audio files through libsndfile: the sources a render reads and the sinks it writes, in the four
// transport types libsndfile offers (double, float, int, short).
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/SafeOutput.h"

namespace vorlanix::tool {

struct StreamInfo {
    int channels = 0;
    int sampleRate = 0;
    std::int64_t frames = 0;
    int format = 0;  // libsndfile major format | subtype
};

// The sample types a file of `format` stores that a render converts itself (in one tight loop over a
// large chunk, to the very values libsndfile's own conversions give) rather than through libsndfile.
enum class StoredSamples { Other, Int16, Float32 };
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
};

// An audio file opened for reading. Throws ToolError (input) for a file that cannot be opened, that is
// not audio, whose header libsndfile had to correct (truncated or damaged), or with more than 64 channels.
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

private:
    std::int64_t checked(sf_count_t got, std::int64_t wanted);

    template <class Stored, class Transport>
    std::int64_t readConverted(Transport* frames, std::int64_t count);

    std::string path_;
    SNDFILE* file_ = nullptr;
    StreamInfo info_;
    std::int64_t position_ = 0;
    StoredSamples stored_ = StoredSamples::Other;
    std::vector<short> shorts_;  // the file's own samples, for a conversion
    std::vector<float> floats_;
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

// An output file, written into a temporary file beside the target and renamed into place by finish().
// Integer subtypes of native or real-valued data are clipped at full scale, not wrapped. Each write is
// handed to libsndfile as one call (the PEAK chunk of a float file depends on how writes are split). With
// `writingThread`, what libsndfile writes goes to the file on a thread of the sink's own.
class FileSink {
public:
    FileSink(const std::filesystem::path& target, int format, int channels, int sampleRate, bool clip,
             bool writingThread = false);
    ~FileSink();
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void write(const double* frames, std::int64_t count);
    void write(const float* frames, std::int64_t count);
    void write(const int* frames, std::int64_t count);
    void write(const short* frames, std::int64_t count);
    void finish();  // closes and renames; throws ToolError (output)

    // What write() does in two steps, for whom converting and writing are better apart: the file's own
    // sample type that write() converts these frames to itself (Other: none, write() as it is), the
    // conversion (which may run on any thread), and the write of the converted samples.
    StoredSamples converts(const double* frames) const;
    StoredSamples converts(const float* frames) const;
    StoredSamples converts(const int*) const { return StoredSamples::Other; }
    StoredSamples converts(const short*) const { return StoredSamples::Other; }
    template <class Transport>
    static void convert(const Transport* frames, std::size_t values, short* samples);
    template <class Transport>
    static void convert(const Transport* frames, std::size_t values, float* samples);
    void writeStored(const short* samples, std::int64_t count);
    void writeStored(const float* samples, std::int64_t count);

private:
    void checked(sf_count_t written, std::int64_t wanted);
    [[noreturn]] void fail(const std::string& reason);
    template <class Transport>
    void writeConverted(const Transport* frames, std::int64_t count);

    TemporaryOutput output_;
    std::unique_ptr<OutputBuffer> buffer_;  // what libsndfile writes goes out in large writes
    SNDFILE* file_ = nullptr;
    int channels_ = 0;
    StoredSamples stored_ = StoredSamples::Other;
    bool clip_ = false;
    std::vector<short> shorts_;  // the file's own samples, from a conversion
    std::vector<float> floats_;
};

// The libsndfile format for an output: the major format from the target's extension (.wav, .flac, .aiff,
// ...) or the input's, with `subtype`. Throws ToolError (output) if libsndfile cannot write it.
int outputFormat(const std::filesystem::path& target, int inputFormat, int subtype, int channels, int sampleRate);

std::string majorFormatName(int format);

}  // namespace vorlanix::tool
