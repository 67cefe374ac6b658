// The file sink: the container chosen (RF64 past 4 GiB, streams), metadata, room reserved ahead, the writes
// of what the encoder formed, and the file finished and renamed into place.
#include "tools/audio/FileSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tools/audio/Broadcast.h"
#include "tools/audio/ByteOrder.h"
#include "tools/audio/ChannelOrder.h"
#include "tools/audio/Headers.h"
#include "tools/audio/OutputBuffer.h"
#include "tools/audio/Tags.h"
#include "tools/samples/WideSamples.h"
#include "tools/system/ToolError.h"

namespace vorlanix::tool {

namespace {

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
        if (frames >= 0 && needed <= limit_) {
            // libsndfile's plain format chunk for floats lacks its cbSize; its extensible one has it, and
            // becomes the plain one with it once the file is closed (the header can then be read back).
            const int subtype = format & SF_FORMAT_SUBMASK;
            const int access = ::fcntl(output_.descriptor(), F_GETFL);
            plainFloats_ = major == SF_FORMAT_WAV && (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) &&
                           (format & SF_FORMAT_ENDMASK) != SF_ENDIAN_BIG && access != -1 &&
                           (access & O_ACCMODE) == O_RDWR;
            return plainFloats_ ? SF_FORMAT_WAVEX | subtype : format;
        }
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
      sampleRate_(sampleRate),
      frameBytes_(channels * sampleBytes(format_ & SF_FORMAT_SUBMASK)),
      stored_(storedSamples(format_)),
      encoder_(format_, channels, clip),
      fileOrder_(fileOrderOf(format_, channels))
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
    if (options.compressionLevel >= 0.0) {
        double level = options.compressionLevel;
        sf_command(file_, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }
    if (options.bitrateMode) {
        int mode = *options.bitrateMode == BitrateMode::Constant  ? SF_BITRATE_MODE_CONSTANT
                   : *options.bitrateMode == BitrateMode::Average ? SF_BITRATE_MODE_AVERAGE
                                                                  : SF_BITRATE_MODE_VARIABLE;
        sf_command(file_, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    }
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
    readable_ = readable;
    if (kLittleEndian && wav && (endian == SF_ENDIAN_FILE || endian == SF_ENDIAN_LITTLE) &&
        stored_ == StoredSamples::Float32 && output_.seekable() && readable && !conversion::plainConversions()) {
        peaks_ = std::make_unique<FloatPeaks>(channels);
        encoder_.findPeaksIn(peaks_.get());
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

std::vector<std::string> FileSink::copyMetadata(const Metadata& metadata, const OutputsAre& outputs)
{
    std::vector<std::string> notes;
    // Every tag where TagLib writes the format, into the finished file (libsndfile then writes no strings,
    // which TagLib would replace, moving the samples where they came first); else libsndfile's strings.
    const bool allTags = writesTags(format_) && output_.kind() == OutputFile::Kind::Temporary && readable_;
    if (allTags) {
        Tags tags = metadata.tags.found ? metadata.tags : tagsOfStrings(metadata.strings);
        // The software that writes the file, as the field that flac, oggenc and ffmpeg name it with.
        for (const auto& [kind, text] : metadata.strings) {
            if (kind != SF_STR_SOFTWARE) continue;
            std::erase_if(tags.fields, [](const auto& field) { return field.first == "SOFTWARE" || field.first == "ENCODER"; });
            tags.fields.emplace_back("ENCODER", text);
        }
        tags_ = std::move(tags);
    } else {
        for (const auto& [kind, text] : metadata.strings) sf_set_string(file_, kind, text.c_str());
    }
    if (metadata.tags.found) {
        for (auto& note : tagsLeftOut(format_, metadata.tags, allTags)) notes.push_back(std::move(note));
    }
    if (metadata.broadcast) {
        // Shifted by the gain in the header, and measured on what is written where the finished file can
        // be rewritten (a stream's header is out before its samples).
        SF_BROADCAST_INFO broadcast = *metadata.broadcast;
        shiftLoudness(broadcast, outputs.gainDecibels);  // of version 2 from here on
        sf_command(file_, SFC_SET_BROADCAST_INFO, &broadcast, sizeof broadcast);
        const int major = format_ & SF_FORMAT_TYPEMASK;
        const bool holdsIt = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
        if (holdsIt && output_.seekable() && readable_) {
            std::vector<double> weights(static_cast<std::size_t>(channels_), loudnessWeight(ChannelPlace::Unplaced));
            if (outputs.theInputsChannels && metadata.layout) weights = loudnessWeightsOf(metadata.layout->mask, channels_);
            loudness_ = std::make_unique<LoudnessMeter>(sampleRate_, weights);
        }
    }
    copyLayout(metadata, outputs, allTags, notes);
    copyChunks(metadata, outputs, notes);
    if (tags_ && tags_->fields.empty() && tags_->pictures.empty()) tags_.reset();
    return notes;
}

void FileSink::copyChunks(const Metadata& metadata, const OutputsAre& outputs, std::vector<std::string>& notes)
{
    const int major = format_ & SF_FORMAT_TYPEMASK;
    // As they are into a WAV file, once libsndfile has finished it (RF64, which a length not known beforehand
    // may become, takes none).
    const bool asTheyAre = (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) && !downgrade_ &&
                           output_.kind() == OutputFile::Kind::Temporary && readable_;
    const std::string container = majorFormatName(format_);
    bool cuesAsTheyAre = false;
    bool instrumentAsItIs = false;
    for (const RiffChunk& chunk : metadata.chunks.riff) {
        if (!outputs.theInputsChannels && describesChannels(chunk)) {
            notes.push_back("the input's " + chunkName(chunk) + " chunk is not copied: it describes the input's "
                            "channels, and with repetitions the outputs are no longer those");
        } else if (asTheyAre) {
            chunks_.push_back(chunk);
            cuesAsTheyAre = cuesAsTheyAre || chunk.id == "cue ";
            instrumentAsItIs = instrumentAsItIs || chunk.id == "smpl" || chunk.id == "inst";
        } else if (!carriedByLibsndfile(chunk)) {
            notes.push_back("the input's " + chunkName(chunk) + " chunk is not copied: " + container + " holds none" +
                            (output_.kind() == OutputFile::Kind::Temporary ? "" : " written straight through"));
        }
    }
    // The cue points (with their labels) and instrument data that libsndfile reads, in the containers where it
    // writes them. libsndfile writes an AIFF file's markers of the cue points or of the loops, not both: the
    // cue points go first. (It takes them for other containers too, and writes nothing.)
    const bool writesThem = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_AIFF;
    bool cuesTaken = false;
    if (metadata.chunks.cues && !cuesAsTheyAre) {
        SF_CUES cues = *metadata.chunks.cues;
        cuesTaken = writesThem && sf_command(file_, SFC_SET_CUE, &cues, sizeof cues) == SF_TRUE;
        if (!cuesTaken) {
            notes.push_back("the input's " + std::to_string(cues.cue_count) + " cue points are not copied: " +
                            container + " holds none");
        }
    }
    if (metadata.chunks.instrument && !instrumentAsItIs) {
        SF_INSTRUMENT instrument = *metadata.chunks.instrument;
        if (cuesTaken) {
            notes.push_back("the input's sampler and instrument data are not copied: " + container +
                            " gets the cue points in their place");
        } else if (!writesThem || sf_command(file_, SFC_SET_INSTRUMENT, &instrument, sizeof instrument) != SF_TRUE) {
            notes.push_back("the input's sampler and instrument data are not copied: " + container + " holds none");
        }
    }
}

void FileSink::copyLayout(const Metadata& metadata, const OutputsAre& outputs, bool allTags,
                          std::vector<std::string>& notes)
{
    const int major = format_ & SF_FORMAT_TYPEMASK;
    const bool extensible = major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
    const auto& layout = metadata.layout;
    if (!outputs.theInputsChannels) {
        if ((layout && (layout->said || channels_ > 2)) || !metadata.channelMap.empty()) {
            notes.emplace_back("the input's channel layout is not copied: with repetitions the outputs are "
                               "no longer its channels");
        }
        if (extensible) mask_ = 0;  // no speaker positions
        return;
    }
    if (!layout) {
        // A map of positions that no mask has (CAF's own), to the outputs that take a map.
        if (!metadata.channelMap.empty() && static_cast<int>(metadata.channelMap.size()) == channels_) {
            std::vector<int> map = metadata.channelMap;
            sf_command(file_, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int)));
        }
        return;
    }
    const std::string lost = "the input's channel layout (speaker mask " + maskText(layout->mask) + ") is not kept: ";
    std::vector<int> map = channelMapOf(layout->mask, channels_);
    if (extensible) {
        // The mask as the input says it, written into the finished file; the map too, for a stream.
        mask_ = layout->mask;
        if (!map.empty()) {
            sf_command(file_, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int)));
        }
        if (layout->ambisonic) sf_command(file_, SFC_WAVEX_SET_AMBISONIC, nullptr, SF_AMBISONIC_B_FORMAT);
        if (!output_.seekable() && map.empty()) notes.push_back(lost + "a stream's header holds only one with a speaker per channel");
        return;
    }
    // Worth a note only where the input says it, or of more than two channels.
    const bool worthANote = layout->said || channels_ > 2;
    if (major == SF_FORMAT_FLAC) {
        // The mask tag wherever the input says a layout, as flac writes it from an extensible WAV file (the
        // order a FLAC file of 5 or 6 channels implies is read two ways).
        if (!layout->said) return;
        if (allTags && tags_) {
            tags_->fields.emplace_back("WAVEFORMATEXTENSIBLE_CHANNEL_MASK", maskText(layout->mask));
        } else if (worthANote) {
            notes.push_back(lost + "FLAC written as a stream carries no tags but libsndfile's strings");
        }
        return;
    }
    if (major == SF_FORMAT_OGG) {
        if (worthANote && layout->mask != impliedMask(format_, channels_)) {
            notes.push_back(lost + "Ogg orders the channels as their count implies");
        }
        return;
    }
    if (major == SF_FORMAT_WAV) {
        if (layout->said && layout->mask != impliedMask(format_, channels_)) {
            notes.push_back(lost + "a plain WAV format chunk holds none");
        }
        return;
    }
    const bool taken = !map.empty() && sf_command(file_, SFC_SET_CHANNEL_MAP_INFO, map.data(),
                                                  static_cast<int>(map.size() * sizeof(int))) == SF_TRUE;
    if (!taken && worthANote) notes.push_back(lost + majorFormatName(format_) + " holds none here");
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
    if (plainFloats_) return SF_FORMAT_WAV | (format_ & SF_FORMAT_SUBMASK);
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

bool FileSink::takesWholeChunks() const
{
    const int major = format_ & SF_FORMAT_TYPEMASK;
    const bool uncompressed = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 ||
                              major == SF_FORMAT_W64 || major == SF_FORMAT_AIFF || major == SF_FORMAT_AU ||
                              major == SF_FORMAT_CAF || major == SF_FORMAT_RAW;
    const bool peaksFromCalls = stored_ == StoredSamples::Float32 && peaks_ == nullptr && output_.seekable();
    return uncompressed && !peaksFromCalls && !conversion::plainConversions();
}

template <class T>
void FileSink::measure(const T* frames, std::int64_t count)
{
    if (loudness_ == nullptr) return;
    double scale = 1.0;
    if constexpr (std::is_same_v<T, short>) scale = 1.0 / 32768.0;
    if constexpr (std::is_same_v<T, int>) scale = 1.0 / 2147483648.0;
    loudness_->addInterleaved(frames, static_cast<std::size_t>(count), scale);
}

template <class T>
const T* FileSink::inFileOrder(const T* frames, std::int64_t count)
{
    static_assert(sizeof(T) <= sizeof(double) && alignof(T) <= alignof(double));
    if (fileOrder_ == nullptr) return frames;
    const auto values = static_cast<std::size_t>(count) * static_cast<std::size_t>(channels_);
    if (rearranged_.size() * sizeof(double) < values * sizeof(T)) {
        rearranged_.resize((values * sizeof(T) + sizeof(double) - 1) / sizeof(double));
    }
    auto* copy = reinterpret_cast<T*>(rearranged_.data());
    std::memcpy(copy, frames, values * sizeof(T));
    rearrangeFrames(copy, count, channels_, fileOrder_);
    return copy;
}

void FileSink::writeStored(const short* samples, std::int64_t count, std::int64_t)
{
    account(count);
    measure(samples, count);
    checked(sf_writef_short(file_, inFileOrder(samples, count), count), count);
}
void FileSink::writeStored(const int* samples, std::int64_t count, std::int64_t)
{
    account(count);
    measure(samples, count);
    if (stored_ != StoredSamples::Int24 || encoder_.integerBits() != 24 || conversion::plainConversions()) {
        checked(sf_writef_int(file_, inFileOrder(samples, count), count), count);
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
    measure(samples, count);
    if (peaks_ == nullptr) {
        checked(sf_writef_float(file_, inFileOrder(samples, count), count), count);
        return;
    }
    ownPeaks_ = true;
    const std::int64_t call = callFrames > 0 ? callFrames : count;
    for (std::int64_t first = 0; first < count && !encoder_.peaksFed(); first += call) {
        peaks_->add(samples + first * channels_, std::min(call, count - first));
    }
    const auto bytes = static_cast<sf_count_t>(count * frameBytes_);
    checked(sf_write_raw(file_, samples, bytes) == bytes ? count : 0, count);
}

void FileSink::write(const double* frames, std::int64_t count)
{
    account(count);
    measure(frames, count);
    checked(sf_writef_double(file_, inFileOrder(frames, count), count), count);
}
void FileSink::write(const float* frames, std::int64_t count)
{
    account(count);
    measure(frames, count);
    checked(sf_writef_float(file_, inFileOrder(frames, count), count), count);
}
void FileSink::write(const int* frames, std::int64_t count)
{
    account(count);
    measure(frames, count);
    checked(sf_writef_int(file_, inFileOrder(frames, count), count), count);
}
void FileSink::write(const short* frames, std::int64_t count)
{
    account(count);
    measure(frames, count);
    checked(sf_writef_short(file_, inFileOrder(frames, count), count), count);
}

void FileSink::finish()
{
    // The rename into place (OutputFile::commit) keeps an interrupted or failed render from leaving a partial
    // file at the target; a file that replaces another is synced to the disk there first.
    // libsndfile writes a FLAC or MP3 file's header with its first samples: one of none gets it here, so
    // that even an empty render is a file that opens.
    const int major = format_ & SF_FORMAT_TYPEMASK;
    if (written_ == 0 && (major == SF_FORMAT_FLAC || major == SF_FORMAT_MPEG)) {
        sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    }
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
    if (mask_ && output_.seekable() && readable_ && !writeExtensibleMask(output_.descriptor(), output_.start(), *mask_)) {
        fail("its channel layout could not be written");
    }
    if (loudness_) {
        const LoudnessResult measured = loudness_->result();
        const LoudnessFields fields = loudnessFields(measured.integrated, measured.range, decibelsOfPeak(measured.truePeak),
                                                     measured.maxMomentary, measured.maxShortTerm);
        if (!writeLoudnessFields(output_.descriptor(), output_.start(), fields)) {
            fail("its broadcast extension chunk's loudness could not be written");
        }
    }
    if (!chunks_.empty() && !appendRiffChunks(output_.descriptor(), output_.start(), chunks_)) {
        fail("its chunks (cue points, sampler data, iXML, ...) could not be added");
    }
    if (plainFloats_ && !plainFloatFormatChunk(output_.descriptor(), output_.start())) {
        fail("its format chunk could not be made the plain one of floats");
    }
    if (written_ == 0 && format_ == (SF_FORMAT_OGG | SF_FORMAT_OPUS) && output_.seekable()) {
        // Where it cannot be done (a file that cannot be read back), the file stays as libsndfile left it.
        (void)endEmptyOpusStream(output_.descriptor(), output_.start());
    }
    // TagLib puts a WAV file's tags after its samples; ffmpeg reads a data chunk of size 0 as one of a length
    // not known, up to the end of the file, and would take them for samples: an empty WAV file gets none.
    const bool emptyWav = written_ == 0 && (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX);
    if (tags_ && !emptyWav) writeTags(output_.descriptor(), format(), *tags_, output_.name());
    output_.commit();
}

}  // namespace vorlanix::tool
