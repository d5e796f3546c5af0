/*
 * Starts a program with its standard handles redirected, waits for it under a time limit and
 * collects its output. StartChild opens the handles and, for piped input, leaves the writing to a
 * FeedPipe thread, so the caller can go on to WaitForChild while the child is still reading.
 * WaitForChild ends and cleans up the run, and RunChild chains the two.
 */
#include "tests/support/child_process.h"

#include <algorithm>

#include "tests/support/test_support.h"

namespace m4atest {
namespace {

std::string WithoutCr(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// Allocated by StartChild; once the thread runs, FeedPipe owns it and both closes the pipe and
// deletes it.
struct Feed {
    HANDLE pipe;
    std::string bytes;
};

// Writes the bytes in pieces, as a program producing them would, then closes the pipe: the
// end of the child's input. A child that stops reading ends the writes with an error.
DWORD WINAPI FeedPipe(void* context) {
    Feed* feed = static_cast<Feed*>(context);
    for (size_t at = 0; at < feed->bytes.size();) {
        DWORD piece = DWORD(std::min<size_t>(feed->bytes.size() - at, 4096)), written = 0;
        if (!WriteFile(feed->pipe, feed->bytes.data() + at, piece, &written, nullptr)) break;
        at += written;
    }
    CloseHandle(feed->pipe);
    delete feed;
    return 0;
}

}  // namespace

std::wstring Wide(const std::string& utf8) {
    // UTF-16 never needs more units than UTF-8 has bytes: a four-byte character becomes two units.
    // The extra unit keeps the buffer non-empty for an empty string, which converts to nothing and
    // is resized to zero.
    std::wstring wide(utf8.size() + 1, L'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &wide[0],
                                int(wide.size()));
    wide.resize(size_t(n));
    return wide;
}

Child StartChild(const std::string& commandLine, const std::string& folder,
                 const std::string& outPath, const std::string& errPath,
                 const ChildStdin& stdinFrom) {
    Child child;
    child.outPath = outPath;
    child.errPath = errPath;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE in = INVALID_HANDLE_VALUE;
    Feed* feed = nullptr;
    if (stdinFrom.pipe) {
        feed = new Feed{nullptr, ""};
        ReadWholeFile(stdinFrom.file, &feed->bytes);
        // Both ends start out inheritable. If the child also held the writing end, it would keep
        // its own input open and never see the end of it.
        CreatePipe(&in, &feed->pipe, &inherit, 0);
        // Only the child inherits the reading end; the writing end stays ours.
        SetHandleInformation(feed->pipe, HANDLE_FLAG_INHERIT, 0);
    } else {
        in = CreateFileA(stdinFrom.file.empty() ? "NUL" : stdinFrom.file.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    }
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    // CreateProcessW may write into the command line, so it gets a modifiable copy.
    std::wstring line = Wide(commandLine);
    child.started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                   Wide(folder).c_str(), &startup, &child.process);
    if (feed) {
        child.feeder = CreateThread(nullptr, 0, FeedPipe, feed, 0, nullptr);
        if (!child.feeder) {
            CloseHandle(feed->pipe);
            delete feed;
        }
    }
    // The child has its own inherited copies by now. Were our reading end kept open, a child that
    // exits early would not break the pipe, and FeedPipe could block in WriteFile.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    return child;
}

ChildRun WaitForChild(Child& child, DWORD timeoutMs) {
    ChildRun run;
    if (!child.started) return run;
    if (WaitForSingleObject(child.process.hProcess, timeoutMs) == WAIT_TIMEOUT) {
        run.hung = true;
        TerminateProcess(child.process.hProcess, 99);
        // Termination is asynchronous, so this waits until the process is really gone before its
        // exit code and files are read. A child ended here normally reports 99.
        WaitForSingleObject(child.process.hProcess, 10000);
    }
    DWORD code = 0;
    GetExitCodeProcess(child.process.hProcess, &code);
    run.exitCode = int(code);
    CloseHandle(child.process.hProcess);
    CloseHandle(child.process.hThread);
    // A second call with the same Child returns at the top with the default result, exit code -1,
    // and does not touch the closed handles.
    child.started = false;
    if (child.feeder) {
        // The child is gone: its end of the pipe is closed, so the writes end.
        WaitForSingleObject(child.feeder, 10000);
        CloseHandle(child.feeder);
        child.feeder = nullptr;
    }
    ReadWholeFile(child.outPath, &run.out);
    ReadWholeFile(child.errPath, &run.err);
    run.out = WithoutCr(run.out);
    run.err = WithoutCr(run.err);
    return run;
}

ChildRun RunChild(const std::string& commandLine, const std::string& folder,
                  const std::string& name, DWORD timeoutMs) {
    Child child = StartChild(commandLine, folder, folder + "\\" + name + ".out",
                             folder + "\\" + name + ".err");
    return WaitForChild(child, timeoutMs);
}

}  // namespace m4atest
