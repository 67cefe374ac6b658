// Files made with other tools, RIFF chunks, and the tones in a file's channels.
#include "FileMaking.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vorlanix::cli {

// Runs external audio tools for the tests, and splits and builds RIFF WAVE bytes. riffChunks cuts
// a byte vector into id and body pairs and riffFile writes such pairs behind a new header, both
// through the little-endian helpers. channelMask and infoFields search the chunks that riffChunks
// returns, while vorbisComments parses the text listing a format's own tool prints. strongestTones
// runs tonePower over a file's channels and the candidate frequencies. Nothing is remembered
// between calls, but vorbisComments leaves its listing file beside the audio file.
void ffmpeg(const std::vector<std::string>& arguments, const fs::path& standardOutput)
{
    std::vector<std::string> all = {"-nostdin", "-loglevel", "error", "-y"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    runProgram("ffmpeg", all, standardOutput);
}

void sox(const std::vector<std::string>& arguments)
{
    runProgram("sox", arguments);
}

std::uint32_t littleEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    // The bytes are widened to unsigned first: a plain uint8_t promotes to int, where a top byte
    // of 0x80 or more shifted by 24 would reach the sign bit. The caller ensures that at + 4 is
    // within the vector.
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

void putLittleEndian32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01. The four bytes must exist already,
    // since this overwrites and does not grow the vector.
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::vector<RiffChunk> riffChunks(const std::vector<std::uint8_t>& bytes)
{
    std::vector<RiffChunk> chunks;
    // Twelve bytes of header (RIFF, size, WAVE) are skipped unchecked, and a tail too short for an
    // id and a size ends the walk.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = littleEndian32(bytes, at + 4);
        // A chunk that claims more bytes than the file has gets the bytes that are there.
        const std::size_t end = std::min(bytes.size(), at + 8 + size);
        chunks.push_back({std::string(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 4),
                          {bytes.begin() + static_cast<long>(at) + 8, bytes.begin() + static_cast<long>(end)}});
        // Chunks start at even offsets, so an odd size is followed by a pad byte that is not part
        // of the body: size 5 moves on by 14.
        at += 8 + size + (size & 1);
    }
    return chunks;
}

std::vector<std::uint8_t> riffFile(const std::vector<RiffChunk>& chunks)
{
    std::vector<std::uint8_t> bytes = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const auto& chunk : chunks) {
        bytes.insert(bytes.end(), chunk.id.begin(), chunk.id.end());
        bytes.resize(bytes.size() + 4);
        // The size field holds the body's own length, without the pad byte added below.
        putLittleEndian32(bytes, bytes.size() - 4, static_cast<std::uint32_t>(chunk.body.size()));
        bytes.insert(bytes.end(), chunk.body.begin(), chunk.body.end());
        if (chunk.body.size() % 2 == 1) bytes.push_back(0);
    }
    // The header's size leaves out its first 8 bytes. One chunk with a 3-byte body makes 12 + 8 +
    // 3 + 1 = 24 bytes and a size of 16.
    putLittleEndian32(bytes, 4, static_cast<std::uint32_t>(bytes.size() - 8));
    return bytes;
}

std::uint32_t channelMask(const fs::path& path)
{
    for (const auto& chunk : riffChunks(fileBytes(path))) {
        // FE FF is the extensible format tag 0xFFFE in little-endian order; the mask sits at
        // offset 20 of the body, hence at least 24 bytes.
        if (chunk.id == "fmt " && chunk.body.size() >= 24 && chunk.body[0] == 0xFE && chunk.body[1] == 0xFF) {
            return littleEndian32(chunk.body, 20);
        }
    }
    return 0;
}

namespace {

// Splits at newlines and keeps empty lines in between; a last line without a newline counts too.
std::vector<std::string> linesOf(const fs::path& path)
{
    const auto bytes = fileBytes(path);
    std::vector<std::string> lines;
    std::string line;
    for (const auto byte : bytes) {
        if (byte == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(byte);
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

std::vector<std::string> vorbisComments(const fs::path& path)
{
    const auto listing = fs::path(path.string() + ".tags");
    const auto extension = path.extension().string();
    std::vector<std::string> lines;
    if (extension == ".flac") {
        runProgram("metaflac", {"--export-tags-to=-", path}, listing);
        lines = linesOf(listing);
    } else if (extension == ".ogg") {
        runProgram("vorbiscomment", {"-l", path}, listing);
        lines = linesOf(listing);
    } else {
        // opusinfo: the comments, indented by a tab, after the line that announces them.
        runProgram("opusinfo", {path}, listing);
        bool inComments = false;
        for (const auto& line : linesOf(listing)) {
            if (line.find("User comments section follows") != std::string::npos) {
                inComments = true;
            } else if (inComments && !line.empty() && line[0] == '\t') {
                lines.push_back(line.substr(1));
            } else {
                // The first line without a tab closes the section, so tabbed lines further down
                // are not taken for comments.
                inComments = false;
            }
        }
    }
    // Cover art in Ogg is a comment too.
    std::erase_if(lines, [](const std::string& line) { return line.rfind("METADATA_BLOCK_PICTURE=", 0) == 0; });
    return lines;
}

std::vector<std::pair<std::string, std::string>> infoFields(const fs::path& path)
{
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& chunk : riffChunks(fileBytes(path))) {
        // The length is tested before the list type is read, and LIST chunks of other types are
        // passed over.
        if (chunk.id != "LIST" || chunk.body.size() < 4 || std::string(chunk.body.begin(), chunk.body.begin() + 4) != "INFO") {
            continue;
        }
        for (std::size_t at = 4; at + 8 <= chunk.body.size();) {
            const std::uint32_t size = littleEndian32(chunk.body, at + 4);
            const auto begin = chunk.body.begin() + static_cast<long>(at) + 8;
            const auto end = begin + static_cast<long>(std::min<std::size_t>(size, chunk.body.size() - at - 8));
            // Where no NUL is found, std::find returns end and the field is kept whole.
            fields.emplace_back(std::string(chunk.body.begin() + static_cast<long>(at), chunk.body.begin() + static_cast<long>(at) + 4),
                                std::string(begin, std::find(begin, end, 0)));
            at += 8 + size + (size & 1);
        }
    }
    return fields;
}

double tonePower(const std::vector<float>& interleaved, int channels, int channel, double frequency, int sampleRate)
{
    // The filter's one constant, from the angle the tone advances per sample: 12000 Hz at 48000 Hz
    // is a quarter turn, which gives 0.
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / sampleRate);
    double previous = 0.0;
    double beforeThat = 0.0;
    const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const double next = interleaved[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)] +
                            coefficient * previous - beforeThat;
        beforeThat = previous;
        previous = next;
    }
    // The squared magnitude comes from the last two filter states alone. For a steady tone it
    // grows with the square of the length, so even after the division results compare well only
    // between signals of equal length.
    const double power = previous * previous + beforeThat * beforeThat - coefficient * previous * beforeThat;
    return frames == 0 ? 0.0 : power / static_cast<double>(frames);
}

std::vector<int> strongestTones(const fs::path& path, const std::vector<double>& frequencies)
{
    const auto audio = readAudio<float>(path);
    std::vector<int> strongest;
    for (int c = 0; c < audio.channels; ++c) {
        std::vector<double> powers;
        for (const double frequency : frequencies) {
            powers.push_back(tonePower(audio.samples, audio.channels, c, frequency, audio.sampleRate));
        }
        // max_element returns the first of equal values, so a silent channel reports index 0.
        strongest.push_back(static_cast<int>(std::max_element(powers.begin(), powers.end()) - powers.begin()));
    }
    return strongest;
}

}  // namespace vorlanix::cli
