/*
 * Reads the tags of WAV, AIFF and FLAC inputs through TagLib into a TagSet and writes such a set
 * into an MP4 file. Each From function starts from an empty set; for WAV and AIFF, ID3 is laid
 * over the format's own texts with Overlay. Freeform items should pass WritableItem or
 * DropUnwritable before WriteToMp4, which refuses a bad name outright but leaves out a value its
 * item cannot hold. WriteToMp4 checks the file, sets the items, saves, closes and then compares
 * what reads back with what was set.
 */
#include "m4a_encode/tags.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <algorithm>
#include <memory>

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/tfilestream.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include "m4a_encode/text.h"

namespace tags {
namespace {

// An item outside the standard ones is keyed by this prefix and its name. The colon separates the
// parts, which is why CheckFreeformName refuses one inside a name.
const char kFreeformPrefix[] = "----:com.apple.iTunes:";
// The gapless numbers the writer put there; nothing from the tags may replace them.
const char kGaplessName[] = "iTunSMPB";

const size_t kLargestCover = 64u << 20;

std::string Utf8(const TagLib::String& s) { return s.to8Bit(true); }
TagLib::String FromUtf8(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

// The lengths must match before any character is compared, so the index stays in range for both.
// The casts matter: tolower is undefined for the negative values a plain char gives for UTF-8
// bytes.
bool EqualNoCase(const std::string& a, const char* b) {
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Several values of one field become one text, and empty ones leave no separator behind: "A", "",
// "B" gives "A; B".
std::string Joined(const TagLib::StringList& values) {
    std::string out;
    for (const TagLib::String& v : values) {
        std::string text = Utf8(v);
        if (text.empty()) continue;
        if (!out.empty()) out += "; ";
        out += text;
    }
    return out;
}

bool PictureKind(const uint8_t* data, size_t size, Picture::Kind* kind) {
    static const uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF};
    static const uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (size >= sizeof kJpeg && memcmp(data, kJpeg, sizeof kJpeg) == 0) {
        *kind = Picture::Kind::Jpeg;
        return true;
    }
    if (size >= sizeof kPng && memcmp(data, kPng, sizeof kPng) == 0) {
        *kind = Picture::Kind::Png;
        return true;
    }
    return false;
}

// Pictures of other formats are left behind: the MP4 item holds JPEG and PNG only.
void AddPicture(const TagLib::ByteVector& bytes, bool front, std::vector<Picture>* covers,
                size_t* fronts) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    Picture p;
    if (!PictureKind(data, bytes.size(), &p.kind)) return;
    p.front = front;
    p.data.assign(data, data + bytes.size());
    // Front covers stay ahead of the rest in the order they came: with a back cover stored and
    // *fronts at 0, fronts F1 and F2 give F1, F2, back. One counter must therefore serve every
    // call that adds to the same list.
    if (front) {
        covers->insert(covers->begin() + long(*fronts), std::move(p));
        ++*fronts;
    } else {
        covers->push_back(std::move(p));
    }
}

// A text without a total leaves the stored one standing: "5" sets the number only, "5/12" sets
// both.
void SetNumberPair(const std::string& text, unsigned* number, unsigned* total) {
    unsigned n = 0, t = 0;
    if (!ParseNumberPair(text, &n, &t)) return;  // "A1" and the like: not a number to carry
    *number = n;
    if (t) *total = t;
}

// Takes a plain count such as "12"; a pair like "3/12" is not a total and changes nothing.
void SetTotal(const std::string& text, unsigned* total) {
    unsigned n = 0, t = 0;
    if (ParseNumberPair(text, &n, &t) && t == 0) *total = n;
}

// --- WAV ---

bool IsUtf8(const TagLib::ByteVector& bytes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* end = p + bytes.size();
    while (p < end) {
        unsigned c = *p++;
        // The lead byte tells how many bytes follow: 0x41 none, 0xC3 one, 0xE2 two, 0xF0 three. A
        // continuation byte such as 0x80 cannot lead and gives -1.
        int more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (more < 0 || (more == 1 && c < 0xC2) || end - p < more) return false;
        unsigned first = more ? *p : 0x80;
        // The second byte has a narrower range after some lead bytes. This shuts out overlong
        // forms (E0, F0), surrogates (ED) and code points past U+10FFFF (F4).
        if ((c == 0xE0 && first < 0xA0) || (c == 0xED && first > 0x9F) ||
            (c == 0xF0 && first < 0x90) || (c == 0xF4 && first > 0x8F) || c > 0xF4)
            return false;
        for (; more > 0; --more)
            if ((*p++ & 0xC0) != 0x80) return false;
    }
    return true;
}

// INFO texts carry no encoding: newer writers store UTF-8, older ones the Windows code page.
// Text that is not UTF-8 is taken as Latin-1 rather than cut short.
class InfoText : public TagLib::RIFF::Info::StringHandler {
public:
    TagLib::String parse(const TagLib::ByteVector& data) const override {
        TagLib::ByteVector text = data;
        // The text ends at its first zero byte; whatever follows must not reach the encoding test
        // or the tag.
        int end = text.find('\0');
        if (end >= 0) text.resize(unsigned(end));
        return TagLib::String(text, IsUtf8(text) ? TagLib::String::UTF8 : TagLib::String::Latin1);
    }
    TagLib::ByteVector render(const TagLib::String& s) const override {
        return s.data(TagLib::String::UTF8);
    }
};

// TagLib keeps one handler for the whole process: set once, before the first WAV is read.
void UseInfoText() {
    // TagLib keeps the pointer and not a copy, so the handler has to be static. The initialisation
    // of `set` makes the call happen once, even with several threads arriving together.
    static InfoText handler;
    static const bool set = (TagLib::RIFF::Info::Tag::setStringHandler(&handler), true);
    (void)set;
}

// ITRK is preferred to IPRT: IPRT counts only while no track number is known, whereas ITRK
// overwrites one. Empty texts are skipped, so they cannot clear a field.
void ReadInfo(const TagLib::RIFF::Info::Tag& info, TagSet* out) {
    const TagLib::RIFF::Info::FieldListMap fields = info.fieldListMap();
    for (const auto& field : fields) {
        const std::string id(field.first.data(), field.first.size());
        const std::string text = Utf8(field.second);
        if (text.empty()) continue;
        if (id == "INAM") out->title = text;
        else if (id == "IART") out->artist = text;
        else if (id == "IPRD") out->album = text;
        else if (id == "IGNR") out->genre = text;
        else if (id == "ICRD") out->date = text;
        else if (id == "ICMT") out->comment = text;
        else if (id == "ITRK" || (id == "IPRT" && out->track == 0))
            SetNumberPair(text, &out->track, &out->trackTotal);
    }
}

// Uses the first frame of the kind. A text frame can carry several values, which are joined; a
// frame of another class gives its own text form.
std::string FrameText(const TagLib::ID3v2::Tag& tag, const char* id) {
    const TagLib::ID3v2::FrameList& frames = tag.frameListMap()[id];
    if (frames.isEmpty()) return std::string();
    auto* text = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(frames.front());
    return text ? Joined(text->fieldList()) : Utf8(frames.front()->toString());
}

// Assigns title, artist and the like without looking at what they held, so an absent frame would
// blank them. Callers hand in a fresh set and lay it over their own with Overlay.
void ReadId3(const TagLib::ID3v2::Tag& tag, TagSet* out) {
    out->title = FrameText(tag, "TIT2");
    out->artist = FrameText(tag, "TPE1");
    out->album = FrameText(tag, "TALB");
    out->albumArtist = FrameText(tag, "TPE2");
    out->genre = Utf8(tag.genre());  // resolves the numbered genres of older tags
    out->date = FrameText(tag, "TDRC");
    out->composer = FrameText(tag, "TCOM");
    SetNumberPair(FrameText(tag, "TRCK"), &out->track, &out->trackTotal);
    SetNumberPair(FrameText(tag, "TPOS"), &out->disc, &out->discTotal);

    // The comment without a description is the user's; described ones are other programs'
    // notes (iTunNORM and the like).
    for (TagLib::ID3v2::Frame* f : tag.frameListMap()["COMM"]) {
        auto* comm = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(f);
        if (comm && comm->description().isEmpty() && !comm->text().isEmpty()) {
            out->comment = Utf8(comm->text());
            break;
        }
    }
    for (TagLib::ID3v2::Frame* f : tag.frameListMap()["TXXX"]) {
        auto* txxx = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(f);
        if (!txxx) continue;
        const std::string name = Utf8(txxx->description());
        TagLib::StringList values = txxx->fieldList();
        if (!values.isEmpty()) values.erase(values.begin());  // the description itself
        const std::string value = Joined(values);
        if (name.empty() || value.empty() || EqualNoCase(name, kGaplessName)) continue;
        out->freeform.emplace_back(name, value);
    }
    size_t fronts = 0;
    for (TagLib::ID3v2::Frame* f : tag.frameListMap()["APIC"]) {
        auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(f);
        if (!apic) continue;
        AddPicture(apic->picture(), apic->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover,
                   &out->covers, &fronts);
    }
}

bool ReadWav(TagLib::IOStream* stream, TagSet* out) {
    // The handler must be in place before the File below, whose constructor already parses the
    // tags.
    UseInfoText();
    TagLib::RIFF::WAV::File file(stream, false);
    if (!file.isValid()) return false;
    if (file.hasInfoTag()) ReadInfo(*file.InfoTag(), out);
    // INFO gives the base and ID3 goes over it: where both have a title ID3's wins, and what only
    // INFO knows remains.
    if (file.hasID3v2Tag()) {
        TagSet id3;
        ReadId3(*file.ID3v2Tag(), &id3);
        Overlay(out, id3);
    }
    return true;
}

// --- AIFF ---

// The text chunks of an AIFF or AIFF-C file (NAME, AUTH, ANNO, "(c) "), ASCII by the format's
// own definition; each read once, the first of a kind counting.
void ReadAiffText(TagLib::IOStream* stream, TagSet* out) {
    stream->seek(0);
    const TagLib::ByteVector head = stream->readBlock(12);
    if (head.size() < 12) return;
    // The form's size leaves out its own 8-byte header, hence the 8. The smaller of that end and
    // the real length bounds the walk, so a declared size past the file's end is cut back.
    const long end = long(std::min<unsigned long>(head.toUInt(4, true) + 8UL,
                                                  static_cast<unsigned long>(stream->length())));
    for (long at = 12; at + 8 <= end;) {
        stream->seek(at);
        const TagLib::ByteVector chunk = stream->readBlock(8);
        if (chunk.size() < 8) return;
        const unsigned size = chunk.toUInt(4, true);
        if (size > unsigned(end - at - 8)) return;
        const TagLib::ByteVector id = chunk.mid(0, 4);
        std::string* item = id == "NAME"   ? &out->title
                            : id == "AUTH" ? &out->artist
                            : id == "ANNO" ? &out->comment
                                           : nullptr;
        const bool copyright = id == "(c) ";
        if ((item && item->empty()) || copyright) {
            TagLib::ByteVector body = stream->readBlock(size);
            const int zero = body.find('\0');
            if (zero >= 0) body.resize(unsigned(zero));
            const std::string text = Utf8(TagLib::String(body, TagLib::String::Latin1));
            if (item) *item = text;
            else if (!text.empty()) out->freeform.emplace_back("COPYRIGHT", text);
        }
        // A body of 5 bytes moves the walk on by 8 + 5 + 1 = 14.
        at += 8 + long(size) + long(size & 1);  // chunks are padded to even sizes
    }
}

// Succeeds even when TagLib finds the file invalid, because the text chunks were read without it.
// The seek is needed since that walk leaves the stream wherever it stopped.
bool ReadAiff(TagLib::IOStream* stream, TagSet* out) {
    ReadAiffText(stream, out);
    stream->seek(0);
    TagLib::RIFF::AIFF::File file(stream, false);
    if (file.isValid() && file.hasID3v2Tag()) {
        TagSet id3;
        ReadId3(*file.tag(), &id3);
        Overlay(out, id3);
    }
    return true;
}

// --- FLAC ---

// Fields that describe the FLAC file itself rather than the music: wrong for the AAC file.
bool DescribesTheSource(const std::string& name) {
    static const char* const kNames[] = {
        "ENCODER",
        "ENCODED-BY",
        "ENCODEDBY",
        "ENCODED_BY",
        "ENCODING",
        "ENCODERSETTINGS",
        "WAVEFORMATEXTENSIBLE_CHANNEL_MASK",
        "METADATA_BLOCK_PICTURE",
        "COVERART",
        "COVERARTMIME",
        kGaplessName,
    };
    for (const char* n : kNames)
        if (EqualNoCase(name, n)) return true;
    return false;
}

// The names players read ReplayGain under in MP4 files are lower case.
std::string ItemName(const std::string& name) {
    // 11 is the length of the prefix. ReadXiph passes names in upper case, so
    // REPLAYGAIN_TRACK_GAIN becomes replaygain_track_gain and other names stay upper case.
    if (name.compare(0, 11, "REPLAYGAIN_") != 0) return name;
    std::string lower = name;
    for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
    return lower;
}

void ReadXiph(const TagLib::Ogg::XiphComment& xiph, TagSet* out) {
    // These wait until all fields are seen, because the fields come in the map's order:
    // TOTALTRACKS sorts before TRACKNUMBER, whose own total would otherwise replace it.
    std::string trackTotal, discTotal, description;
    for (const auto& field : xiph.fieldListMap()) {
        const std::string name = Utf8(field.first.upper());
        const std::string value = Joined(field.second);
        if (value.empty()) continue;
        if (name == "TITLE") out->title = value;
        else if (name == "ARTIST") out->artist = value;
        else if (name == "ALBUM") out->album = value;
        else if (name == "ALBUMARTIST" || name == "ALBUM ARTIST") out->albumArtist = value;
        else if (name == "GENRE") out->genre = value;
        else if (name == "DATE") out->date = value;
        else if (name == "COMMENT") out->comment = value;
        else if (name == "DESCRIPTION") description = value;
        else if (name == "COMPOSER") out->composer = value;
        else if (name == "TRACKNUMBER") SetNumberPair(value, &out->track, &out->trackTotal);
        else if (name == "TRACKTOTAL" || name == "TOTALTRACKS") trackTotal = value;
        else if (name == "DISCNUMBER") SetNumberPair(value, &out->disc, &out->discTotal);
        else if (name == "DISCTOTAL" || name == "TOTALDISCS") discTotal = value;
        else if (!DescribesTheSource(name)) out->freeform.emplace_back(ItemName(name), value);
    }
    if (out->comment.empty()) out->comment = description;
    // A separate total wins over the one in the number: TRACKNUMBER "3/10" with TRACKTOTAL "12"
    // gives 3 of 12. Without a number it is dropped, as SetItems writes no item for a track of 0.
    if (out->track) SetTotal(trackTotal, &out->trackTotal);
    if (out->disc) SetTotal(discTotal, &out->discTotal);
}

bool ReadFlac(TagLib::IOStream* stream, TagSet* out) {
    TagLib::FLAC::File file(stream, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!file.isValid()) return false;
    // Counts over both picture sources, the comment's and the file's own blocks, so a front cover
    // from the second still goes ahead of other pictures from the first.
    size_t fronts = 0;
    if (file.hasXiphComment()) {
        TagLib::Ogg::XiphComment* xiph = file.xiphComment();
        ReadXiph(*xiph, out);
        for (TagLib::FLAC::Picture* p : xiph->pictureList())
            AddPicture(p->data(), p->type() == TagLib::FLAC::Picture::FrontCover, &out->covers,
                       &fronts);
    }
    for (TagLib::FLAC::Picture* p : file.pictureList())
        AddPicture(p->data(), p->type() == TagLib::FLAC::Picture::FrontCover, &out->covers,
                   &fronts);
    return true;
}

// An input this program holds open (a file, stdin given a file, or a pipe's WAV kept in the
// run's folder), as TagLib reads it: read-only, at offsets of its own. Past 2 GiB it has no length,
// as TagLib's own files have none here.
class HandleStream : public TagLib::IOStream {
public:
    explicit HandleStream(HANDLE file) : file_(file) {
        LARGE_INTEGER size;
        // long is 32 bits on Windows, so a larger length could not be represented. It stays 0
        // instead, and readBlock then returns nothing.
        if (GetFileSizeEx(file, &size) && size.QuadPart <= 0x7FFFFFFF)
            length_ = long(size.QuadPart);
    }
    TagLib::FileName name() const override { return TagLib::FileName(L"stdin"); }
    TagLib::ByteVector readBlock(unsigned long length) override {
        if (position_ >= length_) return TagLib::ByteVector();
        unsigned long n = std::min<unsigned long>(length,
                                                  static_cast<unsigned long>(length_ - position_));
        TagLib::ByteVector out(static_cast<unsigned int>(n), '\0');
        // The read starts at position_ whatever the handle's own pointer says. ReadFile still
        // moves that pointer on a synchronous handle, so whoever reads the file next has to seek
        // first, as sndfile_input's Open does.
        OVERLAPPED at = {};
        at.Offset = DWORD(position_);
        DWORD got = 0;
        if (!ReadFile(file_, out.data(), DWORD(n), &got, &at)) got = 0;
        out.resize(got);
        position_ += long(got);
        return out;
    }
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return true; }
    void seek(long offset, Position p) override {
        // Added up in 64 bits, because two 32-bit longs can overflow, then held between 0 and
        // 0x7FFFFFFF. A place past the end is allowed and reads as empty.
        long long base = p == Beginning ? 0 : p == Current ? position_ : length_;
        long long to = base + offset;
        position_ = to < 0 ? 0 : to > 0x7FFFFFFF ? 0x7FFFFFFF : long(to);
    }
    long tell() const override { return position_; }
    long length() override { return length_; }
    void truncate(long) override {}

private:
    HANDLE file_;
    long length_ = 0;
    long position_ = 0;
};

// The tags of an input open as `file`, as `read` finds them; a file it cannot parse (RF64,
// damaged) gives an empty set: the audio reader has the last word on whether it is usable.
bool ReadTags(void* file, bool (*read)(TagLib::IOStream*, TagSet*), TagSet* tags,
              std::string* error) {
    try {
        *tags = TagSet();
        HandleStream stream(file);
        // A separate set takes the results, so a parser that gives up halfway leaves *tags empty
        // and not half filled.
        TagSet found;
        if (read(&stream, &found)) *tags = std::move(found);
        return true;
    } catch (const std::bad_alloc&) {
        *error = "out of memory";
    } catch (...) {
        *error = "an unexpected failure";
    }
    return false;
}

// The file as saved holds exactly these items, with the same values.
bool ReadsBack(const wchar_t* path, const TagLib::MP4::ItemMap& wanted) {
    TagLib::FileStream stream(path, true);
    if (!stream.isOpen()) return false;
    TagLib::MP4::File file(&stream, false);
    if (!file.isValid() || !file.tag()) return false;
    const TagLib::MP4::ItemMap& items = file.tag()->itemMap();
    if (items.size() != wanted.size()) return false;
    for (const auto& want : wanted) {
        if (!items.contains(want.first)) return false;
        const TagLib::MP4::Item& got = items[want.first];
        if (got.toStringList() != want.second.toStringList()) return false;
        // The number fields share storage: only the pairs' are defined for these items.
        // TagLib reads them back as signed 16-bit numbers: 32768 to 65535 come back negative.
        if (want.first == "trkn" || want.first == "disk") {
            // A total of 40000 comes back as -25536, and both have 40000 in their low 16 bits.
            if ((got.toIntPair().first & 0xFFFF) != (want.second.toIntPair().first & 0xFFFF) ||
                (got.toIntPair().second & 0xFFFF) != (want.second.toIntPair().second & 0xFFFF))
                return false;
        }
        const TagLib::MP4::CoverArtList a = got.toCoverArtList(), b = want.second.toCoverArtList();
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if (i->format() != j->format() || i->data() != j->data()) return false;
    }
    return true;
}

// The tags and the file can go together: every freeform name is one, and TagLib's offsets
// reach the whole file.
bool Taggable(const wchar_t* path, const std::string& name, const TagSet& tags,
              std::string* error) {
    // These checks come before the file is opened for writing, so a refused set leaves it as it
    // was.
    for (const auto& item : tags.freeform) {
        const FreeformName check = CheckFreeformName(item.first);
        if (check == FreeformName::EmptyOrColon) {
            *error = "the tag name \"" + item.first + "\" is empty or holds a colon";
            return false;
        }
        if (check == FreeformName::Gapless) {
            *error = "the tag " + item.first + " holds the gapless numbers and cannot be set";
            return false;
        }
    }
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &attributes)) {
        *error = "cannot tag " + name + ": " + text::SystemText(GetLastError());
        return false;
    }
    // The shift binds tighter than the or, so the halves join into one 64-bit size. The limit lies
    // below the 2 GiB where a 32-bit long ends, and the tags still add to the file.
    const int64_t size = int64_t(attributes.nFileSizeHigh) << 32 | attributes.nFileSizeLow;
    if (size > kLargestTaggable) {
        *error = "cannot tag " + name + ": files past 1.75 GiB are left untagged";
        return false;
    }
    return true;
}

// The four-character codes --tag takes, as the property names TagLib maps them by.
struct Code {
    const char* code;  // Latin-1, as the MP4 item's name
    const char* property;
};
constexpr Code kCodes[] = {
    {"\251nam", "TITLE"},    {"\251ART", "ARTIST"},     {"\251alb", "ALBUM"},
    {"aART", "ALBUMARTIST"}, {"\251cmt", "COMMENT"},    {"\251gen", "GENRE"},
    {"\251day", "DATE"},     {"\251wrt", "COMPOSER"},   {"\251grp", "GROUPING"},
    {"\251lyr", "LYRICS"},   {"cpil", "COMPILATION"},   {"tmpo", "BPM"},
    {"cprt", "COPYRIGHT"},   {"soal", "ALBUMSORT"},     {"soaa", "ALBUMARTISTSORT"},
    {"soar", "ARTISTSORT"},  {"sonm", "TITLESORT"},     {"soco", "COMPOSERSORT"},
    {"pgap", "GAPLESSPLAYBACK"},
};

// The property a name stands for ("" for none): a code of kCodes, or a name TagLib maps to an
// MP4 item, in any case.
std::string PropertyOf(const std::string& name) {
    const TagLib::String given = FromUtf8(name);
    for (const Code& code : kCodes)
        if (given == TagLib::String(code.code, TagLib::String::Latin1)) return code.property;
    // TagLib's map of names is asked by trial: setProperties returns what it could not place, so
    // an empty answer means there is an item for the name. The value "1" suits number, flag and
    // text items alike, and the scratch tag is thrown away.
    TagLib::MP4::Tag scratch;
    TagLib::PropertyMap one;
    one.insert(given, TagLib::StringList(TagLib::String("1")));
    if (!scratch.setProperties(one).isEmpty()) return std::string();
    return Utf8(given.upper());
}

// strtoul would take a sign, spaces or trailing text, so ItemValue tests with this first.
bool Digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The value as its property's item holds it: whole numbers for the number items (a BPM of
// "120.4" as 120), 0 or 1 for the flags; false when it cannot be.
bool ItemValue(const std::string& property, const std::string& value, std::string* held) {
    *held = value;
    if (property == "BPM" || property == "MOVEMENTNUMBER" || property == "MOVEMENTCOUNT" ||
        property == "TVEPISODE" || property == "TVSEASON") {
        // Splits off the decimals, which must be digits too: "5." is refused, so value[dot + 1]
        // exists when it is looked at.
        const size_t dot = value.find('.');
        const std::string whole = value.substr(0, dot);
        if (!Digits(whole) || whole.size() > 5 ||
            (dot != std::string::npos && !Digits(value.substr(dot + 1))))
            return false;
        unsigned long n = strtoul(whole.c_str(), nullptr, 10);
        // Rounds by the first decimal: "120.4" gives 120 and "120.5" gives 121. As this can lift
        // 65535.5 to 65536, the range test follows it.
        if (dot != std::string::npos && value[dot + 1] >= '5') ++n;
        *held = std::to_string(n);
        return n <= 65535;
    }
    if (property == "COMPILATION" || property == "GAPLESSPLAYBACK" || property == "PODCAST" ||
        property == "SHOWWORKMOVEMENT")
        return value == "0" || value == "1";
    if (property == "TRACKNUMBER" || property == "DISCNUMBER") {
        unsigned n, t;
        return ParseNumberPair(value, &n, &t);
    }
    return true;
}

// The longest item name taken: longer ones are no tag a player shows.
constexpr size_t kLongestName = 255;

// Every item set in `tags`, and the encoder's, into `tag`; the items of other names stay.
void SetItems(const TagSet& tags, const std::string& encoder, TagLib::MP4::Tag* tag) {
    auto text = [&](const TagLib::String& key, const std::string& value) {
        if (!value.empty()) tag->setItem(key, TagLib::StringList(FromUtf8(value)));
    };
    text("\251nam", tags.title);
    text("\251ART", tags.artist);
    text("\251alb", tags.album);
    text("aART", tags.albumArtist);
    text("\251gen", tags.genre);
    text("\251day", tags.date);
    text("\251cmt", tags.comment);
    text("\251wrt", tags.composer);
    text("\251too", encoder);
    if (tags.track) tag->setItem("trkn", TagLib::MP4::Item(int(tags.track), int(tags.trackTotal)));
    if (tags.disc) tag->setItem("disk", TagLib::MP4::Item(int(tags.disc), int(tags.discTotal)));
    // Named items go where players read them, through TagLib's own map of names to items.
    TagLib::PropertyMap properties = tag->properties();
    // `properties` was read after the items above were set and must hold them: setProperties
    // removes mapped items that its map lacks. A name no property stands for goes in as an item of
    // its own, and a value that does not fit its item is left out without a report.
    for (const auto& item : tags.freeform) {
        const std::string property = PropertyOf(item.first);
        std::string value;
        if (property.empty()) text(FromUtf8(kFreeformPrefix + item.first), item.second);
        else if (ItemValue(property, item.second, &value))
            properties.replace(FromUtf8(property), TagLib::StringList(FromUtf8(value)));
    }
    tag->setProperties(properties);
    // Without covers in the set those in the file stay; otherwise the new list replaces them all.
    if (tags.covers.empty()) return;
    TagLib::MP4::CoverArtList covers;
    for (const Picture& p : tags.covers)
        covers.append(
            TagLib::MP4::CoverArt(p.kind == Picture::Kind::Png ? TagLib::MP4::CoverArt::PNG
                                                               : TagLib::MP4::CoverArt::JPEG,
                                  TagLib::ByteVector(reinterpret_cast<const char*>(p.data.data()),
                                                     unsigned(p.data.size()))));
    tag->setItem("covr", covers);
}

}  // namespace

bool TagSet::empty() const {
    return title.empty() && artist.empty() && album.empty() && albumArtist.empty() &&
           genre.empty() && date.empty() && comment.empty() && composer.empty() && track == 0 &&
           trackTotal == 0 && disc == 0 && discTotal == 0 && freeform.empty() && covers.empty();
}

// Both numbers are parsed before either is stored, so a false return leaves the outputs alone.
// "3/12" gives 3 and 12, "3" gives 3 and 0, while "3/", "/12" and "A1" are refused.
bool ParseNumberPair(const std::string& text, unsigned* number, unsigned* total) {
    // Digits only, no sign or space; no allocation, so nothing can throw into the host.
    auto parse = [](const char* from, const char* to, unsigned* value) {
        // At most five digits, so the sum ends at 99999 and cannot overflow. Leading zeros count
        // towards them: "03" is 3, but "000003" is refused.
        if (from == to || to - from > 5) return false;
        unsigned v = 0;
        for (const char* c = from; c != to; ++c) {
            if (*c < '0' || *c > '9') return false;
            v = v * 10 + unsigned(*c - '0');
        }
        // 0 means unset in a TagSet, and the item's fields have 16 bits.
        if (v == 0 || v > 65535) return false;
        *value = v;
        return true;
    };
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* slash = std::find(begin, end, '/');
    unsigned n = 0, t = 0;
    if (!parse(begin, slash, &n)) return false;
    if (slash != end && !parse(slash + 1, end, &t)) return false;
    *number = n;
    *total = t;
    return true;
}

// Runs the name and value tests of Taggable and SetItems ahead of writing, and adds the length
// limit, so a caller can say what is wrong instead of losing the value unseen.
bool WritableItem(const std::string& name, const std::string& value, std::string* why) {
    if (CheckFreeformName(name) != FreeformName::Ok) {
        *why = "the name cannot hold a colon nor be iTunSMPB";
        return false;
    }
    if (name.size() > kLongestName) {
        *why = "the name is longer than 255 bytes";
        return false;
    }
    std::string held;
    const std::string property = PropertyOf(name);
    if (!property.empty() && !ItemValue(property, value, &held)) {
        *why = "its item cannot hold \"" + value + "\"";
        return false;
    }
    return true;
}

// Filters the freeform items and lists the names it removed, in their order; the reasons in `why`
// are not passed on. erase gives the next item, so the loop steps forward itself only past one
// that is kept.
void DropUnwritable(TagSet* tags, std::vector<std::string>* dropped) {
    std::string why;
    auto& items = tags->freeform;
    for (auto item = items.begin(); item != items.end();) {
        if (WritableItem(item->first, item->second, &why)) {
            ++item;
            continue;
        }
        dropped->push_back(item->first);
        item = items.erase(item);
    }
}

// A colon would break the key that SetItems builds. The gapless name is caught in any case, so
// "itunsmpb" is refused as well.
FreeformName CheckFreeformName(const std::string& name) {
    if (name.empty() || name.find(':') != std::string::npos) return FreeformName::EmptyOrColon;
    return EqualNoCase(name, kGaplessName) ? FreeformName::Gapless : FreeformName::Ok;
}

bool LoadCover(const wchar_t* path, Picture* picture, std::string* error) {
    try {
        FILE* f = _wfopen(path, L"rb");
        if (!f) {
            // Taken at once, since building the message makes further calls that may change the
            // last error.
            const DWORD why = GetLastError();
            *error = "cannot open the cover " + text::Utf8(path) + ": " + text::SystemText(why);
            return false;
        }
        std::unique_ptr<FILE, int (*)(FILE*)> closer(f, fclose);
        std::vector<uint8_t> data;
        uint8_t buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
            if (data.size() + n > kLargestCover) {
                *error = "the cover " + text::Utf8(path) + " is larger than 64 MiB";
                return false;
            }
            data.insert(data.end(), buffer, buffer + n);
        }
        // fread returns 0 at the end and on an error alike; ferror tells them apart.
        if (ferror(f)) {
            *error = "cannot read the cover " + text::Utf8(path);
            return false;
        }
        Picture p;
        if (!PictureKind(data.data(), data.size(), &p.kind)) {
            *error = "the cover " + text::Utf8(path) + " is neither a JPEG nor a PNG image";
            return false;
        }
        p.data = std::move(data);
        *picture = std::move(p);
        return true;
    } catch (...) {
        *error = "no memory for the cover " + text::Utf8(path);
        return false;
    }
}

// Reads `bytes` at `offset` of `file`; false unless all of them came.
bool ReadAt(HANDLE file, uint64_t offset, void* out, uint32_t bytes) {
    // The offset goes with the request, split into two halves, so chunks past 4 GiB can be reached
    // and the walk needs no seek.
    OVERLAPPED at = {};
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    return ReadFile(file, out, bytes, &got, &at) && got == bytes;
}

// Put together byte by byte, so the pointer needs no alignment. The casts keep a top byte of 0x80
// or more from shifting into the sign of an int.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | uint64_t(Le32(p + 4)) << 32; }

// A WAV file's tag chunks (LIST, id3) with its format chunk, walked by their sizes and copied
// into a small RIFF file in `small`: TagLib then parses them from memory, wherever they lie in
// the input, also past 2 GiB (where TagLib's own offsets end) and in RF64 files (which it does
// not read). False when the walk finds no such layout.
bool TagChunks(HANDLE file, TagLib::ByteVector* small) {
    constexpr uint32_t kMostChunkBytes = 64u << 20;  // a tag chunk holds a cover at the most
    LARGE_INTEGER size;
    uint8_t head[12];
    if (!GetFileSizeEx(file, &size) || !ReadAt(file, 0, head, 12)) return false;
    const bool rf64 = memcmp(head, "RF64", 4) == 0 || memcmp(head, "BW64", 4) == 0;
    if ((!rf64 && memcmp(head, "RIFF", 4) != 0) || memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    const uint64_t end = uint64_t(size.QuadPart);
    uint64_t dataSize64 = 0;
    TagLib::ByteVector chunks;
    bool format = false;
    for (uint64_t at = 12; at + 8 <= end;) {
        uint8_t chunk[8];
        if (!ReadAt(file, at, chunk, 8)) break;
        uint64_t bytes = Le32(chunk + 4);
        const bool data = memcmp(chunk, "data", 4) == 0;
        if (memcmp(chunk, "ds64", 4) == 0 && bytes >= 16) {
            // ds64 starts with the 8-byte RIFF size, and the data size follows at offset 8. The
            // chunk comes before data, so the value is known when it is needed.
            uint8_t ds64[16];
            if (!ReadAt(file, at + 8, ds64, 16)) break;
            dataSize64 = Le64(ds64 + 8);
        }
        // 0xFFFFFFFF says the true size is in ds64, and the walk needs that size to step over the
        // samples to tags behind them.
        if (data && rf64 && bytes == 0xFFFFFFFF) bytes = dataSize64;
        // A length left open (a WAV written to a pipe): the samples run to the end.
        if (data && (bytes == 0 || bytes == 0xFFFFFFFF || at + 8 + bytes > end)) break;
        const bool fmt = memcmp(chunk, "fmt ", 4) == 0;
        const bool tag = memcmp(chunk, "LIST", 4) == 0 || memcmp(chunk, "id3 ", 4) == 0 ||
                         memcmp(chunk, "ID3 ", 4) == 0;
        if ((fmt || tag) && bytes <= kMostChunkBytes && at + 8 + bytes <= end) {
            TagLib::ByteVector body(static_cast<unsigned int>(bytes), '\0');
            if (!ReadAt(file, at + 8, body.data(), uint32_t(bytes))) break;
            chunks.append(TagLib::ByteVector(reinterpret_cast<const char*>(chunk), 8));
            chunks.append(body);
            if (bytes & 1) chunks.append('\0');
            format = format || fmt;
        }
        // A 16-byte fmt chunk at 12 puts the next at 12 + 8 + 16 = 36; odd sizes add a pad byte.
        at += 8 + bytes + (bytes & 1);
    }
    // No format chunk counts as no WAV layout; FromWav then gives TagLib the input itself.
    if (!format) return false;
    // RIFF, the chunks, and an empty data chunk.
    const uint32_t riff = 4 + chunks.size() + 8;
    small->clear();
    small->append(TagLib::ByteVector("RIFF", 4));
    small->append(TagLib::ByteVector::fromUInt(riff, false));
    small->append(TagLib::ByteVector("WAVE", 4));
    small->append(chunks);
    small->append(TagLib::ByteVector("data", 4));
    small->append(TagLib::ByteVector::fromUInt(0, false));
    return true;
}

// Tries the small copy in memory first and falls back to the whole input through ReadTags. Once
// the copy was made there is no second try: if TagLib rejects it, the set is empty and the call
// still succeeds.
bool FromWav(void* file, TagSet* tags, std::string* error) {
    try {
        TagLib::ByteVector small;
        if (TagChunks(static_cast<HANDLE>(file), &small)) {
            *tags = TagSet();
            TagLib::ByteVectorStream stream(small);
            TagSet found;
            if (ReadWav(&stream, &found)) *tags = std::move(found);
            return true;
        }
    } catch (const std::bad_alloc&) {
        *error = "out of memory";
        return false;
    } catch (...) {
        *error = "an unexpected failure";
        return false;
    }
    return ReadTags(file, ReadWav, tags, error);
}

bool FromAiff(void* file, TagSet* tags, std::string* error) {
    return ReadTags(file, ReadAiff, tags, error);
}

bool FromFlac(void* file, TagSet* tags, std::string* error) {
    return ReadTags(file, ReadFlac, tags, error);
}

void Overlay(TagSet* base, const TagSet& over) {
    auto text = [](std::string* b, const std::string& o) {
        if (!o.empty()) *b = o;
    };
    text(&base->title, over.title);
    text(&base->artist, over.artist);
    text(&base->album, over.album);
    text(&base->albumArtist, over.albumArtist);
    text(&base->genre, over.genre);
    text(&base->date, over.date);
    text(&base->comment, over.comment);
    text(&base->composer, over.composer);
    // Number and total are one item (trkn, disk): "--track 5" means track 5 of unknown.
    if (over.track) {
        // Track 3 of 12 overlaid with track 5 and no total becomes 5 of 0, not 5 of 12.
        base->track = over.track;
        base->trackTotal = over.trackTotal;
    }
    if (over.disc) {
        base->disc = over.disc;
        base->discTotal = over.discTotal;
    }
    for (const auto& item : over.freeform) {
        // Names match without regard to case and keep the base's place and spelling; only the
        // value is replaced.
        auto same = std::find_if(base->freeform.begin(), base->freeform.end(),
                                 [&](const std::pair<std::string, std::string>& b) {
                                     return _stricmp(b.first.c_str(), item.first.c_str()) == 0;
                                 });
        if (same != base->freeform.end()) same->second = item.second;
        else base->freeform.push_back(item);
    }
    base->covers.insert(base->covers.end(), over.covers.begin(), over.covers.end());
}

bool WriteToMp4(const wchar_t* path, const TagSet& tags, const std::string& encoder,
                std::string* error) {
    std::string name;
    try {
        name = text::Utf8(path);
        if (!Taggable(path, name, tags, error)) return false;
        // TagLib does not report a failed write (a full disk): the items must read back,
        // once the file is closed.
        TagLib::MP4::ItemMap wanted;
        {
            // This block ends before ReadsBack so that both objects are destroyed and the file is
            // closed. `file` is declared after `stream`, on which it works, and so goes first.
            TagLib::FileStream stream(path, false);
            // TagLib falls back to opening read-only when writing is not allowed, so being open is
            // not enough.
            if (!stream.isOpen() || stream.readOnly()) {
                *error = "cannot open " + name + " for tagging";
                return false;
            }
            TagLib::MP4::File file(&stream, false);
            if (!file.isValid() || !file.tag()) {
                *error = "cannot tag " + name + ": not an MP4 file TagLib can read";
                return false;
            }
            SetItems(tags, encoder, file.tag());
            // Copied after SetItems and before the save, so it covers the items that were in the
            // file already as well as the new ones.
            wanted = file.tag()->itemMap();
            if (!file.save()) {
                *error = "cannot write the tags into " + name;
                return false;
            }
        }
        if (!ReadsBack(path, wanted)) {
            *error = "cannot write the tags into " + name + ": they do not read back";
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        *error = "cannot tag " + name + ": out of memory";
    } catch (...) {
        *error = "cannot tag " + name + ": an unexpected failure";
    }
    return false;
}

}  // namespace tags
