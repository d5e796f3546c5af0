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
    bool front = false;  // the front cover, as the input says
    std::vector<uint8_t> data;
};

// Text in UTF-8; an empty text or a zero number is "not set".
struct TagSet {
    std::string title, artist, album, albumArtist, genre, date, comment, composer;
    unsigned track = 0, trackTotal = 0, disc = 0, discTotal = 0;
    // NAME=VALUE, in order: a property name (LYRICS, COMPILATION, MUSICBRAINZ_TRACKID...) goes
    // to the item players read for it, a four-character code (cpil) to that item, and any
    // other name to a freeform item of that name.
    std::vector<std::pair<std::string, std::string>> freeform;
    std::vector<Picture> covers;

    bool empty() const;
};

// "N" or "N/M", positive numbers below 65536 of at most 5 digits (what the trkn and disk items
// hold); *total 0 without "/M". For the input's tags and the command line alike.
bool ParseNumberPair(const std::string& text, unsigned* number, unsigned* total);

// Whether a freeform item may be named `name`: not empty and without a colon (the colon would
// end the name where the file keeps it), and not the gapless item (iTunSMPB, any ASCII case),
// which holds the encoder's numbers. For --tag and for the items written alike.
enum class FreeformName { Ok, EmptyOrColon, Gapless };
FreeformName CheckFreeformName(const std::string& name);

// A cover from a file: JPEG or PNG, known by its first bytes.
bool LoadCover(const wchar_t* path, Picture* picture, std::string* error);

// The tags of an input file of one kind, open as `file` (a HANDLE, left open) and read at
// offsets of its own; the input kinds' table (input.h) picks the reader. A WAV file's:
// its LIST/INFO chunk and its "id3 " chunk (ID3v2 over INFO where both have an item). A FLAC
// file's: its Vorbis comments and pictures (the front cover first; pictures other than JPEG
// and PNG left out). A file without tags, or one TagLib cannot parse (RF64, past 2 GiB), gives
// an empty set; false only when reading failed, with why in `*error` ("out of memory").
bool FromWav(void* file, TagSet* tags, std::string* error);
bool FromFlac(void* file, TagSet* tags, std::string* error);
// An AIFF or AIFF-C file's: its ID3 chunk over its NAME, AUTH, ANNO and "(c) " chunks (the
// last as the freeform item COPYRIGHT).
bool FromAiff(void* file, TagSet* tags, std::string* error);

// Every item set in `over` replaces the same item of `base`; a number and its total as one
// (the trkn and disk items), named items by name (in any case); covers are added.
void Overlay(TagSet* base, const TagSet& over);

// The input's items that have no MP4 form are taken out of `tags`, each named in
// `*dropped` ("MY:NAME"): a name that is empty, holds a colon, is too long or is the gapless
// item's, or a value its item cannot hold (BPM=fast). The command line's are refused instead.
void DropUnwritable(TagSet* tags, std::vector<std::string>* dropped);

// What a name of --tag is: fine, or why not (as CheckFreeformName), or a value its item
// cannot hold.
bool WritableItem(const std::string& name, const std::string& value, std::string* why);

// TagLib keeps file offsets in a `long`, 32 bits here: past this a save would corrupt the
// file. The margin leaves room for the items themselves.
constexpr int64_t kLargestTaggable = 0x7FFFFFFFLL - (256LL << 20);

// Writes `tags` and the encoder item (©too) into the MP4 file at `path`; existing items of
// other names are kept, the samples stay where they are. False with a sentence for the user
// in `*error`: a freeform name that is empty, holds a colon or is the gapless item's; a file
// past 1.75 GiB (TagLib's offsets are 32-bit here); a file TagLib cannot read or save.
bool WriteToMp4(const wchar_t* path, const TagSet& tags, const std::string& encoder,
                std::string* error);

}  // namespace tags
