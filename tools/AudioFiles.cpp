#include "tools/AudioFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

#include "effect/PropertyId.h"
#include "tools/SampleConversion.h"
#include "tools/Settings.h"
#include "tools/ToolError.h"

namespace vorlanix::tool {

namespace {

// A line of libsndfile's parser log that says the header did not match the file: "data : 2000 (should be
// 1456)" for a cut file, "*** ..." where the parser gave up on a chunk.
std::string headerDamage(SNDFILE* file)
{
    std::vector<char> log(16384, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    const std::string text(log.data());
    std::string found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // libsndfile itself writes 8-bit mono files with an odd data chunk, and then says so on reading.
        if (line.find("even number of bytes") != std::string::npos) continue;
        if (line.find("should be") == std::string::npos && line.rfind("***", 0) != 0) continue;
        line.erase(0, line.find_first_not_of("* "));
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        if (line.rfind("data", 0) == 0) return line;  // the samples' own chunk says most
        if (found.empty()) found = line;
    }
    return found;
}

}  // namespace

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
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16: return StoredSamples::Int16;
    case SF_FORMAT_FLOAT: return StoredSamples::Float32;
    default: return StoredSamples::Other;
    }
}

FileSource::FileSource(const std::string& path) : path_(path)
{
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        throw ToolError(kExitInput, path + ": is a directory, not an audio file");
    }
    {
        std::ifstream probe(path, std::ios::binary);
        if (!probe) throw ToolError(kExitInput, path + ": cannot open: " + std::strerror(errno));
    }
    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (file_ == nullptr) {
        throw ToolError(kExitInput, path + ": not a readable audio file (" + sf_strerror(nullptr) + ")");
    }
    info_ = {info.channels, info.samplerate, static_cast<std::int64_t>(info.frames), info.format};
    const std::string damage = headerDamage(file_);
    if (!damage.empty()) {
        sf_close(file_);
        file_ = nullptr;
        throw ToolError(kExitInput, path + ": truncated or damaged file (header: " + damage + ")");
    }
    if (info_.channels > kMaxChannels) {
        sf_close(file_);
        file_ = nullptr;
        throw ToolError(kExitInput, path + ": " + std::to_string(info_.channels) +
                                        " channels; the effect takes at most " + std::to_string(kMaxChannels));
    }
    stored_ = storedSamples(info_.format);
}

FileSource::~FileSource()
{
    if (file_ != nullptr) sf_close(file_);
}

std::int64_t FileSource::checked(sf_count_t got, std::int64_t wanted)
{
    const int error = sf_error(file_);
    if (error != SF_ERR_NO_ERROR) {
        throw ToolError(kExitInput, path_ + ": read error: " + sf_strerror(file_));
    }
    position_ += got;
    if (got < wanted && position_ < info_.frames) {
        throw ToolError(kExitInput, path_ + ": truncated: " + std::to_string(position_) + " of " +
                                        std::to_string(info_.frames) + " frames could be read");
    }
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
std::int64_t FileSource::read(int* frames, std::int64_t count)
{
    return checked(sf_readf_int(file_, frames, count), count);
}
std::int64_t FileSource::read(short* frames, std::int64_t count)
{
    return checked(sf_readf_short(file_, frames, count), count);
}
std::int64_t FileSource::readStored(short* samples, std::int64_t count)
{
    if (stored_ != StoredSamples::Int16) return Source::readStored(samples, count);
    return checked(sf_readf_short(file_, samples, count), count);
}
std::int64_t FileSource::readStored(float* samples, std::int64_t count)
{
    if (stored_ != StoredSamples::Float32) return Source::readStored(samples, count);
    return checked(sf_readf_float(file_, samples, count), count);
}

std::int64_t Source::readStored(short*, std::int64_t)
{
    throw ToolError(kExitInternal, name() + ": holds no 16-bit samples to read as they are");
}
std::int64_t Source::readStored(float*, std::int64_t)
{
    throw ToolError(kExitInternal, name() + ": holds no 32-bit real samples to read as they are");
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
// The rename that replaces an existing target makes the filesystem (ext4, for one) write the whole file
// out first, so that a crash cannot leave an empty target; started early, that is mostly done by then.
// Only a hint to the system: whether it takes it changes nothing else.
class WriteBehind {
public:
    explicit WriteBehind(int descriptor) : descriptor_(descriptor) {}
    ~WriteBehind() { stop(); }
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // The file's bytes before `end` are written.
    void written(sf_count_t end)
    {
#if defined(__linux__)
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
class OutputBuffer {
public:
    OutputBuffer(int descriptor, bool ownThread)
        : descriptor_(descriptor), filling_(kCapacity), writeBehind_(descriptor)
    {
        if (ownThread) {
            written_.resize(kCapacity);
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
        hand();
        return settle();
    }

    // errno of the first failed write (0: none); meaningful after flush().
    int error() const { return error_; }

    // Called before the file is closed: nothing touches it afterwards.
    void stopWriteBehind() { writeBehind_.stop(); }

private:
    static constexpr std::size_t kCapacity = std::size_t{1} << 20;

    // Writes `bytes` at `at`, whole; false (and error_ set) if the system refused.
    bool writeOut(const char* data, std::size_t bytes, sf_count_t at, int& error)
    {
        while (bytes > 0) {
            const ssize_t done = ::pwrite(descriptor_, data, bytes, static_cast<off_t>(at));
            if (done < 0) {
                if (errno == EINTR) continue;
                error = errno;
                return false;
            }
            data += done;
            bytes -= static_cast<std::size_t>(done);
            at += done;
        }
        writeBehind_.written(at);
        return true;
    }

    // The filling buffer's bytes on their way to the file: on the thread, once it has written the ones
    // before; here, without one.
    void hand()
    {
        if (used_ == 0) return;
        if (!thread_.joinable()) {
            if (error_ == 0) writeOut(filling_.data(), used_, start_, error_);
        } else {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !busy_; });
            filling_.swap(written_);
            writtenBytes_ = used_;
            writtenAt_ = start_;
            busy_ = true;
            lock.unlock();
            changed_.notify_all();
        }
        start_ += static_cast<sf_count_t>(used_);
        used_ = 0;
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
            if (error == 0) writeOut(written_.data(), writtenBytes_, writtenAt_, error);
            lock.lock();
            threadError_ = error;
            busy_ = false;
            changed_.notify_all();
        }
    }

    sf_count_t length()
    {
        settle();
        struct stat status {};
        const sf_count_t onDisk = ::fstat(descriptor_, &status) == 0 ? static_cast<sf_count_t>(status.st_size) : 0;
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
        if (!flush()) return 0;
        start_ = position_;
        const ssize_t done = ::pread(descriptor_, data, static_cast<std::size_t>(count), static_cast<off_t>(position_));
        if (done <= 0) return 0;
        position_ += done;
        start_ = position_;
        return done;
    }

    sf_count_t write(const void* data, sf_count_t count)
    {
        const auto bytes = static_cast<std::size_t>(count);
        if (position_ != start_ + static_cast<sf_count_t>(used_)) {  // elsewhere (a header): in order
            if (!flush()) return 0;
            start_ = position_;
        } else if (used_ + bytes > filling_.size()) {
            hand();
        }
        if (!fine()) return 0;
        if (bytes > filling_.size()) {  // larger than the buffer: straight through, after what is on its way
            if (!settle()) return 0;
            if (!writeOut(static_cast<const char*>(data), bytes, position_, error_)) return 0;
            position_ += count;
            start_ = position_;
            return count;
        }
        std::memcpy(filling_.data() + used_, data, bytes);
        used_ += bytes;
        position_ += count;
        return count;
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
    std::vector<char> filling_;
    sf_count_t start_ = 0;     // the file offset of the filling buffer's first byte
    std::size_t used_ = 0;     // bytes in the filling buffer
    sf_count_t position_ = 0;  // where libsndfile is in the file
    int error_ = 0;            // errno of the first failed write, as known here
    WriteBehind writeBehind_;

    // The writing thread's, under mutex_: the buffer it writes and where, whether it is at it, how it failed.
    std::vector<char> written_;
    std::size_t writtenBytes_ = 0;
    sf_count_t writtenAt_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
    int threadError_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

FileSink::FileSink(const std::filesystem::path& target, int format, int channels, int sampleRate, bool clip,
                   bool writingThread)
    : output_(target),
      buffer_(std::make_unique<OutputBuffer>(output_.descriptor(), writingThread)),
      channels_(channels),
      stored_(storedSamples(format)),
      clip_(clip)
{
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = sampleRate;
    info.format = format;
    SF_VIRTUAL_IO io = OutputBuffer::callbacks();
    file_ = sf_open_virtual(&io, SFM_WRITE, &info, buffer_.get());
    if (file_ == nullptr) fail(sf_strerror(nullptr));
    if (clip) sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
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
    throw ToolError(kExitOutput, "cannot write " + output_.target().string() + ": " + why);
}

void FileSink::checked(sf_count_t written, std::int64_t wanted)
{
    if (written != wanted || buffer_->error() != 0) fail(sf_strerror(file_));
}

template <class Transport>
void FileSink::convert(const Transport* frames, std::size_t values, short* samples)
{
    conversion::toInt16Clipped(frames, samples, values);
}
template <class Transport>
void FileSink::convert(const Transport* frames, std::size_t values, float* samples)
{
    conversion::cast(frames, samples, values);
}
template void FileSink::convert(const double*, std::size_t, short*);
template void FileSink::convert(const float*, std::size_t, short*);
template void FileSink::convert(const double*, std::size_t, float*);
template void FileSink::convert(const float*, std::size_t, float*);

void FileSink::writeStored(const short* samples, std::int64_t count)
{
    checked(sf_writef_short(file_, samples, count), count);
}
void FileSink::writeStored(const float* samples, std::int64_t count)
{
    checked(sf_writef_float(file_, samples, count), count);
}

template <class Transport>
void FileSink::writeConverted(const Transport* frames, std::int64_t count)
{
    const auto values = static_cast<std::size_t>(count) * static_cast<std::size_t>(channels_);
    if (stored_ == StoredSamples::Int16) {
        if (shorts_.size() < values) shorts_.resize(values);
        convert(frames, values, shorts_.data());
        writeStored(shorts_.data(), count);
    } else {
        if (floats_.size() < values) floats_.resize(values);
        convert(frames, values, floats_.data());
        writeStored(floats_.data(), count);
    }
}

StoredSamples FileSink::converts(const double*) const
{
    // Reals reach a 16-bit file only clipped (native and real pins); unclipped ones stay with libsndfile.
    // libsndfile finds the peaks of a float file's PEAK chunk over pieces of 2048 values of what it
    // converts itself and over the whole call for floats: the same peaks only while a piece holds whole
    // frames.
    const bool wholeFramesPerPiece = 2048 % channels_ == 0;
    if ((stored_ == StoredSamples::Int16 && clip_) || (stored_ == StoredSamples::Float32 && wholeFramesPerPiece)) {
        return stored_;
    }
    return StoredSamples::Other;
}
StoredSamples FileSink::converts(const float*) const
{
    return stored_ == StoredSamples::Int16 && clip_ ? stored_ : StoredSamples::Other;
}

void FileSink::write(const double* frames, std::int64_t count)
{
    if (converts(frames) != StoredSamples::Other) {
        writeConverted(frames, count);
        return;
    }
    checked(sf_writef_double(file_, frames, count), count);
}
void FileSink::write(const float* frames, std::int64_t count)
{
    if (converts(frames) != StoredSamples::Other) {
        writeConverted(frames, count);
        return;
    }
    checked(sf_writef_float(file_, frames, count), count);
}
void FileSink::write(const int* frames, std::int64_t count)
{
    checked(sf_writef_int(file_, frames, count), count);
}
void FileSink::write(const short* frames, std::int64_t count)
{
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
    if (error != SF_ERR_NO_ERROR) fail(sf_error_number(error));
    if (closed != 0) fail(sf_error_number(closed));
    output_.commit();
}

namespace {

constexpr struct {
    const char* extension;
    int major;
} kMajorFormats[] = {
    {".wav", SF_FORMAT_WAV},   {".wave", SF_FORMAT_WAV}, {".flac", SF_FORMAT_FLAC}, {".aiff", SF_FORMAT_AIFF},
    {".aif", SF_FORMAT_AIFF},  {".au", SF_FORMAT_AU},    {".caf", SF_FORMAT_CAF},   {".w64", SF_FORMAT_W64},
    {".rf64", SF_FORMAT_RF64},
};

}  // namespace

std::string majorFormatName(int format)
{
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.extension != nullptr) {
        std::string name = info.extension;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
        return name;
    }
    return "this format";
}

int outputFormat(const std::filesystem::path& target, int inputFormat, int subtype, int channels, int sampleRate)
{
    std::string extension = target.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    int major = inputFormat & SF_FORMAT_TYPEMASK;
    for (const auto& entry : kMajorFormats) {
        if (extension == entry.extension) major = entry.major;
    }
    SF_INFO info{};
    info.format = major | subtype;
    info.channels = channels;
    info.samplerate = sampleRate;
    if (sf_format_check(&info) == 0) {
        throw ToolError(kExitOutput, "cannot write " + target.string() + ": " + majorFormatName(major) +
                                         " does not take " + std::to_string(channels) + " channels of " +
                                         subtypeName(subtype) + " samples (try --subtype or another extension)");
    }
    return info.format;
}

}  // namespace vorlanix::tool
