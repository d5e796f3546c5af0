// Windows programs run as child processes of a test, the way a user or a host starts them.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

namespace m4atest {

// A started child; its stdout and stderr go to the two files.
struct Child {
    PROCESS_INFORMATION process = {};
    std::string outPath, errPath;
    bool started = false;
    HANDLE feeder = nullptr;  // the thread writing the child's stdin pipe, if any
};

// What the child reads on stdin: NUL, a file, or a file's bytes through a pipe.
struct ChildStdin {
    // A constructor, not an aggregate: tables of rows holding one build without GCC's false
    // "may be used uninitialized" on the string.
    ChildStdin(std::string file = "", bool pipe = false) : file(std::move(file)), pipe(pipe) {}
    std::string file;  // "" = NUL
    bool pipe;
};

// What a child did. `hung`: it outlived the time limit and was ended.
struct ChildRun {
    int exitCode = -1;
    bool hung = false;
    std::string out, err;  // CR LF read as LF
};

// Starts `commandLine` (UTF-8; the child gets it through the wide API, so any file name
// survives) in `folder`, with stdin from NUL (or as `in` says) and stdout and stderr into the
// two files, so the child sees no console.
Child StartChild(const std::string& commandLine, const std::string& folder,
                 const std::string& outPath, const std::string& errPath,
                 const ChildStdin& in = ChildStdin());
// Waits for the child, ends it when it runs past `timeoutMs`, and reads what it wrote.
ChildRun WaitForChild(Child& child, DWORD timeoutMs = 120000);
// Both in one: out and err land in the files `folder`\`name`.out and .err.
ChildRun RunChild(const std::string& commandLine, const std::string& folder,
                  const std::string& name, DWORD timeoutMs = 120000);

std::wstring Wide(const std::string& utf8);

}  // namespace m4atest
