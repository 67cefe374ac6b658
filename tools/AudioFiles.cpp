#include "tools/AudioFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <fstream>

#include "effect/PropertyId.h"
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

std::int64_t FileSource::read(double* frames, std::int64_t count)
{
    return checked(sf_readf_double(file_, frames, count), count);
}
std::int64_t FileSource::read(float* frames, std::int64_t count)
{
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

FileSink::FileSink(const std::filesystem::path& target, int format, int channels, int sampleRate, bool clip)
    : output_(target)
{
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = sampleRate;
    info.format = format;
    file_ = sf_open_fd(output_.descriptor(), SFM_WRITE, &info, SF_FALSE);
    if (file_ == nullptr) fail(sf_strerror(nullptr));
    if (clip) sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

FileSink::~FileSink()
{
    if (file_ != nullptr) sf_close(file_);
}

void FileSink::fail(const std::string& reason)
{
    throw ToolError(kExitOutput, "cannot write " + output_.target().string() + ": " + reason);
}

void FileSink::checked(sf_count_t written, std::int64_t wanted)
{
    if (written != wanted) fail(sf_strerror(file_));
}

void FileSink::write(const double* frames, std::int64_t count)
{
    checked(sf_writef_double(file_, frames, count), count);
}
void FileSink::write(const float* frames, std::int64_t count)
{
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
    sf_write_sync(file_);
    const int error = sf_error(file_);
    const int closed = sf_close(file_);
    file_ = nullptr;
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
