// The plug-in as a host meets it: GetAudioTypes3 through GetProcAddress. Its export and import
// tables are checked with every shipped file in tests/system/dist_test.cpp.
#include <string.h>

#include <algorithm>

#include "tests/support/plugin_exports.h"
#include "tests/support/test_support.h"

namespace m4atest {
namespace {

// These tests load the built DLL from the distribution folder and check what a host relies on: the
// text and code GetAudioTypes3 gives for index 0, its refusal of other indices, and the byte order
// of the format codes.
std::string PluginPath() { return DistDir() + "\\enc_m4a.dll"; }

TEST(PluginModule, ReportsOneFormat) {
    PluginExports plugin = LoadPlugin(PluginPath());
    ASSERT_TRUE(plugin.Complete());

    char description[32];
    // The filler shows where writing stops: the text has 12 characters, so its zero lands at index
    // 12 and index 13 must keep its 'x'.
    memset(description, 'x', sizeof description);
    EXPECT_EQ(plugin.getAudioTypes3(0, description), 0x2041344Du);
    EXPECT_STREQ(description, "MP4 AAC v1.0");
    EXPECT_EQ(description[13], 'x') << "copies the text and its zero, nothing more";

    // Refused indices must also leave the caller's buffer alone, negative ones included.
    for (int32_t index : {1, -1, 2, 0x7FFFFFFF}) {
        char untouched[32];
        memset(untouched, 'y', sizeof untouched);
        EXPECT_EQ(plugin.getAudioTypes3(index, untouched), 0u) << index;
        EXPECT_EQ(std::count(untouched, untouched + sizeof untouched, 'y'), 32) << index;
    }
}

TEST(PluginModule, FormatCodeIsTheBytesM4aSpace) {
    const unsigned char bytes[4] = {0x4D, 0x34, 0x41, 0x20};
    uint32_t code;
    memcpy(&code, bytes, 4);
    EXPECT_EQ(code, kFormatM4a);
    EXPECT_EQ(memcmp(&kFormatM4a, "M4A ", 4), 0);
    EXPECT_EQ(memcmp(&kFormatPcm, "PCM ", 4), 0);
    EXPECT_EQ(memcmp(&kFormatAac, "AAC ", 4), 0);
}

}  // namespace
}  // namespace m4atest
