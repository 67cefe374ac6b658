// A file's tags beyond libsndfile's ten strings, read and written with TagLib: every Vorbis comment field
// of FLAC, Ogg Vorbis and Opus (repeated and custom ones included) and their cover art, and every field of
// a WAV file's INFO list.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorlanix::tool {

// Tags in one vocabulary, that of Vorbis comments: field names in upper case (the names are ASCII and
// case-insensitive), text in UTF-8, in the file's order, a name as often as the file repeats it. A WAV INFO
// field becomes the Vorbis name of the same meaning (INAM: TITLE, ...), or its own four letters.
struct Tags {
    bool found = false;  // read from the file (a regular file in a format TagLib reads)
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> pictures;  // cover art, each as a FLAC picture block's body
};

// The tags of the file at `path`, of libsndfile format `format`; none found for other formats, or for a
// file TagLib cannot parse.
Tags readTags(const std::string& path, int format);

// libsndfile's strings (SF_STR_ kinds) as tags of their Vorbis names.
Tags tagsOfStrings(const std::vector<std::pair<int, std::string>>& strings);

// Whether writeTags() writes the tags of a file of `format` (FLAC, Ogg Vorbis, Opus, WAV): libsndfile is then
// given no strings, and the tags are written into the finished file.
bool writesTags(int format);

// Writes `tags` into the finished file open on `descriptor` (for reading and writing; it stays open) of
// `format`, replacing what libsndfile wrote there. Throws ToolError (output) where they cannot be written.
void writeTags(int descriptor, int format, const Tags& tags, const std::string& name);

// Notes of what of `tags` a file of `format` does not hold: `written` by writeTags() (WAV INFO: one value per
// field, the fields it has a name for, no cover art), or given only libsndfile's strings.
std::vector<std::string> tagsLeftOut(int format, const Tags& tags, bool written);

}  // namespace vorlanix::tool
