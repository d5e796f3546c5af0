// The console as the program's messages reach it: every line in one write, whatever stderr
// is (unbuffered stdio to a device or pipe wrote a character at a time), and progress only for
// a real console.
#include <windows.h>

#include <string>

#include "m4a_encode/console.h"
#include "tests/support/test_support.h"

namespace m4atest {
namespace {

// stderr (or stdout) set to `handle` for one test, then put back.
class StdHandle {
public:
    StdHandle(DWORD which, HANDLE handle) : which_(which), old_(GetStdHandle(which)) {
        SetStdHandle(which, handle);
    }
    ~StdHandle() { SetStdHandle(which_, old_); }

private:
    DWORD which_;
    HANDLE old_;
};

// A message-mode pipe: each read returns exactly one write, so a line written in pieces shows.
struct MessagePipe {
    MessagePipe() {
        const std::string name =
            "\\\\.\\pipe\\m4a-console-test-" + std::to_string(GetCurrentProcessId());
        server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, 1 << 16, 0,
                                  nullptr);
        client = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    ~MessagePipe() {
        CloseHandle(client);
        CloseHandle(server);
    }
    std::string ReadOne() {
        static char buffer[1 << 16];
        DWORD got = 0, waiting = 0;
        // Nothing within seconds fails rather than hangs (a write that went elsewhere).
        for (int i = 0; i < 500 && PeekNamedPipe(server, nullptr, 0, nullptr, &waiting, nullptr) &&
                        waiting == 0;
             ++i)
            Sleep(10);
        if (waiting == 0) return "(nothing written)";
        if (!ReadFile(server, buffer, sizeof buffer, &got, nullptr)) return "(read failed)";
        return std::string(buffer, got);
    }
    HANDLE server, client;
};

using Console = TestFolder;

TEST_F(Console, EachLineAndEachTextIsOneWrite) {
    MessagePipe pipe;
    ASSERT_NE(pipe.server, INVALID_HANDLE_VALUE);
    ASSERT_NE(pipe.client, INVALID_HANDLE_VALUE);
    const std::string long_text(5000, 'x');
    {
        StdHandle err(STD_ERROR_HANDLE, pipe.client);
        StdHandle out(STD_OUTPUT_HANDLE, pipe.client);
        console::Warn("a warning naming %s", "caf\xc3\xa9.wav");
        console::Report(failure::Fail("first; then"), "in.wav");
        console::WriteErr((long_text + "\n").c_str());
        console::WriteOut("usage: all of it\nin one\n");
    }
    EXPECT_EQ(pipe.ReadOne(), "m4a-encode: a warning naming caf\xc3\xa9.wav\n");
    EXPECT_EQ(pipe.ReadOne(), "m4a-encode: in.wav: first; then\n");
    EXPECT_EQ(pipe.ReadOne(), long_text + "\n");
    EXPECT_EQ(pipe.ReadOne(), "usage: all of it\nin one\n");
}

TEST_F(Console, OnlyARealConsoleIsInteractive) {
    SECURITY_ATTRIBUTES plain = {sizeof plain, nullptr, FALSE};
    HANDLE null = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &plain,
                              OPEN_EXISTING, 0, nullptr);
    HANDLE file = CreateFileA(Path("err.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
    ASSERT_EQ(GetFileType(null), DWORD(FILE_TYPE_CHAR));  // the case that used to count
    for (HANDLE handle : {null, file, write}) {
        StdHandle err(STD_ERROR_HANDLE, handle);
        EXPECT_FALSE(console::StderrIsInteractive()) << "file type " << GetFileType(handle);
    }
    for (HANDLE handle : {null, file, read, write}) CloseHandle(handle);
}

}  // namespace
}  // namespace m4atest
