// The shipped plug-in loaded as a host loads it, with a configuration file of the test's own
// (named, not yet written), for the tests of its settings and its page.
#pragma once

#include <string>

#include "contracts/config_file.h"
#include "tests/support/plugin_exports.h"
#include "tests/support/test_support.h"

namespace m4atest {

class PluginWithIni : public TestFolder {
protected:
    void SetUp() override {
        TestFolder::SetUp();
        if (HasFatalFailure()) return;
        plugin_ = LoadPlugin(DistDir() + "\\enc_m4a.dll");
        ASSERT_TRUE(plugin_.Complete());
        ini_ = Path("host.ini");
    }
    // The stored bitrate record as the file holds it, in hex; "" when absent.
    std::string Record() const { return IniValue(ini_, config_file::kSection, config_file::kBitrateKey); }

    PluginExports plugin_;
    std::string ini_;
};

}  // namespace m4atest
