// Tags of a track: gathered from the input's own tags and the command line, written into the
// finished MP4 file as iTunes-style items in moov/udta/meta/ilst. Items already there (the
// gapless numbers) stay; the samples do not move.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace tags {

struct Picture {
    enum class Kind { Jpeg, Png };
    Kind kind = Kind::Jpeg;
    std::vector<uint8_t> data;
};

// Text in UTF-8; an empty text or a zero number is "not set".
struct TagSet {
    std::string title, artist, album, albumArtist, genre, date, comment, composer;
    unsigned track = 0, trackTotal = 0, disc = 0, discTotal = 0;
    std::vector<std::pair<std::string, std::string>> freeform;  // NAME=VALUE, in order
    std::vector<Picture> covers;

    bool empty() const;
};

// "N" or "N/M", positive numbers below 65536 (what the trkn and disk items hold).
bool ParseNumberPair(const std::string& text, unsigned* number, unsigned* total);

// A cover from a file: JPEG or PNG, known by its first bytes.
bool LoadCover(const wchar_t* path, Picture* picture, std::string* error);

// The tags of an input file: a WAV file's LIST/INFO chunk and its "id3 " chunk (ID3v2 over
// INFO where both have an item), a FLAC file's Vorbis comments and pictures (the front cover
// first). A file without tags gives an empty set; false only when the file cannot be read.
bool ReadFromInput(const wchar_t* path, TagSet* tags, std::string* error);

// Every item set in `over` replaces the same item of `base`; freeform items by name, covers
// as a whole.
void Overlay(TagSet* base, const TagSet& over);

// Writes `tags` and the encoder item (©too) into the MP4 file at `path`; existing items of
// other names are kept. False with a sentence for the user in `*error`.
bool WriteToMp4(const wchar_t* path, const TagSet& tags, const std::string& encoder,
                std::string* error);

}  // namespace tags
