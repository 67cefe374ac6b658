// Tags read and written with TagLib: Vorbis comments and cover art of FLAC, Ogg Vorbis and Opus, and the
// INFO list of WAV files, in the one vocabulary of Vorbis comments.
#include "tools/audio/Tags.h"

#include <sndfile.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/infotag.h>
#include <taglib/opusfile.h>
#include <taglib/tfilestream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tools/audio/Formats.h"
#include "tools/system/ToolError.h"

namespace vorlanix::tool {

namespace {

// INFO fields and the Vorbis comment fields of the same meaning, the first of an INFO field the one it is
// read as (ENCODER, as FFmpeg names the software, is written as ISFT too); any other INFO field keeps its own
// name.
constexpr struct {
    const char* info;
    const char* vorbis;
} kInfoNames[] = {
    {"INAM", "TITLE"},  {"IART", "ARTIST"},       {"IPRD", "ALBUM"},     {"ICMT", "COMMENT"},
    {"IGNR", "GENRE"},  {"ICRD", "DATE"},         {"ITRK", "TRACKNUMBER"}, {"ICOP", "COPYRIGHT"},
    {"ISFT", "SOFTWARE"}, {"ILNG", "LANGUAGE"},   {"ISFT", "ENCODER"},
};

// The fields that libsndfile's strings hold, in every container that has strings.
constexpr const char* kLibsndfileNames[] = {"TITLE", "COPYRIGHT", "SOFTWARE", "ARTIST",      "COMMENT",
                                            "DATE",  "ALBUM",     "LICENSE",  "TRACKNUMBER", "GENRE"};

std::string vorbisNameOfInfo(const std::string& id)
{
    for (const auto& entry : kInfoNames) {
        if (id == entry.info) return entry.vorbis;
    }
    return id;
}

// The INFO field of a Vorbis name: its counterpart, or the name itself where it is made as INFO fields are
// (I and three letters or digits: ISRC, IENG, ...); empty where INFO has no field for it.
std::string infoNameOfVorbis(const std::string& name)
{
    for (const auto& entry : kInfoNames) {
        if (name == entry.vorbis) return entry.info;
    }
    const bool infoLike = name.size() == 4 && name[0] == 'I' && std::all_of(name.begin(), name.end(), [](char c) {
                              return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                          });
    return infoLike ? name : std::string();
}

bool isValidUtf8(const TagLib::ByteVector& data)
{
    std::size_t i = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t size = data.size();
    while (i < size) {
        const unsigned char lead = bytes[i];
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > size) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// INFO text as files hold it: UTF-8 where it is valid UTF-8, else Latin-1 (the text of most WAV files that
// are not ASCII). Written in Latin-1 where every character has a place there, else in UTF-8, so that no
// character is lost.
class InfoText final : public TagLib::RIFF::Info::StringHandler {
public:
    TagLib::String parse(const TagLib::ByteVector& data) const override
    {
        TagLib::ByteVector text = data;
        const int end = text.find('\0');
        if (end >= 0) text.resize(static_cast<unsigned int>(end));
        return TagLib::String(text, isValidUtf8(text) ? TagLib::String::UTF8 : TagLib::String::Latin1);
    }
    TagLib::ByteVector render(const TagLib::String& text) const override
    {
        return text.isLatin1() ? text.data(TagLib::String::Latin1) : text.data(TagLib::String::UTF8);
    }
};

void useInfoText()
{
    static const InfoText handler;
    static const bool set = (TagLib::RIFF::Info::Tag::setStringHandler(&handler), true);
    (void)set;
}

enum class Kind { None, Flac, Vorbis, Opus, Wav };

Kind kindOf(int format)
{
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_FLAC: return Kind::Flac;
    case SF_FORMAT_OGG:
        if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS) return Kind::Vorbis;
        if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS) return Kind::Opus;
        return Kind::None;
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX: return Kind::Wav;
    default: return Kind::None;
    }
}

std::string utf8(const TagLib::String& text)
{
    return text.to8Bit(true);
}

void readXiph(TagLib::Ogg::XiphComment* comment, Tags& tags)
{
    if (comment == nullptr) return;
    for (const auto& [name, values] : comment->fieldListMap()) {
        for (const auto& value : values) tags.fields.emplace_back(utf8(name.upper()), utf8(value));
    }
    for (const TagLib::FLAC::Picture* picture : comment->pictureList()) {
        const TagLib::ByteVector body = picture->render();
        tags.pictures.emplace_back(body.data(), body.size());
    }
}

// A picture from a FLAC picture block's body; null where it does not parse.
std::unique_ptr<TagLib::FLAC::Picture> pictureOf(const std::string& body)
{
    auto picture = std::make_unique<TagLib::FLAC::Picture>();
    if (!picture->parse(TagLib::ByteVector(body.data(), static_cast<unsigned int>(body.size())))) return nullptr;
    return picture;
}

void writeXiph(TagLib::Ogg::XiphComment* comment, const Tags& tags, bool pictures)
{
    comment->removeAllFields();
    for (const auto& [name, value] : tags.fields) {
        comment->addField(TagLib::String(name, TagLib::String::UTF8), TagLib::String(value, TagLib::String::UTF8),
                          false);
    }
    comment->removeAllPictures();
    if (!pictures) return;
    for (const auto& body : tags.pictures) {
        if (auto picture = pictureOf(body)) comment->addPicture(picture.release());
    }
}

// The tags of an Ogg file of TagLib's type `OggFile` (Vorbis or Opus), read or written.
template <class OggFile>
bool readOgg(const std::string& path, Tags& tags)
{
    OggFile file(path.c_str(), false);
    if (!file.isValid()) return false;
    readXiph(file.tag(), tags);
    return true;
}

template <class OggFile>
bool writeOgg(TagLib::IOStream* stream, const Tags& tags)
{
    OggFile file(stream, false);
    if (!file.isValid()) return false;
    writeXiph(file.tag(), tags, true);
    return file.save();
}

std::string listed(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

std::string pictures(std::size_t count)
{
    return count == 1 ? "a picture" : std::to_string(count) + " pictures";
}

}  // namespace

Tags readTags(const std::string& path, int format)
{
    Tags tags;
    const Kind kind = kindOf(format);
    if (kind == Kind::None) return tags;
    useInfoText();
    switch (kind) {
    case Kind::Flac: {
        TagLib::FLAC::File file(path.c_str(), false);
        if (!file.isValid()) return tags;
        readXiph(file.xiphComment(false), tags);
        // Pictures of their own blocks (those in the comment itself came with it).
        for (const TagLib::FLAC::Picture* picture : file.pictureList()) {
            const TagLib::ByteVector body = picture->render();
            tags.pictures.emplace_back(body.data(), body.size());
        }
        break;
    }
    case Kind::Vorbis:
        if (!readOgg<TagLib::Ogg::Vorbis::File>(path, tags)) return tags;
        break;
    case Kind::Opus:
        if (!readOgg<TagLib::Ogg::Opus::File>(path, tags)) return tags;
        break;
    case Kind::Wav: {
        TagLib::RIFF::WAV::File file(path.c_str(), false);
        if (!file.isValid()) return tags;
        if (file.hasInfoTag()) {
            for (const auto& [id, text] : file.InfoTag()->fieldListMap()) {
                const std::string name(id.data(), id.size());
                if (!text.isEmpty()) tags.fields.emplace_back(vorbisNameOfInfo(name), utf8(text));
            }
        }
        break;
    }
    case Kind::None: break;
    }
    tags.found = true;
    return tags;
}

Tags tagsOfStrings(const std::vector<std::pair<int, std::string>>& strings)
{
    Tags tags;
    tags.found = true;
    for (const auto& [kind, text] : strings) {
        const int index = kind == SF_STR_GENRE ? 9 : kind - SF_STR_TITLE;
        if (index >= 0 && index < 10) tags.fields.emplace_back(kLibsndfileNames[index], text);
    }
    return tags;
}

bool writesTags(int format)
{
    return kindOf(format) != Kind::None;
}

void writeTags(int descriptor, int format, const Tags& tags, const std::string& name)
{
    useInfoText();
    const int own = ::dup(descriptor);  // TagLib's stream closes what it is given
    if (own < 0) throw ToolError(kExitOutput, "cannot write the tags of " + name + ": " + std::strerror(errno));
    TagLib::FileStream stream(own, false);
    bool saved = false;
    switch (kindOf(format)) {
    case Kind::Flac: {
        TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        if (!file.isValid()) break;
        writeXiph(file.xiphComment(true), tags, false);
        file.removePictures();
        for (const auto& body : tags.pictures) {
            if (auto picture = pictureOf(body)) file.addPicture(picture.release());
        }
        saved = file.save();
        break;
    }
    case Kind::Vorbis: saved = writeOgg<TagLib::Ogg::Vorbis::File>(&stream, tags); break;
    case Kind::Opus: saved = writeOgg<TagLib::Ogg::Opus::File>(&stream, tags); break;
    case Kind::Wav: {
        TagLib::RIFF::WAV::File file(&stream, false);
        if (!file.isValid()) break;
        TagLib::RIFF::Info::Tag* info = file.InfoTag();
        std::vector<std::string> written;
        for (const auto& [field, value] : tags.fields) {
            const std::string id = infoNameOfVorbis(field);
            if (id.empty() || std::find(written.begin(), written.end(), id) != written.end()) continue;
            written.push_back(id);
            info->setFieldText(TagLib::ByteVector(id.c_str(), 4), TagLib::String(value, TagLib::String::UTF8));
        }
        saved = written.empty() || file.save(TagLib::RIFF::WAV::File::Info, TagLib::File::StripNone);
        break;
    }
    case Kind::None: saved = true; break;
    }
    if (!saved) throw ToolError(kExitOutput, "cannot write " + name + ": its tags could not be written");
}

std::vector<std::string> tagsLeftOut(int format, const Tags& tags, bool written)
{
    const bool info = written && kindOf(format) == Kind::Wav;
    const std::string container = majorFormatName(format);
    std::vector<std::string> unheld;    // fields the output has no place for
    std::vector<std::string> repeated;  // fields of which it holds only the first value
    std::vector<std::string> held;
    const auto add = [](std::vector<std::string>& names, const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    for (const auto& field : tags.fields) {
        if (written && !info) continue;
        const std::string id = info ? infoNameOfVorbis(field.first) : field.first;
        const bool has = info ? !id.empty()
                              : std::any_of(std::begin(kLibsndfileNames), std::end(kLibsndfileNames),
                                            [&](const char* known) { return id == known; });
        if (!has) add(unheld, field.first);
        else if (std::find(held.begin(), held.end(), id) != held.end()) add(repeated, field.first);
        else held.push_back(id);
    }
    std::vector<std::string> notes;
    const std::string what = info ? container + " INFO has no field for " : container + " output gets only "
                                                                          "libsndfile's ten strings (title, artist, ...), none for ";
    if (!unheld.empty()) notes.push_back(what + listed(unheld) + ": left out");
    if (!repeated.empty()) notes.push_back(container + " holds one value of each tag: the further values of " +
                                           listed(repeated) + " are left out");
    if (!tags.pictures.empty() && (info || !written)) {
        notes.push_back(container + " holds no cover art here: " + pictures(tags.pictures.size()) + " left out");
    }
    return notes;
}

}  // namespace vorlanix::tool
