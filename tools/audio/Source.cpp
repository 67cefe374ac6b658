// Audio files read through libsndfile: a file or a stream opened as a source, its samples in the four
// transport types or as it stores them, its metadata; and frames held in memory.
#include "tools/audio/Source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "host/PropertyId.h"
#include "tools/audio/ByteOrder.h"
#include "tools/audio/ChannelOrder.h"
#include "tools/audio/Headers.h"
#include "tools/samples/FloatSamples.h"
#include "tools/samples/Int16Samples.h"
#include "tools/samples/Rounding.h"
#include "tools/samples/WideSamples.h"
#include "tools/system/StandardStreams.h"
#include "tools/system/ToolError.h"

namespace vorlanix::tool {

namespace {

Metadata readMetadata(SNDFILE* file, int channels)
{
    Metadata metadata;
    for (int kind = SF_STR_FIRST; kind <= SF_STR_LAST; ++kind) {
        if (const char* text = sf_get_string(file, kind); text != nullptr && *text != '\0') {
            metadata.strings.emplace_back(kind, text);
        }
    }
    SF_BROADCAST_INFO broadcast{};
    if (sf_command(file, SFC_GET_BROADCAST_INFO, &broadcast, sizeof broadcast) == SF_TRUE) {
        metadata.broadcast = broadcast;
    }
    std::vector<int> map(static_cast<std::size_t>(channels));
    if (channels > 0 &&
        sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) == SF_TRUE) {
        metadata.channelMap = std::move(map);
    }
    return metadata;
}

// Where the channels of a file play: the mask of an extensible format chunk as it is (0 included), read from
// the file itself (libsndfile gives no map for a mask of 0, nor for one without a bit per channel); the
// channel map libsndfile reads (CAF, AIFF, an extensible stream); FLAC's mask tag (taken out of the tags,
// which are copied on their own); else the order that FLAC, Vorbis and Opus imply for the channel count.
// `path`: the file, empty for a stream.
std::optional<ChannelLayout> layoutOf(SNDFILE* file, int format, int channels, const std::string& path,
                                      Metadata& metadata)
{
    const int major = format & SF_FORMAT_TYPEMASK;
    const bool ambisonic = sf_command(file, SFC_WAVEX_GET_AMBISONIC, nullptr, 0) == SF_AMBISONIC_B_FORMAT;
    if ((major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64) && !path.empty()) {
        if (const auto mask = extensibleMaskOfFile(path)) return ChannelLayout{*mask, true, ambisonic};
    }
    // libsndfile gives a FLAC file the map of its own reading of the count's order, which the file does not say.
    if (!metadata.channelMap.empty() && major != SF_FORMAT_FLAC && major != SF_FORMAT_OGG) {
        if (const auto mask = maskOf(metadata.channelMap)) return ChannelLayout{*mask, true, ambisonic};
    }
    if (major == SF_FORMAT_FLAC) {
        auto& fields = metadata.tags.fields;
        for (auto field = fields.begin(); field != fields.end(); ++field) {
            if (field->first != "WAVEFORMATEXTENSIBLE_CHANNEL_MASK") continue;
            const auto mask = parseMaskText(field->second);
            fields.erase(field);
            if (mask) return ChannelLayout{*mask, true, false};
            break;
        }
    }
    if ((major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG) && impliedMask(format, channels) != 0) {
        return ChannelLayout{impliedMask(format, channels), false, false};
    }
    return std::nullopt;
}

// The formats that libsndfile opens from a pipe but reads wrong there: an RF64 stream's samples come out
// shifted by some bytes and short of the end, a CAF stream's not at all. Standard input that seeks (a file
// the shell opened) is read as a file is.
const char* misreadFromAPipe(int format)
{
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_RF64: return "its samples would start at the wrong byte";
    case SF_FORMAT_CAF: return "no samples would be found in it";
    default: return nullptr;
    }
}

// Whether the input is a pipe: standard input as the shell opened it, or a path that names a FIFO (as a
// shell's process substitution gives) or a socket.
bool inputIsAPipe(const std::string& path, bool standardInput)
{
    struct stat status {};
    const int found = standardInput ? ::fstat(STDIN_FILENO, &status) : ::stat(path.c_str(), &status);
    return found == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

}  // namespace

FileSource::FileSource(const std::string& path) : path_(path == kStandardStream ? "standard input" : path)
{
    const bool standardInput = path == kStandardStream;
    std::error_code error;
    if (!standardInput && std::filesystem::is_directory(path, error)) {
        throw ToolError(kExitInput, path + ": is a directory, not an audio file");
    }
    // Opened first for a clear error. A FIFO's stays open beside libsndfile's: its writer then never finds
    // it without a reader between the two opens, and the render can look past libsndfile's end.
    int probe = -1;
    if (!standardInput) {
        probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (probe < 0) throw ToolError(kExitInput, path + ": cannot open: " + std::strerror(errno));
    }
    const bool pipe = inputIsAPipe(path, standardInput);  // before libsndfile, which may close it on failure
    if (pipe) {
        pipe_ = standardInput ? STDIN_FILENO : probe;
        ownsPipe_ = !standardInput;
    } else if (probe >= 0) {
        ::close(probe);  // a regular file or a device: nobody waits for a reader there
    }
    // Closed again if the constructor throws (the destructor does not run then).
    struct PipeGuard {
        FileSource& source;
        bool armed = true;
        ~PipeGuard()
        {
            if (armed && source.ownsPipe_) ::close(source.pipe_);
        }
    } guard{*this};
    SF_INFO info{};
    file_ = standardInput ? sf_open_fd(STDIN_FILENO, SFM_READ, &info, SF_FALSE)
                          : sf_open(path.c_str(), SFM_READ, &info);
    if (file_ == nullptr) {
        const std::string hint = pipe
                                     ? "; from a pipe libsndfile cannot read FLAC, VOC or XI among others: give "
                                       "the file itself, or redirect it (< FILE)"
                                     : "";
        throw ToolError(kExitInput, path_ + ": not a readable audio file (" + sf_strerror(nullptr) + ")" + hint);
    }
    if (info.seekable == SF_FALSE) {
        if (const char* fault = misreadFromAPipe(info.format)) {
            sf_close(file_);
            file_ = nullptr;
            throw ToolError(kExitInput, path_ + ": " + majorFormatName(info.format) +
                                            " cannot be read from a pipe (libsndfile opens it, but " + fault +
                                            "): give the file itself, or redirect it (< FILE)");
        }
    }
    // The header of a stream cannot know its length (FFmpeg writes 0xFFFFFFFF, SoX 0x7FFFF000): a stream is
    // read to its end, past those sizes too where its samples are plain ones (readThenOn).
    info_ = {info.channels, info.samplerate, info.seekable ? static_cast<std::int64_t>(info.frames) : -1,
             info.format};
    // libsndfile reads what the file holds, whatever sizes its header claims; a file is damaged only if it
    // cannot be opened, and cut short if it holds fewer frames than its header promised (the render warns).
    // Read from the header again, which only a file that seeks still holds: from a FIFO it would take the
    // samples' bytes.
    if (!standardInput && info.seekable != SF_FALSE) {
        info_.promisedFrames = framesTheHeaderPromises(path, info, info_.unsaidBytes);
    }
    if (info_.channels > kMaxChannels) {
        sf_close(file_);
        file_ = nullptr;
        throw ToolError(kExitInput, path_ + ": " + std::to_string(info_.channels) +
                                        " channels; the effect takes at most " + std::to_string(kMaxChannels));
    }
    stored_ = storedSamples(info_.format);
    const int major = info_.format & SF_FORMAT_TYPEMASK;
    littleEndian_ = kLittleEndian && holdsLittleEndianSamples(info_.format);
    // A WAV stream whose header gives the most its sizes hold: its length is not known (see readThenOn).
    const std::int64_t frameBytes = plainFrameBytes(info);
    if (pipe_ >= 0 && (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) && frameBytes > 0) {
        const std::int64_t bytes = static_cast<std::int64_t>(info.frames) * frameBytes;
        unbounded_ = bytes == 0xFFFFFFFF / frameBytes * frameBytes || bytes == 0x7FFFF000 / frameBytes * frameBytes;
        headerFrames_ = info.frames;
    }
    metadata_ = readMetadata(file_, info_.channels);
    // TagLib reads a file, not a stream: a pipe's input gets libsndfile's strings alone.
    if (!pipe && !standardInput) metadata_.tags = readTags(path, info_.format);
    metadata_.chunks = readChunks(file_, pipe || standardInput ? std::string() : path, info_.format);
    metadata_.layout = layoutOf(file_, info_.format, info_.channels, pipe || standardInput ? std::string() : path,
                                metadata_);
    wavOrder_ = wavOrderOf(info_.format, info_.channels);
    guard.armed = false;
}

FileSource::~FileSource()
{
    if (file_ != nullptr) sf_close(file_);
    if (ownsPipe_) ::close(pipe_);
}

// A WAV stream's header gives the length of its samples in 32 bits, so a writer that cannot seek back
// writes the most it can: FFmpeg 0xFFFFFFFF bytes, SoX 0x7FFFF000 (each in whole frames), and libsndfile
// reads no more than that. Where a stream whose header says so is read in a way that cannot go on past
// libsndfile (its samples are not plain little-endian ones) and libsndfile has read all it will, a byte
// still in the pipe tells that the stream went on.
void FileSource::lookPastTheEnd()
{
    lookedPast_ = true;
    if (!unbounded_) return;
    unsigned char byte = 0;
    ssize_t got = 0;
    do {
        got = ::read(pipe_, &byte, 1);
    } while (got < 0 && errno == EINTR);
    wentOn_ = got == 1;
}

// Whole frames of `storedBytes` per sample from the pipe into onward_, up to `count` of them or to the
// stream's end (where a partial frame is left out, as libsndfile leaves it).
std::int64_t FileSource::readOn(std::int64_t count, int storedBytes)
{
    const auto frameBytes = static_cast<std::size_t>(info_.channels) * static_cast<std::size_t>(storedBytes);
    const std::size_t wanted = static_cast<std::size_t>(count) * frameBytes;
    if (onward_.size() < wanted) onward_.resize(wanted);
    std::size_t have = 0;
    while (have < wanted) {
        const ssize_t got = ::read(pipe_, onward_.data() + have, wanted - have);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            throw ToolError(kExitInput, path_ + ": read error: " + std::strerror(errno));
        }
        have += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(have / frameBytes);
}

// libsndfile is asked for no frame past the length the header gives (at its end it takes more from a pipe
// than it gives back), and from there the pipe is read itself.
template <class T, class Read, class Decode>
std::int64_t FileSource::readThenOn(T* frames, std::int64_t count, int storedBytes, Read read, Decode decode)
{
    std::int64_t got = 0;
    if (!goingOn_) {
        const bool onward = unbounded_ && littleEndian_;
        const std::int64_t asked = onward ? std::min(count, headerFrames_ - position_) : count;
        got = asked > 0 ? checked(read(frames, asked), asked) : 0;
        if (!onward || got < asked || got == count) return got;  // a short read: the stream's own end
        goingOn_ = true;
    }
    const std::int64_t more = readOn(count - got, storedBytes);
    decode(onward_.data(), frames + got * info_.channels, static_cast<std::size_t>(more * info_.channels));
    position_ += more;
    return got + more;
}

std::int64_t FileSource::checked(sf_count_t got, std::int64_t wanted)
{
    const int error = sf_error(file_);
    if (error != SF_ERR_NO_ERROR) {
        throw ToolError(kExitInput, path_ + ": read error: " + sf_strerror(file_));
    }
    position_ += got;
    // Fewer frames than asked: the end of what the file holds (the render tells a short file).
    if (got < wanted && !lookedPast_) lookPastTheEnd();
    return got;
}

template <class Stored, class Transport>
std::int64_t FileSource::readConverted(Transport* frames, std::int64_t count)
{
    std::vector<Stored>& buffer = [this]() -> std::vector<Stored>& {
        if constexpr (std::is_same_v<Stored, short>) return shorts_;
        else return floats_;
    }();
    const auto values = static_cast<std::size_t>(count) * static_cast<std::size_t>(info_.channels);
    if (buffer.size() < values) buffer.resize(values);
    sf_count_t got = 0;
    if constexpr (std::is_same_v<Stored, short>) got = sf_readf_short(file_, buffer.data(), count);
    else got = sf_readf_float(file_, buffer.data(), count);
    const auto converted = static_cast<std::size_t>(got > 0 ? got : 0) * static_cast<std::size_t>(info_.channels);
    if constexpr (std::is_same_v<Stored, short>) conversion::fromInt16(buffer.data(), frames, converted);
    else conversion::cast(buffer.data(), frames, converted);
    return checked(got, count);
}

template <class T>
std::int64_t FileSource::inWavOrder(T* frames, std::int64_t got)
{
    if (wavOrder_ != nullptr) rearrangeFrames(frames, got, info_.channels, wavOrder_);
    return got;
}

std::int64_t FileSource::read(double* frames, std::int64_t count)
{
    if (stored_ == StoredSamples::Int16) return readConverted<short>(frames, count);
    if (stored_ == StoredSamples::Float32) return readConverted<float>(frames, count);
    return inWavOrder(frames, checked(sf_readf_double(file_, frames, count), count));
}
std::int64_t FileSource::read(float* frames, std::int64_t count)
{
    if (stored_ == StoredSamples::Int16) return readConverted<short>(frames, count);
    return inWavOrder(frames, checked(sf_readf_float(file_, frames, count), count));
}

namespace {

// The samples of a stream read on past libsndfile's end, as libsndfile gives them: the same bytes where
// the stream holds them as the transport type does, 24-bit samples in the top of an int.
template <class T>
void copyStored(const unsigned char* bytes, T* samples, std::size_t count)
{
    std::memcpy(samples, bytes, count * sizeof(T));
}

void unpackStored(const unsigned char* bytes, int* samples, std::size_t count)
{
    conversion::unpackInt24(bytes, samples, count);
}

}  // namespace

std::int64_t FileSource::read(int* frames, std::int64_t count)
{
    const auto libsndfile = [this](int* into, std::int64_t frameCount) { return sf_readf_int(file_, into, frameCount); };
    if (stored_ == StoredSamples::Int32) return readThenOn(frames, count, 4, libsndfile, copyStored<int>);
    if (stored_ == StoredSamples::Int24) return readThenOn(frames, count, 3, libsndfile, unpackStored);
    return inWavOrder(frames, checked(libsndfile(frames, count), count));
}
std::int64_t FileSource::read(short* frames, std::int64_t count)
{
    const auto libsndfile = [this](short* into, std::int64_t frameCount) {
        return sf_readf_short(file_, into, frameCount);
    };
    if (stored_ == StoredSamples::Int16) return readThenOn(frames, count, 2, libsndfile, copyStored<short>);
    return inWavOrder(frames, checked(libsndfile(frames, count), count));
}
std::int64_t FileSource::readStored(short* samples, std::int64_t count)
{
    if (stored_ != StoredSamples::Int16) return Source::readStored(samples, count);
    return read(samples, count);
}
std::int64_t FileSource::readStored(float* samples, std::int64_t count)
{
    if (stored_ != StoredSamples::Float32) return Source::readStored(samples, count);
    const auto libsndfile = [this](float* into, std::int64_t frameCount) {
        return sf_readf_float(file_, into, frameCount);
    };
    return readThenOn(samples, count, 4, libsndfile, copyStored<float>);
}

std::int64_t FileSource::readStored(int* samples, std::int64_t count)
{
    if (stored_ == StoredSamples::Int32 || (stored_ == StoredSamples::Int24 && conversion::plainConversions())) {
        return read(samples, count);
    }
    if (stored_ != StoredSamples::Int24) return Source::readStored(samples, count);
    // The data as the file holds it, unpacked here: whole frames, as libsndfile reads them.
    const auto unpacked = [this](int* into, std::int64_t frameCount) {
        const auto frameBytes = static_cast<sf_count_t>(info_.channels) * 3;
        const auto values = static_cast<std::size_t>(frameCount) * static_cast<std::size_t>(info_.channels);
        if (packed_.size() < values * 3) packed_.resize(values * 3);
        const sf_count_t bytes = sf_read_raw(file_, packed_.data(), frameCount * frameBytes);
        const sf_count_t got = bytes > 0 ? bytes / frameBytes : 0;
        conversion::unpackInt24(packed_.data(), into,
                                static_cast<std::size_t>(got) * static_cast<std::size_t>(info_.channels));
        return got;
    };
    return readThenOn(samples, count, 3, unpacked, unpackStored);
}

std::int64_t Source::readStored(short*, std::int64_t)
{
    throw ToolError(kExitInternal, name() + ": holds no 16-bit samples to read as they are");
}
std::int64_t Source::readStored(float*, std::int64_t)
{
    throw ToolError(kExitInternal, name() + ": holds no 32-bit real samples to read as they are");
}
std::int64_t Source::readStored(int*, std::int64_t)
{
    throw ToolError(kExitInternal, name() + ": holds no 24-bit or 32-bit integers to read as they are");
}

MemorySource::MemorySource(std::string name, int channels, int sampleRate, std::vector<double> interleaved)
    : name_(std::move(name)), samples_(std::move(interleaved))
{
    info_.channels = channels;
    info_.sampleRate = sampleRate;
    info_.frames = static_cast<std::int64_t>(samples_.size()) / channels;
    info_.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
}

template <class T>
std::int64_t MemorySource::copyOut(T* frames, std::int64_t count, double scale)
{
    const std::int64_t available = std::min(count, info_.frames - position_);
    const std::int64_t first = position_ * info_.channels;
    const std::int64_t values = available * info_.channels;
    for (std::int64_t i = 0; i < values; ++i) {
        const double value = samples_[static_cast<std::size_t>(first + i)] * scale;
        if constexpr (std::is_integral_v<T>) {
            frames[i] = static_cast<T>(std::clamp(std::lrint(value), static_cast<long>(std::numeric_limits<T>::min()),
                                                  static_cast<long>(std::numeric_limits<T>::max())));
        } else {
            frames[i] = static_cast<T>(value);
        }
    }
    position_ += available;
    return available;
}

std::int64_t MemorySource::read(double* frames, std::int64_t count)
{
    return copyOut(frames, count, 1.0);
}
std::int64_t MemorySource::read(float* frames, std::int64_t count)
{
    return copyOut(frames, count, 1.0);
}
std::int64_t MemorySource::read(int* frames, std::int64_t count)
{
    return copyOut(frames, count, 2147483648.0);
}
std::int64_t MemorySource::read(short* frames, std::int64_t count)
{
    return copyOut(frames, count, 32768.0);
}

std::optional<std::int64_t> framesOfFile(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return std::nullopt;
    sf_close(file);
    return info.frames;
}

}  // namespace vorlanix::tool
