/*
 * Turns the text log of the fake modules into events a test can query. ReadLog cuts the file into
 * lines and hands those that hold a space to ParseLogLine, which splits off the leading words and
 * stores the rest as a map of text values. The LogLine getters convert a value to a number or
 * pointer when it is asked for.
 */
#include "tests/support/fake_log.h"

#include <stdlib.h>

#include "tests/support/test_support.h"

namespace m4atest {

std::string LogLine::Text(const std::string& key) const {
    auto it = args.find(key);
    return it == args.end() ? std::string() : it->second;
}

uint32_t LogLine::Number(const std::string& key) const {
    std::string value = Text(key);
    return uint32_t(strtoul(value.c_str(), nullptr, 10));
}

uintptr_t LogLine::Pointer(const std::string& key) const {
    return uintptr_t(strtoul(Text(key).c_str(), nullptr, 16));
}

LogLine ParseLogLine(const std::string& line) {
    LogLine parsed;
    parsed.raw = line;
    size_t next = 0;
    // Up to two leading words without '=' name the event.
    for (std::string* word : {&parsed.module, &parsed.event}) {
        size_t end = line.find(' ', next);
        std::string w = line.substr(next, end == std::string::npos ? end : end - next);
        // Leaves `next` where it is, so the loop below reads this token again as an argument:
        // "create rate=44100" gives module "create", an empty event and rate.
        if (w.find('=') != std::string::npos) break;
        *word = w;
        next = end == std::string::npos ? line.size() : end + 1;
    }
    while (next < line.size()) {
        size_t equals = line.find('=', next);
        if (equals == std::string::npos) break;
        std::string key = line.substr(next, equals - next);
        // A path is always last and may hold spaces.
        size_t end = key == "path" ? std::string::npos : line.find(' ', equals);
        parsed.args[key] =
            line.substr(equals + 1, end == std::string::npos ? end : end - equals - 1);
        next = end == std::string::npos ? line.size() : end + 1;
    }
    return parsed;
}

std::vector<LogLine> ReadLog(const std::string& path) {
    std::vector<LogLine> lines;
    std::string text;
    if (!ReadWholeFile(path, &text)) return lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // Without a final newline this lands one past the text, which ends the loop.
        at = end + 1;
        // A lone word (a line cut short) is no event.
        if (line.find(' ') == std::string::npos) continue;
        lines.push_back(ParseLogLine(line));
    }
    return lines;
}

}  // namespace m4atest
