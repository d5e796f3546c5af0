// The log the fake modules write (tests/fakes, m4a_encode/tests/fake_plugin.cpp): one event a line,
// "<module> <event> key=value ...", or "<event> key=value ..." for the fake plug-in.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace m4atest {

struct LogLine {
    std::string raw;  // the whole line
    std::string module, event;  // the words before the first key=value ("" when absent)
    std::map<std::string, std::string> args;
    bool Has(const std::string& key) const { return args.count(key) != 0; }
    std::string Text(const std::string& key) const;  // "" when absent
    uint32_t Number(const std::string& key) const;   // decimal
    uintptr_t Pointer(const std::string& key) const;  // hex, for pointers and formats
    std::string Name() const { return module + " " + event; }
};
LogLine ParseLogLine(const std::string& line);
std::vector<LogLine> ReadLog(const std::string& path);  // empty when there is no log yet

}  // namespace m4atest
