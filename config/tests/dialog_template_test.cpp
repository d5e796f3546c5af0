// Dialog template 102 as the bytes in the built plug-in: loaded the way a resource editor sees
// it (as a data file, no code run) and parsed here, independently of the dialog manager.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace m4atest {
namespace {

// A name-or-ordinal field: 0x0000 none, 0xFFFF then an ordinal, otherwise UTF-16 text.
struct NameOrOrdinal {
    // Both an absent field and an empty string leave this false with empty text, so a caller tells
    // them apart from an ordinal only by this flag.
    bool ordinal = false;
    uint16_t value = 0;
    std::string text;
};

// Holds an item of either template format. The id is 32 bits wide for the extended one; a classic
// 16-bit id is zero-extended, so 0xFFFF is kept as 65535, not -1.
struct TemplateItem {
    uint32_t style = 0, exStyle = 0, id = 0;
    int16_t x = 0, y = 0, cx = 0, cy = 0;
    NameOrOrdinal windowClass, title;
    uint16_t extraBytes = 0;
};

struct DialogTemplate {
    bool extended = false;  // DLGTEMPLATEEX
    uint32_t style = 0, exStyle = 0;
    int16_t x = 0, y = 0, cx = 0, cy = 0;
    NameOrOrdinal menu, windowClass;
    std::string title;
    // Stays 0, and the typeface empty, when the style lacks DS_SETFONT, because the font fields
    // are then not in the bytes at all.
    uint16_t pointSize = 0;
    std::string typeface;
    std::vector<TemplateItem> items;
};

// Reads a template from a resource's bytes; every read is bounds-checked.
class TemplateReader {
public:
    // The bytes are borrowed and must outlive the reader. What Parse stores in the template is
    // copied, so the result does not depend on them.
    TemplateReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

    // Works in one forward pass from at_, which is not rewound, so use a fresh reader and a fresh
    // template for each call: texts and items are appended. On false the template is partly filled
    // and may end with a truncated item.
    bool Parse(DialogTemplate* t) {
        // A classic template has its style in these four bytes, the extended one the words 1 and
        // 0xFFFF. The size test must come first, since Peek16 does not check bounds.
        t->extended = size_ >= 4 && Peek16(0) == 1 && Peek16(2) == 0xFFFF;
        uint16_t count = 0;
        if (t->extended) {
            uint32_t helpId = 0;
            // The signature was only peeked at, so it still has to be stepped over. The extended
            // header then gives the extended style before the style, the reverse of the classic
            // order.
            Skip(4);
            Read32(&helpId);
            Read32(&t->exStyle);
            Read32(&t->style);
        } else {
            Read32(&t->style);
            Read32(&t->exStyle);
        }
        Read16(&count);
        ReadS16(&t->x), ReadS16(&t->y), ReadS16(&t->cx), ReadS16(&t->cy);
        ReadNameOrOrdinal(&t->menu);
        ReadNameOrOrdinal(&t->windowClass);
        ReadText(&t->title);
        if (t->style & DS_SETFONT) {
            Read16(&t->pointSize);
            if (t->extended) Skip(4);  // weight, italic, charset
            ReadText(&t->typeface);
        }
        // The count comes from the data and may be as high as 65535. Testing ok_ stops at the
        // first failed item instead of appending empty ones up to that count.
        for (uint16_t i = 0; i < count && ok_; ++i) {
            TemplateItem item;
            // Items start on a 4-byte boundary, while the texts and extra bytes before them can
            // end off one. Without this step every later field would be read from the wrong
            // offset.
            Align4();
            if (t->extended) {
                uint32_t helpId = 0;
                Read32(&helpId);
                Read32(&item.exStyle);
                Read32(&item.style);
            } else {
                Read32(&item.style);
                Read32(&item.exStyle);
            }
            ReadS16(&item.x), ReadS16(&item.y), ReadS16(&item.cx), ReadS16(&item.cy);
            if (t->extended) {
                Read32(&item.id);
            } else {
                uint16_t id = 0;
                Read16(&id);
                item.id = id;
            }
            ReadNameOrOrdinal(&item.windowClass);
            ReadNameOrOrdinal(&item.title);
            Read16(&item.extraBytes);
            Skip(item.extraBytes);
            t->items.push_back(item);
        }
        return ok_;
    }

private:
    // Little-endian: the bytes 02 01 give 0x0102. The caller must have made sure that at + 2 does
    // not pass the size.
    uint16_t Peek16(size_t at) const { return uint16_t(bytes_[at] | bytes_[at + 1] << 8); }
    void Skip(size_t n) {
        if (at_ + n > size_) ok_ = false;
        else at_ += n;
    }
    // Counted from the start of the template, not from the memory address. At offset 6 it skips 2;
    // at offset 8 the inner result is 4, which the outer remainder turns into 0.
    void Align4() { Skip((4 - at_ % 4) % 4); }
    void Read16(uint16_t* v) {
        *v = 0;
        // A failed read leaves the value 0 and the position unchanged, so callers can go on
        // without testing each field.
        if (at_ + 2 > size_) { ok_ = false; return; }
        *v = Peek16(at_);
        at_ += 2;
    }
    void ReadS16(int16_t* v) {
        uint16_t u = 0;
        Read16(&u);
        *v = int16_t(u);
    }
    // The low half comes first. If only two bytes remain, they are consumed as the low half and
    // the read still fails.
    void Read32(uint32_t* v) {
        uint16_t lo = 0, hi = 0;
        Read16(&lo);
        Read16(&hi);
        *v = uint32_t(lo) | uint32_t(hi) << 16;
    }
    void ReadText(std::string* text) {
        // The comma expression reads a unit before each test, so the terminator is consumed but
        // not appended. A failed read also ends the loop. Each UTF-16 unit from 0x80 up becomes
        // one '?', so a surrogate pair gives two.
        for (uint16_t c = 0; Read16(&c), ok_ && c != 0;)
            *text += c < 0x80 ? char(c) : '?';
    }
    void ReadNameOrOrdinal(NameOrOrdinal* n) {
        uint16_t first = 0;
        // Peeks without advancing, because any value but 0xFFFF is already the first unit of the
        // text. A 0x0000 thus goes to ReadText, which consumes it and leaves the text empty. At
        // the end of the data first stays 0 and ReadText records the failure.
        if (at_ + 2 <= size_) first = Peek16(at_);
        if (first == 0xFFFF) {
            Skip(2);
            n->ordinal = true;
            Read16(&n->value);
        } else {
            ReadText(&n->text);
        }
    }

    const uint8_t* bytes_;
    size_t size_;
    size_t at_ = 0;
    // Once false it stays false, even if a later, shorter read fits, so Parse can report a failure
    // anywhere with this one flag.
    bool ok_ = true;
};

// The predefined window classes as template ordinals.
constexpr uint16_t kButton = 0x0080, kStatic = 0x0082, kComboBox = 0x0085;

// Loads and parses the template anew for each test, so the tests share no state.
class DialogTemplateBytes : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dll = DistDir() + "\\enc_m4a.dll";
        module_ = LoadLibraryExA(dll.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module_, nullptr) << dll;
        HRSRC found = FindResourceA(module_, MAKEINTRESOURCEA(102), RT_DIALOG);
        ASSERT_NE(found, nullptr) << "no RT_DIALOG 102";
        HGLOBAL loaded = LoadResource(module_, found);
        ASSERT_NE(loaded, nullptr);
        // Points into the loaded module and is valid only until FreeLibrary. The reader is done
        // with it before SetUp returns.
        const auto* bytes = static_cast<const uint8_t*>(LockResource(loaded));
        TemplateReader reader(bytes, SizeofResource(module_, found));
        ASSERT_TRUE(reader.Parse(&t_)) << "template runs past its resource";
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when the module may not have been
        // loaded.
        if (module_) FreeLibrary(module_);
    }

    HMODULE module_ = nullptr;
    DialogTemplate t_;
};

TEST_F(DialogTemplateBytes, IsAHiddenChildPageWithoutFrameOrCaption) {
    // Controls without an identifier carry 0xFFFF in a 16-bit field: the classic template.
    EXPECT_FALSE(t_.extended);
    EXPECT_EQ(t_.style & WS_CHILD, DWORD(WS_CHILD));
    EXPECT_EQ(t_.style & DS_CONTROL, DWORD(DS_CONTROL));
    EXPECT_EQ(t_.style & DS_SETFONT, DWORD(DS_SETFONT));
    EXPECT_EQ(t_.style & WS_VISIBLE, 0u) << "the host shows the page";
    // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so this rules out a plain border as well.
    EXPECT_EQ(t_.style & WS_CAPTION, 0u);
    EXPECT_EQ(t_.style, DWORD(WS_CHILD | DS_CONTROL | DS_SETFONT)) << std::hex << t_.style;
    EXPECT_EQ(t_.exStyle, 0u);
    // Positions and sizes are in dialog units, which scale with the font, not in pixels.
    EXPECT_EQ(t_.cx, 255);
    EXPECT_EQ(t_.cy, 167);
    EXPECT_FALSE(t_.menu.ordinal);
    EXPECT_EQ(t_.menu.text, "") << "no menu";
    EXPECT_FALSE(t_.windowClass.ordinal);
    EXPECT_EQ(t_.windowClass.text, "") << "the default dialog class";
    EXPECT_EQ(t_.title, "");
    EXPECT_EQ(t_.pointSize, 8);
    EXPECT_EQ(t_.typeface, "MS Sans Serif");
}

// The original seven controls keep their places; the profile's label and list come after them,
// inside the group box and below its last line of text.
TEST_F(DialogTemplateBytes, HoldsTheControlsInTabOrder) {
    constexpr uint32_t kStaticText = WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT;
    // One row per control, in template order, which is also the tab order. For the combo boxes cy
    // includes the dropped-down list, which is why it is much larger than the closed box.
    struct Expected {
        uint16_t windowClass;
        uint32_t id;
        int16_t x, y, cx, cy;
        uint32_t style;
        const char* text;  // null: our own credit line, only required to be there
    } expected[] = {
        {kComboBox, 1000, 87, 14, 38, 98,
         WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST, ""},
        {kStatic, 1006, 129, 17, 16, 8, kStaticText, "kbps"},
        {kStatic, 1004, 6, 17, 80, 8, kStaticText, "Bitrate:"},
        {kButton, 0xFFFF, 0, 0, 255, 166, WS_CHILD | WS_VISIBLE | BS_GROUPBOX,
         "MP4 (AAC) Encoder Options"},
        {kStatic, 0xFFFF, 6, 37, 243, 10, kStaticText,
         "This format will generate files compatible with other MP4 AAC applications."},
        {kStatic, 0xFFFF, 6, 53, 232, 17, kStaticText, nullptr},
        {kStatic, 0xFFFF, 6, 77, 212, 8, kStaticText, nullptr},
        {kStatic, 1007, 6, 97, 80, 8, kStaticText, "Profile:"},
        {kComboBox, 1008, 87, 94, 64, 60,
         WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST, ""},
        {kStatic, 1009, 6, 115, 80, 8, kStaticText, "Mode:"},
        {kComboBox, 1010, 87, 112, 88, 72,
         WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWNLIST, ""},
    };
    // Has to be a fatal assertion: the loop runs over the parsed items and indexes expected with
    // the same number, so an extra item would read past the array.
    ASSERT_EQ(t_.items.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < t_.items.size(); ++i) {
        const TemplateItem& item = t_.items[i];
        const Expected& e = expected[i];
        SCOPED_TRACE("control " + std::to_string(i));
        EXPECT_TRUE(item.windowClass.ordinal);
        EXPECT_EQ(item.windowClass.value, e.windowClass);
        EXPECT_EQ(item.id, e.id);
        EXPECT_EQ(item.x, e.x);
        EXPECT_EQ(item.y, e.y);
        EXPECT_EQ(item.cx, e.cx);
        EXPECT_EQ(item.cy, e.cy);
        EXPECT_EQ(item.style, e.style) << std::hex << item.style;
        EXPECT_EQ(item.exStyle, 0u);
        EXPECT_FALSE(item.title.ordinal);
        // The null test also keeps a null pointer from being compared with a std::string.
        if (e.text) EXPECT_EQ(item.title.text, e.text);
        else EXPECT_GE(item.title.text.size(), 20u) << item.title.text;
        EXPECT_EQ(item.extraBytes, 0);
    }
}

}  // namespace
}  // namespace m4atest
