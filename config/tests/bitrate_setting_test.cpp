// The bitrate setting through the plug-in's SetConfigItem export, checked against the bytes of
// the configuration file itself.
#include "contracts/config_file.h"
#include "tests/support/plugin_fixture.h"

namespace m4atest {
namespace {

constexpr char kDefaultRecord[] = "00F40100F5";  // 128000

class BitrateSetting : public PluginWithIni {
protected:
    void WriteIni(const std::string& text) const { ASSERT_TRUE(WriteWholeFile(ini_, text)); }
};

struct ItemCase {
    const char* item;
    const char* value;
    const char* record;  // what the file holds afterwards, starting from no entry
};

TEST_F(BitrateSetting, SetConfigItemParsesKilobitsAndStoresTheRecord) {
    const ItemCase cases[] = {
        {"bitrate", "192", "00EE0200F0"},
        {"BITRATE", "192", "00EE0200F0"},
        {"BiTrAtE", "192", "00EE0200F0"},
        {"bitrate", "320", "00E20400E6"},
        {"bitrate", " 96kbps", "0077010078"},
        {"bitrate", "\t\n\v\f\r 64", "00FA0000FA"},
        {"bitrate", "+64", "00FA0000FA"},
        {"bitrate", "-64", "0006FFFF04"},
        {"bitrate", "12x34", "E02E00000E"},
        {"bitrate", "abc", "0000000000"},
        {"bitrate", "", "0000000000"},
        {"bitrate", "-", "0000000000"},
        {"bitrate", "+-5", "0000000000"},
        {"bitrate", "- 5", "0000000000"},
        {"bitrate", "0", "0000000000"},
        // Past 2147483 kbit/s the product wraps in 32 bits; so does the number itself.
        {"bitrate", "2147484", "60010080E1"},
        {"bitrate", "4294967297", "E8030000EB"},
        // Other names write back what was loaded: the default, as there was no entry.
        {"bitrates", "192", kDefaultRecord},
        {"bitrat", "192", kDefaultRecord},
        {"", "192", kDefaultRecord},
        {"bitrate ", "192", kDefaultRecord},
        // Bytes a locale-aware compare might fold to 'i' or 'I' are not letters here.
        {"b\xCDtrate", "192", kDefaultRecord},
        {"b\xFDtrate", "192", kDefaultRecord},
        {"b\xEDTRATE", "192", kDefaultRecord},
    };
    for (const ItemCase& c : cases) {
        DeleteFileA(ini_.c_str());
        EXPECT_EQ(plugin_.setConfigItem(kFormatM4a, c.item, c.value, ini_.c_str()), 1) << c.item;
        EXPECT_EQ(Record(), c.record) << "item '" << c.item << "' value '" << c.value << "'";
    }
}

TEST_F(BitrateSetting, OtherItemWritesBackWhatTheFileHeld) {
    struct {
        const char* entry;
        const char* after;
    } cases[] = {
        {"00EE0200F0", "00EE0200F0"},    // 192000 loads as itself
        {"0000000000", "0000000000"},    // a stored 0 is a value, not a missing entry
        {"00EE0200", kDefaultRecord},    // too short
        {"00EE0200FG", kDefaultRecord},  // not a hex digit
        {"00EE0200F1", kDefaultRecord},  // wrong checksum
        {"", kDefaultRecord},
    };
    for (const auto& c : cases) {
        WriteIni(std::string("[other]\r\nkey=1\r\n[audio_mp4]\r\nconf=") + c.entry + "\r\n");
        EXPECT_EQ(plugin_.setConfigItem(kFormatM4a, "quality", "5", ini_.c_str()), 1);
        EXPECT_EQ(Record(), c.after) << "entry " << c.entry;
        EXPECT_EQ(IniValue(ini_, "other", "key"), "1");
    }

    WriteIni("[other]\r\nkey=1\r\n");
    plugin_.setConfigItem(kFormatM4a, "quality", "5", ini_.c_str());
    EXPECT_EQ(Record(), kDefaultRecord) << "no section yields the default";
}

// Item "profile" stores the profile's name in lower case, anything else as lc, and the bitrate
// record is written back as for every item; item "bitrate" leaves the profile alone.
TEST_F(BitrateSetting, SetConfigItemStoresTheProfileAndWritesTheBitrateBack) {
    const struct {
        const char* item;
        const char* value;
        const char* profile;  // the entry afterwards
    } cases[] = {
        {"profile", "lc", "lc"},
        {"profile", "he", "he"},
        {"profile", "hev2", "hev2"},
        {"profile", "auto", "auto"},
        {"PROFILE", "HE", "he"},
        {"Profile", "HeV2", "hev2"},
        {"profile", "AUTO", "auto"},
        {"profile", "LC", "lc"},
        {"profile", "he-aac", "lc"},
        {"profile", "hev", "lc"},
        {"profile", " he", "lc"},
        {"profile", "he ", "lc"},
        {"profile", "", "lc"},
        {"profile", "2", "lc"},
        {"profile", "h\xC9", "lc"},  // no locale folds this to 'e'
        {"profiles", "he", "hev2"},  // not the item: the stored profile stays
        {"bitrate", "he", "hev2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.item) + " = '" + c.value + "'");
        WriteIni("[audio_mp4]\r\nconf=00EE0200F0\r\nprofile=hev2\r\n");
        EXPECT_EQ(plugin_.setConfigItem(kFormatM4a, c.item, c.value, ini_.c_str()), 1);
        EXPECT_EQ(IniValue(ini_, config_file::kSection, config_file::kProfileKey), c.profile);
        EXPECT_EQ(Record(), lstrcmpA(c.item, config_file::kBitrateItem) ? "00EE0200F0" : "0000000000");
    }

    // No entry at all: the profile is written, and so is the default bitrate.
    DeleteFileA(ini_.c_str());
    EXPECT_EQ(plugin_.setConfigItem(kFormatM4a, config_file::kProfileItem, "he", ini_.c_str()), 1);
    EXPECT_EQ(IniValue(ini_, config_file::kSection, config_file::kProfileKey), "he");
    EXPECT_EQ(Record(), kDefaultRecord);

    EXPECT_EQ(plugin_.setConfigItem(kFormatPcm, config_file::kProfileItem, "lc", ini_.c_str()), 0);
    EXPECT_EQ(IniValue(ini_, config_file::kSection, config_file::kProfileKey), "he") << "another format stores nothing";
}

// Item "mode" stores cbr or vbr1 .. vbr5 in lower case, anything else as cbr, and writes the
// bitrate back; other items leave the mode alone.
TEST_F(BitrateSetting, SetConfigItemStoresTheMode) {
    const struct {
        const char* item;
        const char* value;
        const char* mode;  // the entry afterwards
    } cases[] = {
        {"mode", "cbr", "cbr"},    {"mode", "vbr1", "vbr1"},    {"mode", "vbr5", "vbr5"},
        {"MODE", "VBR3", "vbr3"},  {"Mode", "Cbr", "cbr"},      {"mode", "vbr0", "cbr"},
        {"mode", "vbr6", "cbr"},   {"mode", "3", "cbr"},        {"mode", " vbr3", "cbr"},
        {"mode", "vbr3 ", "cbr"},  {"mode", "", "cbr"},         {"modes", "vbr1", "vbr4"},
        {"profile", "he", "vbr4"}, {"bitrate", "vbr1", "vbr4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.item) + " = '" + c.value + "'");
        WriteIni("[audio_mp4]\r\nconf=00EE0200F0\r\nmode=vbr4\r\n");
        EXPECT_EQ(plugin_.setConfigItem(kFormatM4a, c.item, c.value, ini_.c_str()), 1);
        EXPECT_EQ(IniValue(ini_, config_file::kSection, config_file::kModeKey), c.mode);
        EXPECT_EQ(Record(),
                  lstrcmpA(c.item, config_file::kBitrateItem) ? "00EE0200F0" : "0000000000");
    }
    DeleteFileA(ini_.c_str());
    EXPECT_EQ(plugin_.setConfigItem(kFormatM4a, config_file::kModeItem, "vbr2", ini_.c_str()), 1);
    EXPECT_EQ(IniValue(ini_, config_file::kSection, config_file::kModeKey), "vbr2");
    EXPECT_EQ(Record(), kDefaultRecord);
    EXPECT_EQ(plugin_.setConfigItem(kFormatPcm, config_file::kModeItem, "cbr", ini_.c_str()), 0);
    EXPECT_EQ(IniValue(ini_, config_file::kSection, config_file::kModeKey), "vbr2");
}

TEST_F(BitrateSetting, NoPathStoresNothing) {
    EXPECT_EQ(plugin_.setConfigItem(kFormatM4a, config_file::kBitrateItem, "192", nullptr), 1);
    EXPECT_EQ(plugin_.setConfigItem(kFormatM4a, "other", "1", nullptr), 1);
    EXPECT_EQ(plugin_.setConfigItem(kFormatM4a, config_file::kProfileItem, "he", nullptr), 1);
    EXPECT_EQ(plugin_.setConfigItem(kFormatM4a, config_file::kModeItem, "vbr3", nullptr), 1);
    // A null path must not fall through to the system's own profile file.
    for (const char* key :
         {config_file::kBitrateKey, config_file::kProfileKey, config_file::kModeKey}) {
        char text[32] = "";
        GetProfileStringA(config_file::kSection, key, "", text, sizeof text);
        EXPECT_STREQ(text, "") << key;
    }
    EXPECT_FALSE(FileExists(ini_));
}

TEST_F(BitrateSetting, WrongFormatTouchesNothing) {
    const std::string before = "[audio_mp4]\r\nconf=00EE0200F0\r\n";
    WriteIni(before);
    for (uint32_t format : {kFormatPcm, kFormatAac, 0u, 0x2061346Du /* "m4a " */}) {
        EXPECT_EQ(plugin_.setConfigItem(format, config_file::kBitrateItem, "64", ini_.c_str()), 0);
        std::string after;
        ASSERT_TRUE(ReadWholeFile(ini_, &after));
        EXPECT_EQ(after, before);
    }
    EXPECT_EQ(plugin_.setConfigItem(kFormatPcm, config_file::kBitrateItem, "64", Path("absent.ini").c_str()), 0);
    EXPECT_FALSE(FileExists(Path("absent.ini")));
}

}  // namespace
}  // namespace m4atest
