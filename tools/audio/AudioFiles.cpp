#include "tools/audio/AudioFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

#include "host/PropertyId.h"
#include "tools/audio/ByteOrder.h"
#include "tools/samples/SampleConversion.h"
#include "tools/samples/WideSamples.h"
#include "tools/render/Settings.h"
#include "tools/system/ToolError.h"

namespace vorlanix::tool {

namespace {

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Bytes per frame of a file whose data chunk holds plain samples (0: a codec, or not known here).
std::int64_t plainFrameBytes(const SF_INFO& info)
{
    int width = 0;
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: width = 1; break;
    case SF_FORMAT_PCM_16: width = 2; break;
    case SF_FORMAT_PCM_24: width = 3; break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: width = 4; break;
    case SF_FORMAT_DOUBLE: width = 8; break;
    default: return 0;
    }
    return std::int64_t{width} * info.channels;
}

// The frames a WAV or AIFF file's header says it holds, from the data chunk's size or the COMM chunk's
// count; -1 where the header does not say (other formats, codecs, and the sizes a writer that cannot seek
// back leaves: 0 and 0xFFFFFFFF). libsndfile counts the frames the file really holds; this is what a cut
// file was meant to hold. `unsaid` receives the bytes past 4 GiB that a WAV file holds beyond its data
// chunk's size, where that size wrapped around.
std::int64_t framesTheHeaderPromises(const std::string& path, const SF_INFO& info, std::int64_t& unsaid)
{
    std::error_code error;
    const auto fileSize = static_cast<std::int64_t>(std::filesystem::file_size(path, error));
    std::ifstream file(path, std::ios::binary);
    unsigned char head[12];
    if (!file.read(reinterpret_cast<char*>(head), sizeof head)) return -1;
    const std::string riff(reinterpret_cast<char*>(head), 4), kind(reinterpret_cast<char*>(head) + 8, 4);
    const bool wave = (riff == "RIFF" || riff == "RIFX") && kind == "WAVE";
    const bool aiff = riff == "FORM" && (kind == "AIFF" || kind == "AIFC");
    if (!wave && !aiff) return -1;
    const bool little = riff == "RIFF";
    std::int64_t offset = 12;
    for (int chunks = 0; chunks < 1000; ++chunks) {
        unsigned char chunk[14];
        file.seekg(offset);
        if (!file.read(reinterpret_cast<char*>(chunk), 8)) return -1;
        const std::string id(reinterpret_cast<char*>(chunk), 4);
        const std::uint32_t size = little ? littleEndian32(chunk + 4) : bigEndian32(chunk + 4);
        if (wave && id == "data") {
            const std::int64_t frameBytes = plainFrameBytes(info);
            if (size == 0 || size == 0xFFFFFFFFu || frameBytes == 0) return -1;
            const std::int64_t following = error ? 0 : fileSize - (offset + 8);
            if (following >= (std::int64_t{1} << 32)) unsaid = following - size;
            return static_cast<std::int64_t>(size) / frameBytes;
        }
        if (aiff && id == "COMM") {
            if (!file.read(reinterpret_cast<char*>(chunk + 8), 6)) return -1;
            return bigEndian32(chunk + 10);
        }
        offset += 8 + static_cast<std::int64_t>(size) + (size & 1);
    }
    return -1;
}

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

// Whether the container holds its samples little-endian (WAV, W64, RF64; not RIFX).
bool holdsLittleEndianSamples(int format)
{
    const int major = format & SF_FORMAT_TYPEMASK;
    return (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_W64 ||
            major == SF_FORMAT_RF64) &&
           (format & SF_FORMAT_ENDMASK) != SF_ENDIAN_BIG;
}

bool writable(int format, int channels, int sampleRate)
{
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = sampleRate;
    return sf_format_check(&info) != 0;
}

}  // namespace

bool holdsReals(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III: return true;
    default: return false;
    }
}

StoredSamples storedSamples(int format)
{
    // libsndfile's 16-bit and float conversions for these containers are the ones SampleConversion.h
    // reproduces; other containers (FLAC, ...) have their own and stay with libsndfile.
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_AU:
    case SF_FORMAT_CAF:
    case SF_FORMAT_W64:
    case SF_FORMAT_RF64: break;
    default: return StoredSamples::Other;
    }
    // 24-bit samples are packed and unpacked here only where the container holds them little-endian.
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: return StoredSamples::Int16;
    case SF_FORMAT_FLOAT: return StoredSamples::Float32;
    case SF_FORMAT_PCM_24: return holdsLittleEndianSamples(format) ? StoredSamples::Int24 : StoredSamples::Other;
    case SF_FORMAT_PCM_32: return StoredSamples::Int32;
    default: return StoredSamples::Other;
    }
}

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

std::int64_t FileSource::read(double* frames, std::int64_t count)
{
    if (stored_ == StoredSamples::Int16) return readConverted<short>(frames, count);
    if (stored_ == StoredSamples::Float32) return readConverted<float>(frames, count);
    return checked(sf_readf_double(file_, frames, count), count);
}
std::int64_t FileSource::read(float* frames, std::int64_t count)
{
    if (stored_ == StoredSamples::Int16) return readConverted<short>(frames, count);
    return checked(sf_readf_float(file_, frames, count), count);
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
    return checked(libsndfile(frames, count), count);
}
std::int64_t FileSource::read(short* frames, std::int64_t count)
{
    const auto libsndfile = [this](short* into, std::int64_t frameCount) {
        return sf_readf_short(file_, into, frameCount);
    };
    if (stored_ == StoredSamples::Int16) return readThenOn(frames, count, 2, libsndfile, copyStored<short>);
    return checked(libsndfile(frames, count), count);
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

// The writing-out of the output to the disk, started on a thread of its own as the output is written.
// The rename that replaces an existing target makes the filesystem (ext4, for one) write out first whatever
// of the file it has not allocated yet, so that a crash cannot leave an empty target; started early, that
// is mostly done by then. Not needed where the file's room was reserved ahead (FileSink::reserveRoom).
// Only a hint to the system: whether it takes it changes nothing else.
class WriteBehind {
public:
    WriteBehind(int descriptor, bool enabled) : descriptor_(descriptor), enabled_(enabled) {}
    ~WriteBehind() { stop(); }
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // The file's bytes before `end` are written.
    void written(sf_count_t end)
    {
#if defined(__linux__)
        if (!enabled_) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (end <= end_) return;
            end_ = end;
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        ready_.notify_one();
#else
        (void)end;
#endif
    }

    // Before the first write: nothing is to be started.
    void disable() { enabled_ = false; }

    // Waits for the thread, if any, to finish what it started; nothing more is started.
    void stop()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    static constexpr sf_count_t kStep = sf_count_t{4} << 20;

#if defined(__linux__)
    void run()
    {
        sf_count_t started = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [&] { return stopping_ || end_ - started >= kStep; });
            if (stopping_) return;
            const sf_count_t from = started, to = end_;
            lock.unlock();
            ::sync_file_range(descriptor_, static_cast<off_t>(from), static_cast<off_t>(to - from),
                              SYNC_FILE_RANGE_WRITE);
            started = to;
            lock.lock();
        }
    }
#endif

    int descriptor_;
    bool enabled_;
    std::mutex mutex_;
    std::condition_variable ready_;
    sf_count_t end_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// The output file as libsndfile's virtual I/O: writes gather in a large buffer that goes to the file
// descriptor in one write when full, when libsndfile seeks elsewhere (to a header) or reads, and at the end.
// With a thread of its own, a full buffer is written by that thread while the next one fills, so that
// libsndfile's work on the samples and the system's on the file overlap; the first failure is kept and
// refuses every later write, so libsndfile (and then the render) sees it.
// Into a stream (a pipe, a character device) the bytes go in order and once: a write to what is still
// buffered changes it, a write to what has gone out already (a header completed at the end) is dropped,
// and `markLengthUnknown` may mark the header of a stream whose start goes out before its end is known.
class OutputBuffer {
public:
    OutputBuffer(const OutputFile& output, bool ownThread, std::function<void(char*, std::size_t)> markLengthUnknown)
        : descriptor_(output.descriptor()), stream_(!output.seekable()), base_(output.start()),
          markLengthUnknown_(std::move(markLengthUnknown)), filling_(new char[kCapacity]),
          writeBehind_(output.descriptor(), output.kind() == OutputFile::Kind::Temporary)
    {
        if (ownThread) {
            written_.reset(new char[kCapacity]);
            thread_ = std::thread([this] { writeInTurn(); });
        }
    }

    ~OutputBuffer()
    {
        if (thread_.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                stopping_ = true;
            }
            changed_.notify_all();
            thread_.join();
        }
    }

    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    static SF_VIRTUAL_IO callbacks()
    {
        SF_VIRTUAL_IO io{};
        io.get_filelen = [](void* self) { return static_cast<OutputBuffer*>(self)->length(); };
        io.seek = [](sf_count_t offset, int whence, void* self) {
            return static_cast<OutputBuffer*>(self)->seek(offset, whence);
        };
        io.read = [](void* data, sf_count_t count, void* self) {
            return static_cast<OutputBuffer*>(self)->read(data, count);
        };
        io.write = [](const void* data, sf_count_t count, void* self) {
            return static_cast<OutputBuffer*>(self)->write(data, count);
        };
        io.tell = [](void* self) { return static_cast<OutputBuffer*>(self)->position_; };
        return io;
    }

    // Writes out what is buffered and waits until it is written; false (and error() set) if the system
    // refused this or an earlier write.
    bool flush()
    {
        hand(true);
        return settle();
    }

    // errno of the first failed write (0: none); meaningful after flush().
    int error() const { return error_; }

    // Called before the file is closed: nothing touches it afterwards.
    void stopWriteBehind() { writeBehind_.stop(); }
    // Before the first write, for a file whose every block is allocated ahead: its rename has no allocation
    // to complete and so nothing to write out, and the system is left to write it out in its own time.
    void leaveWritingOut() { writeBehind_.disable(); }

private:
    static constexpr std::size_t kCapacity = std::size_t{1} << 20;
    static constexpr std::size_t kStraightThrough = kCapacity / 8;  // the render's chunks are larger
    static constexpr sf_count_t kAlignment = sf_count_t{64} << 10;  // where large writes to a file end

    // Writes the `count` pieces one after the other from `at`, whole; false (and error set) if the system
    // refused. The pieces are used up as they go.
    bool writeOut(iovec* pieces, int count, sf_count_t at, int& error)
    {
        while (count > 0) {
            if (pieces->iov_len == 0) {
                ++pieces;
                --count;
                continue;
            }
            const ssize_t done = stream_ ? ::writev(descriptor_, pieces, count)
                                         : ::pwritev(descriptor_, pieces, count, static_cast<off_t>(base_ + at));
            if (done < 0) {
                if (errno == EINTR) continue;
                error = errno;
                return false;
            }
            at += done;
            auto left = static_cast<std::size_t>(done);
            for (; count > 0 && left >= pieces->iov_len; ++pieces, --count) left -= pieces->iov_len;
            if (count > 0) {
                pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
                pieces->iov_len -= left;
            }
        }
        writeBehind_.written(at);
        return true;
    }

    // Writes `bytes` at `at`, whole; false (and error_ set) if the system refused.
    bool writeOut(const char* data, std::size_t bytes, sf_count_t at, int& error)
    {
        iovec piece{const_cast<char*>(data), bytes};
        return writeOut(&piece, 1, at, error);
    }

    // Where the bytes buffered so far and `more` after them are cut for a write to a file: at the last
    // multiple of kAlignment of the file's offsets that they reach, the bytes after it kept for the next
    // write; at their end where they reach none. A file is cached in pages as large as the writes that fill
    // it, where those begin and end on such multiples: a write that begins or ends inside a page leaves that
    // page as one of its own, and smaller ones after and before it.
    sf_count_t cutAfter(std::size_t more) const
    {
        const sf_count_t end = start_ + static_cast<sf_count_t>(used_ + more);
        const sf_count_t cut = (base_ + end) / kAlignment * kAlignment - base_;
        return cut > start_ ? cut : end;
    }

    // A large write to a file, with what is buffered before it, in one call up to cutAfter; the bytes after
    // the cut stay buffered.
    bool writeAligned(const char* data, std::size_t bytes)
    {
        if (!settle()) return false;  // the thread's writing, if any, is done first
        const sf_count_t cut = std::max(cutAfter(bytes), position_);
        const auto through = static_cast<std::size_t>(cut - position_);
        iovec pieces[2] = {{filling_.get(), used_}, {const_cast<char*>(data), through}};
        if (!writeOut(pieces, 2, start_, error_)) return false;
        used_ = bytes - through;
        std::memcpy(filling_.get(), data + through, used_);
        start_ = cut;
        position_ += static_cast<sf_count_t>(bytes);
        return true;
    }

    // The filling buffer's bytes on their way to the file, up to cutAfter unless `last` (nothing more is to
    // come) or a stream, the rest kept: on the thread, once it has written the ones before; here, without one.
    void hand(bool last = false)
    {
        if (used_ == 0) return;
        if (stream_ && start_ == 0 && !last && markLengthUnknown_) markLengthUnknown_(filling_.get(), used_);
        const std::size_t out = stream_ || last ? used_ : static_cast<std::size_t>(cutAfter(0) - start_);
        const std::size_t kept = used_ - out;
        if (!thread_.joinable()) {
            if (error_ == 0) writeOut(filling_.get(), out, start_, error_);
            std::memmove(filling_.get(), filling_.get() + out, kept);
        } else {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !busy_; });
            filling_.swap(written_);
            std::memcpy(filling_.get(), written_.get() + out, kept);
            writtenBytes_ = out;
            writtenAt_ = start_;
            busy_ = true;
            lock.unlock();
            changed_.notify_all();
        }
        start_ += static_cast<sf_count_t>(out);
        used_ = kept;
    }

    // Waits for the thread to write what it has; whether every write so far succeeded.
    bool settle()
    {
        if (thread_.joinable()) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !busy_; });
            if (error_ == 0) error_ = threadError_;
        }
        return error_ == 0;
    }

    void writeInTurn()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return busy_ || stopping_; });
            if (!busy_) return;
            const int failed = threadError_;
            lock.unlock();
            int error = failed;
            if (error == 0) writeOut(written_.get(), writtenBytes_, writtenAt_, error);
            lock.lock();
            threadError_ = error;
            busy_ = false;
            changed_.notify_all();
        }
    }

    sf_count_t length()
    {
        if (stream_) return start_ + static_cast<sf_count_t>(used_);
        settle();
        struct stat status {};
        const sf_count_t onDisk =
            ::fstat(descriptor_, &status) == 0 ? static_cast<sf_count_t>(status.st_size) - base_ : 0;
        return std::max(onDisk, start_ + static_cast<sf_count_t>(used_));
    }

    sf_count_t seek(sf_count_t offset, int whence)
    {
        const sf_count_t base = whence == SEEK_CUR ? position_ : whence == SEEK_END ? length() : 0;
        if (base + offset < 0) return -1;
        position_ = base + offset;
        return position_;
    }

    sf_count_t read(void* data, sf_count_t count)
    {
        if (stream_) return 0;
        if (!flush()) return 0;
        start_ = position_;
        const ssize_t done = ::pread(descriptor_, data, static_cast<std::size_t>(count),
                                   static_cast<off_t>(base_ + position_));
        if (done <= 0) return 0;
        position_ += done;
        start_ = position_;
        return done;
    }

    sf_count_t write(const void* data, sf_count_t count)
    {
        const auto bytes = static_cast<std::size_t>(count);
        // Large writes go straight to a file, with what is buffered before them (writeAligned); into a
        // stream, after what is on its way, only those that the buffer cannot hold, so that the start of a
        // short stream is held back until its end.
        const bool straight = bytes > kCapacity || (!stream_ && bytes >= kStraightThrough);
        if (stream_ && position_ != start_ + static_cast<sf_count_t>(used_)) return rewrite(data, count);
        if (position_ != start_ + static_cast<sf_count_t>(used_)) {  // elsewhere (a header): in order
            if (!flush()) return 0;
            start_ = position_;
        }
        if (straight && !stream_) return writeAligned(static_cast<const char*>(data), bytes) ? count : 0;
        if (straight || used_ + bytes > kCapacity) hand();
        if (!fine()) return 0;
        if (straight) {
            if (!settle()) return 0;
            if (!writeOut(static_cast<const char*>(data), bytes, position_, error_)) return 0;
            position_ += count;
            start_ = position_;
            return count;
        }
        std::memcpy(filling_.get() + used_, data, bytes);
        used_ += bytes;
        position_ += count;
        return count;
    }

    // A stream's write elsewhere than at its end: what is still buffered takes it, what has gone out
    // keeps what it was sent with, and what reaches past the end (a header grown by strings before the
    // first samples) is appended. Nothing leaves a gap.
    sf_count_t rewrite(const void* data, sf_count_t count)
    {
        const sf_count_t end = start_ + static_cast<sf_count_t>(used_);
        if (position_ > end) return 0;
        const char* bytes = static_cast<const char*>(data);
        const sf_count_t before = std::min(position_ + count, end);
        const sf_count_t from = std::max(position_, start_);
        if (from < before) {
            std::memcpy(filling_.get() + (from - start_), bytes + (from - position_),
                        static_cast<std::size_t>(before - from));
        }
        const sf_count_t done = before - position_;
        position_ = before;
        if (done == count) return count;
        return write(bytes + done, count - done) == count - done ? count : 0;
    }

    // False once a write has failed, here or on the thread: nothing more is taken.
    bool fine()
    {
        if (error_ == 0 && thread_.joinable()) {
            const std::lock_guard<std::mutex> lock(mutex_);
            error_ = threadError_;
        }
        return error_ == 0;
    }

    int descriptor_;
    bool stream_;      // written in order with write(), never seeking
    sf_count_t base_;  // where the output starts in the descriptor's file
    std::function<void(char*, std::size_t)> markLengthUnknown_;
    // The buffers are left as allocated, not cleared: no byte of them is read before it is written, and a
    // short render touches only the pages that it fills.
    std::unique_ptr<char[]> filling_;
    sf_count_t start_ = 0;     // the file offset of the filling buffer's first byte
    std::size_t used_ = 0;     // bytes in the filling buffer
    sf_count_t position_ = 0;  // where libsndfile is in the file
    int error_ = 0;            // errno of the first failed write, as known here
    WriteBehind writeBehind_;

    // The writing thread's, under mutex_: the buffer it writes and where, whether it is at it, how it failed.
    std::unique_ptr<char[]> written_;
    std::size_t writtenBytes_ = 0;
    sf_count_t writtenAt_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
    int threadError_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

namespace {

// The width of the integers a file of `format` stores as plain samples, which a render forms from reals
// itself (in any container); 0 for reals, codecs and companded samples, which libsndfile forms.
int plainIntegerBits(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32: return 32;
    default: return 0;
    }
}

// Containers whose size fields are 32 bits: the most bytes of samples they can say they hold.
constexpr std::int64_t kSmallContainerBytes = std::int64_t{0xFFFFFFFF} - (std::int64_t{1} << 20);

bool hasSmallSizeFields(int major)
{
    return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_AIFF || major == SF_FORMAT_AU;
}

// Whether a format's samples are stored as they are, a fixed number of bytes each, in a container that adds
// no more than a header and trailing chunks.
bool holdsPlainSamples(int format)
{
    const int major = format & SF_FORMAT_TYPEMASK;
    const bool container = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ||
                           major == SF_FORMAT_W64 || major == SF_FORMAT_AIFF || major == SF_FORMAT_AU ||
                           major == SF_FORMAT_CAF || major == SF_FORMAT_RAW;
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return container;
    default: return false;
    }
}

// Bytes per sample of a subtype; 2 for the compressed ones, which take no more.
int sampleBytes(int subtype)
{
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return 1;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 4;
    case SF_FORMAT_DOUBLE: return 8;
    default: return 2;
    }
}

std::string gibibytes(std::int64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / static_cast<double>(1 << 30));
    return text;
}

// The containers written to a stream, and how a stream's header says that its length is not known when
// its start goes out before its end: WAV, plain or extensible, as FFmpeg streams it (RIFF and data sizes 0xFFFFFFFF, and so the
// frame count of a fact chunk), AU with the data size its format keeps for that. FLAC's stream header
// leaves the count of samples open until the end anyway; Ogg (Vorbis, Opus) and MP3 are streams by nature.
// The others need to seek back to their headers.
bool streamable(int major)
{
    return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_AU || major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG ||
           major == SF_FORMAT_MPEG;
}

void putUnknownSize(char* at)
{
    std::memset(at, 0xFF, 4);
}

std::function<void(char*, std::size_t)> lengthMarker(int major)
{
    if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) {  // the extensible header is RIFF all the same
        return [](char* bytes, std::size_t size) {
            if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0) return;
            putUnknownSize(bytes + 4);
            for (std::size_t at = 12; at + 8 <= size;) {
                std::uint32_t length = 0;
                std::memcpy(&length, bytes + at + 4, 4);  // little-endian, as is this machine
                if (std::memcmp(bytes + at, "data", 4) == 0) {
                    putUnknownSize(bytes + at + 4);
                    return;
                }
                if (std::memcmp(bytes + at, "fact", 4) == 0 && length >= 4 && at + 12 <= size) {
                    putUnknownSize(bytes + at + 8);
                }
                at += 8 + length + (length & 1);
            }
        };
    }
    if (major == SF_FORMAT_AU) {
        return [](char* bytes, std::size_t size) {
            if (size >= 12 && std::memcmp(bytes, ".snd", 4) == 0) putUnknownSize(bytes + 8);
        };
    }
    return {};
}

}  // namespace

int FileSink::chooseFormat(int format, std::int64_t frames, int channels, int sampleRate)
{
    const int major = format & SF_FORMAT_TYPEMASK;
    if (!output_.seekable()) {
        // A stream's length is not known before its end: RF64 streams as WAV does, with unknown sizes.
        if (major == SF_FORMAT_RF64) return SF_FORMAT_WAV | (format & SF_FORMAT_SUBMASK);
        if (!streamable(major)) {
            throw ToolError(kExitOutput, "cannot write " + majorFormatName(format) + " to " + output_.name() +
                                             ": it must seek back to its header, which a pipe or device cannot "
                                             "(WAV, AU, FLAC, Ogg Vorbis, Opus and MP3 stream)");
        }
        return format;  // the header says that the length is not known
    }
    if (!hasSmallSizeFields(major)) return format;
    limit_ = kSmallContainerBytes;
    // libsndfile gives the most frames there can be for some codecs (GSM 6.10): the length is not known.
    if (frames == SF_COUNT_MAX) frames = -1;
    const std::int64_t needed = frames * channels * sampleBytes(format & SF_FORMAT_SUBMASK);
    if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) {
        // Past what a WAV file can hold, RF64 (WAV with 64-bit sizes); of a length not known beforehand,
        // RF64 that becomes plain WAV at the end if it fits. RF64 holds no codec (ADPCM, GSM 6.10): such a
        // WAV file stays one, refused should it pass 4 GiB.
        if (frames >= 0 && needed <= limit_) return format;
        if (!writable(SF_FORMAT_RF64 | (format & SF_FORMAT_SUBMASK), channels, sampleRate)) {
            if (frames >= 0) {
                throw ToolError(kExitOutput, "cannot write " + output_.name() + ": WAV holds at most 4 GiB of " +
                                                 subtypeName(format & SF_FORMAT_SUBMASK) +
                                                 " samples and this output takes " + gibibytes(needed) +
                                                 " (choose another --subtype, or write .w64 or .caf)");
            }
            return format;
        }
        limit_ = 0;
        downgrade_ = frames < 0;
        return SF_FORMAT_RF64 | (format & SF_FORMAT_SUBMASK);
    }
    if (frames >= 0 && needed > limit_) {
        throw ToolError(kExitOutput, "cannot write " + output_.name() + ": " + majorFormatName(format) +
                                         " holds at most 4 GiB of samples and this output takes " +
                                         gibibytes(needed) + " (write .wav, which becomes RF64, .w64 or .caf)");
    }
    return format;
}

FileSink::FileSink(const std::filesystem::path& target, int format, int channels, int sampleRate, bool clip,
                   bool writingThread, const SinkOptions& options)
    : output_(target, options.noClobber),
      format_(chooseFormat(format, options.frames, channels, sampleRate)),
      buffer_(std::make_unique<OutputBuffer>(
          output_, writingThread, output_.seekable() ? nullptr : lengthMarker(format_ & SF_FORMAT_TYPEMASK))),
      channels_(channels),
      frameBytes_(channels * sampleBytes(format_ & SF_FORMAT_SUBMASK)),
      stored_(storedSamples(format_)),
      clip_(clip),
      bits_(plainIntegerBits(format_)),
      integers_(!holdsReals(format_))
{
    if (reserveRoom(options.frames)) buffer_->leaveWritingOut();
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = sampleRate;
    info.format = format_;
    SF_VIRTUAL_IO io = OutputBuffer::callbacks();
    file_ = sf_open_virtual(&io, SFM_WRITE, &info, buffer_.get());
    if (file_ == nullptr) fail(sf_strerror(nullptr));
    if (downgrade_) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // A stream cannot have its peaks filled in at the end: its header holds none (libsndfile pads instead).
    if (!output_.seekable()) sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (clip) sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The floats of a little-endian WAV file are its bytes on this processor: they go to the file as they are,
    // and the PEAK chunk is filled in here once libsndfile has closed the file, where the file can be read
    // back (RF64, which libsndfile writes without the chunk, is left to it).
    const int major = format_ & SF_FORMAT_TYPEMASK;
    const int endian = format_ & SF_FORMAT_ENDMASK;
    const bool wav = (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) && !downgrade_;
    const int access = ::fcntl(output_.descriptor(), F_GETFL);
    const bool readable = access != -1 && (access & O_ACCMODE) == O_RDWR;
    if (kLittleEndian && wav && (endian == SF_ENDIAN_FILE || endian == SF_ENDIAN_LITTLE) &&
        stored_ == StoredSamples::Float32 && output_.seekable() && readable && !conversion::plainConversions()) {
        peaks_ = std::make_unique<FloatPeaks>(channels);
    }
}

// Reserves the room of the samples to come, and a little more for the header, in a new file whose length
// is known, so that the filesystem allocates it at once instead of page by page as the writes arrive
// (ext4's delayed allocation costs a render more of its time than anything but the copying of the bytes),
// and the rename onto an existing target has no allocation left to complete first. The room never shows in
// the file's length, and what the file leaves unused is given back by finish(). Only a hint: where the
// system or the filesystem refuses it, nothing else changes. Gives whether all of the room was reserved.
bool FileSink::reserveRoom(std::int64_t frames)
{
#if defined(__linux__)
    constexpr std::int64_t kHeaderRoom = std::int64_t{64} << 10;
    if (output_.kind() != OutputFile::Kind::Temporary || frames <= 0 || !holdsPlainSamples(format_) ||
        conversion::plainConversions() || frames > (std::numeric_limits<off_t>::max() - kHeaderRoom) / frameBytes_) {
        return false;
    }
    reserved_ = true;  // even a refusal may leave part of the room reserved
    const auto room = static_cast<off_t>(frames * frameBytes_ + kHeaderRoom);
    return ::fallocate(output_.descriptor(), FALLOC_FL_KEEP_SIZE, 0, room) == 0;
#else
    (void)frames;
    return false;
#endif
}

std::vector<std::string> FileSink::copyMetadata(const Metadata& metadata, bool channelMap)
{
    std::vector<std::string> notes;
    for (const auto& [kind, text] : metadata.strings) sf_set_string(file_, kind, text.c_str());
    if (metadata.broadcast) {
        SF_BROADCAST_INFO broadcast = *metadata.broadcast;
        sf_command(file_, SFC_SET_BROADCAST_INFO, &broadcast, sizeof broadcast);
    }
    if (!metadata.channelMap.empty()) {
        if (!channelMap) {
            notes.emplace_back("the input's channel layout is not copied: with repetitions the outputs are "
                               "no longer its channels");
        } else if (static_cast<int>(metadata.channelMap.size()) == channels_) {
            std::vector<int> map = metadata.channelMap;
            sf_command(file_, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int)));
        }
    }
    return notes;
}

void FileSink::setDither(bool dither)
{
    dithers_.clear();
    if (!dither) return;
    for (int k = 0; k < channels_; ++k) dithers_.emplace_back(0x766F'726C'616E'6978u + static_cast<std::uint64_t>(k));
}

void FileSink::account(std::int64_t frames)
{
    // A file whose size fields cannot say how much it holds is never finished (the length was not known
    // when its format was chosen).
    written_ += frames * frameBytes_;
    if (limit_ > 0 && written_ > limit_) {
        fail(majorFormatName(format_) + " holds at most 4 GiB of samples (write .wav, which becomes RF64, .w64 or "
                                        ".caf)");
    }
}

int FileSink::format() const
{
    // RF64 that fitted in the end is plain WAV, with the extensible format chunk.
    if (downgrade_ && written_ <= kSmallContainerBytes) return SF_FORMAT_WAVEX | (format_ & SF_FORMAT_SUBMASK);
    return format_;
}

FileSink::~FileSink()
{
    if (file_ != nullptr) sf_close(file_);
}

void FileSink::fail(const std::string& reason)
{
    // A refused write is told as the system's reason, in libsndfile's words for it.
    const std::string why =
        buffer_->error() != 0 ? "System error : " + std::string(std::strerror(buffer_->error())) + "." : reason;
    throw ToolError(kExitOutput, "cannot write " + output_.name() + ": " + why);
}

void FileSink::checked(sf_count_t written, std::int64_t wanted)
{
    if (written != wanted || buffer_->error() != 0) fail(sf_strerror(file_));
}

template <class Real, class Integer>
std::int64_t FileSink::convertIntegers(const Real* values, std::size_t count, Integer* samples, std::size_t output)
{
    // The integers at the top of the transport type, where libsndfile takes them from without rounding.
    constexpr int kTransportBits = 8 * static_cast<int>(sizeof(Integer));
    const int shift = kTransportBits - bits_;
    std::int64_t clipped = 0;
    if (output < dithers_.size()) {
        conversion::TriangularDither& dither = dithers_[output];
        for (std::size_t i = 0; i < count; ++i) {
            const double noise = dither.next();
            const auto value = static_cast<double>(values[i]);
            samples[i] = static_cast<Integer>(conversion::integerOfWidth(value, bits_, noise) * (Integer{1} << shift));
            clipped += conversion::clipsAtWidth(value, bits_, noise) ? 1 : 0;
        }
        return clipped;
    }
    if constexpr (std::is_same_v<Integer, short>) {
        if (bits_ == 16) {
            conversion::toInt16Clipped(values, samples, count);
            for (std::size_t i = 0; i < count; ++i) clipped += conversion::clips16(static_cast<double>(values[i])) ? 1 : 0;
            return clipped;
        }
    }
    if constexpr (std::is_same_v<Integer, int>) {
        // The same rule in the loops chosen for this processor (WideSamples.h), unless the plain ones are
        // asked for.
        if (!conversion::plainConversions() && (bits_ == 24 || bits_ == 32)) {
            return bits_ == 24 ? conversion::toIntClipped<24>(values, samples, count)
                               : conversion::toIntClipped<32>(values, samples, count);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = static_cast<double>(values[i]);
        samples[i] = static_cast<Integer>(conversion::integerOfWidth(value, bits_) * (Integer{1} << shift));
        clipped += conversion::clipsAtWidth(value, bits_) ? 1 : 0;
    }
    return clipped;
}

template <class Real>
std::int64_t FileSink::convert(const Real* values, std::size_t count, short* samples, std::size_t output)
{
    return convertIntegers(values, count, samples, output);
}
template <class Real>
std::int64_t FileSink::convert(const Real* values, std::size_t count, int* samples, std::size_t output)
{
    return convertIntegers(values, count, samples, output);
}
template <class Real>
std::int64_t FileSink::convert(const Real* values, std::size_t count, float* samples, std::size_t)
{
    conversion::cast(values, samples, count);
    return 0;
}
template std::int64_t FileSink::convert(const double*, std::size_t, short*, std::size_t);
template std::int64_t FileSink::convert(const float*, std::size_t, short*, std::size_t);
template std::int64_t FileSink::convert(const double*, std::size_t, int*, std::size_t);
template std::int64_t FileSink::convert(const float*, std::size_t, int*, std::size_t);
template std::int64_t FileSink::convert(const double*, std::size_t, float*, std::size_t);
template std::int64_t FileSink::convert(const float*, std::size_t, float*, std::size_t);

bool FileSink::convertMeasuring(const double* values, std::size_t count, int* samples, std::size_t output,
                                double& peak, double& squares, std::int64_t& clipped) const
{
    if (output < dithers_.size() || conversion::plainConversions()) return false;
    if (bits_ == 24) return conversion::toIntClippedMeasuring<24>(values, samples, count, peak, squares, clipped);
    if (bits_ == 32) return conversion::toIntClippedMeasuring<32>(values, samples, count, peak, squares, clipped);
    return false;
}

bool FileSink::takesWholeChunks() const
{
    const int major = format_ & SF_FORMAT_TYPEMASK;
    const bool uncompressed = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ||
                              major == SF_FORMAT_W64 || major == SF_FORMAT_AIFF || major == SF_FORMAT_AU ||
                              major == SF_FORMAT_CAF || major == SF_FORMAT_RAW;
    const bool peaksFromCalls = stored_ == StoredSamples::Float32 && peaks_ == nullptr && output_.seekable();
    return uncompressed && !peaksFromCalls && !conversion::plainConversions();
}

void FileSink::writeStored(const short* samples, std::int64_t count, std::int64_t)
{
    account(count);
    checked(sf_writef_short(file_, samples, count), count);
}
void FileSink::writeStored(const int* samples, std::int64_t count, std::int64_t)
{
    account(count);
    if (stored_ != StoredSamples::Int24 || bits_ != 24 || conversion::plainConversions()) {
        checked(sf_writef_int(file_, samples, count), count);
        return;
    }
    // Packed here as libsndfile packs them (the top three bytes of each), and written as they are.
    const auto values = static_cast<std::size_t>(count) * static_cast<std::size_t>(channels_);
    if (packed_.size() < values * 3) packed_.resize(values * 3);
    conversion::packInt24(samples, packed_.data(), values);
    const auto bytes = static_cast<sf_count_t>(values * 3);
    checked(sf_write_raw(file_, packed_.data(), bytes) == bytes ? count : 0, count);
}
void FileSink::writeStored(const float* samples, std::int64_t count, std::int64_t callFrames)
{
    account(count);
    if (peaks_ == nullptr) {
        checked(sf_writef_float(file_, samples, count), count);
        return;
    }
    ownPeaks_ = true;
    const std::int64_t call = callFrames > 0 ? callFrames : count;
    for (std::int64_t first = 0; first < count && !callerPeaks_; first += call) {
        peaks_->add(samples + first * channels_, std::min(call, count - first));
    }
    const auto bytes = static_cast<sf_count_t>(count * frameBytes_);
    checked(sf_write_raw(file_, samples, bytes) == bytes ? count : 0, count);
}

FloatPeaks* FileSink::peaksFedByCaller()
{
    callerPeaks_ = peaks_ != nullptr;
    return peaks_.get();
}

StoredSamples FileSink::converts(const double*) const
{
    // Reals reach an integer file of plain samples only clipped (native and real pins), and are rounded here
    // by one rule for every container. libsndfile finds the peaks of a float file's PEAK chunk over pieces
    // of 2048 values of what it converts itself and over the whole call for floats: the same peaks only
    // while a piece holds whole frames.
    if (clip_ && bits_ != 0) return bits_ <= 16 ? StoredSamples::Int16 : StoredSamples::Int32;
    const bool wholeFramesPerPiece = 2048 % channels_ == 0;
    if (stored_ == StoredSamples::Float32 && wholeFramesPerPiece) return stored_;
    return StoredSamples::Other;
}
StoredSamples FileSink::converts(const float*) const
{
    if (clip_ && bits_ != 0) return bits_ <= 16 ? StoredSamples::Int16 : StoredSamples::Int32;
    return StoredSamples::Other;
}

void FileSink::write(const double* frames, std::int64_t count)
{
    account(count);
    checked(sf_writef_double(file_, frames, count), count);
}
void FileSink::write(const float* frames, std::int64_t count)
{
    account(count);
    checked(sf_writef_float(file_, frames, count), count);
}
void FileSink::write(const int* frames, std::int64_t count)
{
    account(count);
    checked(sf_writef_int(file_, frames, count), count);
}
void FileSink::write(const short* frames, std::int64_t count)
{
    account(count);
    checked(sf_writef_short(file_, frames, count), count);
}

void FileSink::finish()
{
    // No sync to the disk, as with any ordinary audio tool: the rename into place (TemporaryOutput) is what
    // keeps an interrupted or failed render from leaving a partial file at the target.
    const int error = sf_error(file_);
    const int closed = sf_close(file_);
    file_ = nullptr;
    const bool flushed = buffer_->flush();
    buffer_->stopWriteBehind();
    if (!flushed) fail("");
#if defined(__linux__)
    // Whatever of the reserved room lies past the file's end is given back: cutting a file to its own
    // length frees the blocks reserved beyond it.
    struct stat status {};
    if (reserved_ && ::fstat(output_.descriptor(), &status) == 0) {
        (void)::ftruncate(output_.descriptor(), status.st_size);
    }
#endif
    if (error != SF_ERR_NO_ERROR) fail(sf_error_number(error));
    if (closed != 0) fail(sf_error_number(closed));
    if (ownPeaks_ && !peaks_->fillChunk(output_.descriptor(), output_.start())) {
        fail("its PEAK chunk could not be filled in");
    }
    output_.commit();
}

namespace {

// Extensions libsndfile's list of formats does not give, or gives to more than one format; a lossy
// container's extension names its codec too.
constexpr struct {
    const char* extension;
    int major;
    int codec;  // 0: none of its own
} kExtensions[] = {
    {".wav", SF_FORMAT_WAV, 0},    {".wave", SF_FORMAT_WAV, 0},   {".aif", SF_FORMAT_AIFF, 0},
    {".aifc", SF_FORMAT_AIFF, 0},  {".snd", SF_FORMAT_AU, 0},     {".ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {".oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS},                    {".opus", SF_FORMAT_OGG, SF_FORMAT_OPUS},
    {".mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},           {".m1a", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},
};

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

struct MajorFormat {
    int major = 0;
    int codec = 0;
};

// The format an extension names: the table above, else the first of libsndfile's formats that has it.
std::optional<MajorFormat> majorForExtension(const std::string& extension)
{
    for (const auto& entry : kExtensions) {
        if (extension == entry.extension) return MajorFormat{entry.major, entry.codec};
    }
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 || info.extension == nullptr) continue;
        if (extension == '.' + lowered(info.extension)) return MajorFormat{info.format & SF_FORMAT_TYPEMASK, 0};
    }
    return std::nullopt;
}

std::string knownExtensions()
{
    std::vector<std::string> names;
    for (const auto& entry : kExtensions) names.emplace_back(entry.extension);
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 && info.extension != nullptr) {
            names.push_back('.' + lowered(info.extension));
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

// The subtypes to try for an output when none is chosen, best first: the input's own; the container's
// codec; then the input's width (16 bits for lossy and companded inputs), wider, and narrower.
std::vector<int> subtypeCandidates(int inputSubtype, int codec)
{
    std::vector<int> candidates = {inputSubtype};
    if (codec != 0) candidates.push_back(codec);
    switch (inputSubtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        candidates.insert(candidates.end(), {SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8, SF_FORMAT_PCM_16, SF_FORMAT_PCM_24});
        break;
    case SF_FORMAT_PCM_24: candidates.insert(candidates.end(), {SF_FORMAT_PCM_32, SF_FORMAT_FLOAT, SF_FORMAT_PCM_16}); break;
    case SF_FORMAT_PCM_32: candidates.insert(candidates.end(), {SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16}); break;
    case SF_FORMAT_FLOAT: candidates.insert(candidates.end(), {SF_FORMAT_DOUBLE, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16}); break;
    case SF_FORMAT_DOUBLE: candidates.insert(candidates.end(), {SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16}); break;
    default: break;
    }
    candidates.insert(candidates.end(), {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_FLOAT, SF_FORMAT_PCM_S8,
                                         SF_FORMAT_PCM_U8});
    return candidates;
}

}  // namespace

std::string majorFormatName(int format)
{
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    if (info.format == SF_FORMAT_WAVEX) return "WAV";  // the extensible header: still a .wav file
    if (info.format == SF_FORMAT_OGG) return "OGG";
    if (info.format == SF_FORMAT_MPEG) return "MPEG";
    if (info.format == SF_FORMAT_NIST) return "NIST SPHERE";  // libsndfile gives it the extension .wav
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.extension != nullptr) {
        std::string name = info.extension;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
        return name;
    }
    return "this format";
}

OutputFormat outputFormat(const std::filesystem::path& target, int inputFormat, std::optional<int> subtype,
                          int channels, int sampleRate, bool keepLayout)
{
    const std::string extension = lowered(target.extension().string());
    MajorFormat major{inputFormat & SF_FORMAT_TYPEMASK, 0};
    if (!extension.empty()) {
        const auto found = majorForExtension(extension);
        if (!found) {
            throw ToolError(kExitOutput, "cannot write " + target.string() + ": no audio format has the extension " +
                                             extension + " (known: " + knownExtensions() + ")");
        }
        major = *found;
    }
    // An extensible WAV stays one where its channel layout goes along (the header holds the layout); without
    // the layout, a plain one, which claims no speakers.
    if (major.major == SF_FORMAT_WAV && (inputFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAVEX && keepLayout) {
        major.major = SF_FORMAT_WAVEX;
    }
    if (major.major == SF_FORMAT_WAVEX && !keepLayout) major.major = SF_FORMAT_WAV;
    if (subtype) {
        if (!writable(major.major | *subtype, channels, sampleRate)) {
            throw ToolError(kExitOutput, "cannot write " + target.string() + ": " + majorFormatName(major.major) +
                                             " does not take " + std::to_string(channels) + " channels of " +
                                             subtypeName(*subtype) + " samples (try --subtype or another extension)");
        }
        return {major.major | *subtype, ""};
    }
    const int inputSubtype = inputFormat & SF_FORMAT_SUBMASK;
    for (const int candidate : subtypeCandidates(inputSubtype, major.codec)) {
        if (!writable(major.major | candidate, channels, sampleRate)) continue;
        std::string note;
        if (candidate != inputSubtype) {
            note = majorFormatName(major.major) + " holds no " + subtypeName(inputSubtype) + " samples";
        }
        return {major.major | candidate, note};
    }
    throw ToolError(kExitOutput, "cannot write " + target.string() + ": " + majorFormatName(major.major) +
                                     " does not take " + std::to_string(channels) + " channels of " +
                                     subtypeName(inputSubtype) + " samples (try --subtype or another extension)");
}

}  // namespace vorlanix::tool
