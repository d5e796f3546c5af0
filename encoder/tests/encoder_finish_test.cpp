// FinishAudio3: the MP4 file is closed and put at the destination, by a move or, when the move
// fails, by a checked copy; every failure shows one box and keeps the temporary file.
#include <string.h>

#include "tests/support/encoder_fixture.h"

namespace m4atest {
namespace {

// The plug-in's file calls, redirected so a test can see the copy's reads and make a move,
// a read or a write fail.
struct FileHooks {
    static std::vector<DWORD> reads;  // bytes each ReadFile yielded
    static int failReadAt;            // 1-based; 0 = never
    static int failWriteAt;           // 1-based; that write stores only half
    static bool failMove;
    static int writes;

    static BOOL WINAPI Read(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED o) {
        if (int(reads.size()) + 1 == failReadAt) {
            reads.push_back(0);
            SetLastError(ERROR_READ_FAULT);
            return FALSE;
        }
        BOOL ok = ReadFile(file, buffer, size, got, o);
        reads.push_back(*got);
        return ok;
    }
    static BOOL WINAPI Write(HANDLE file, LPCVOID bytes, DWORD size, LPDWORD put, LPOVERLAPPED o) {
        if (++writes == failWriteAt) return WriteFile(file, bytes, size / 2, put, o);
        return WriteFile(file, bytes, size, put, o);
    }
    static BOOL WINAPI Move(LPCSTR from, LPCSTR to) {
        if (failMove) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        return MoveFileA(from, to);
    }
};
std::vector<DWORD> FileHooks::reads;
int FileHooks::failReadAt, FileHooks::failWriteAt, FileHooks::writes;
bool FileHooks::failMove;

class EncoderFinish : public EncoderTest {
protected:
    void SetUp() override {
        EncoderTest::SetUp();
        InstallPlugin(FakeAacFolder(), FakeMp4Folder());
        for (auto hook : {std::make_pair("ReadFile", reinterpret_cast<void*>(&FileHooks::Read)),
                          std::make_pair("WriteFile", reinterpret_cast<void*>(&FileHooks::Write)),
                          std::make_pair("MoveFileA", reinterpret_cast<void*>(&FileHooks::Move))})
            ASSERT_TRUE(PatchImport(plugin_.module, "kernel32.dll", hook.first, hook.second))
                << hook.first;
    }

    // An encoder that has written frames of these lengths; expected_ is the MP4 file the fake
    // module makes of them (the samples back to back).
    AudioEncoder* Encode(const std::vector<int32_t>& frames) {
        std::string results = "results=";
        for (int32_t n : frames) results += std::to_string(n) + ",";
        AacControl(results + "\n");
        AudioEncoder* encoder = Create(2, 44100);
        EXPECT_NE(encoder, nullptr);
        if (!encoder) return nullptr;
        temp_ = LastTempPath();
        expected_.clear();
        static char output[16384];
        int32_t used;
        for (int32_t call = 0; call < int32_t(frames.size()); ++call) {
            EXPECT_EQ(encoder->EncodeChunk(0, output, 0, &used, output, sizeof output),
                      frames[call]);
            expected_ += FakeFrame(call, frames[call]).substr(7);
        }
        return encoder;
    }

    std::string Contents(const std::string& path) const {
        std::string bytes;
        return ReadWholeFile(path, &bytes) ? bytes : "(missing)";
    }

    void ExpectOneBox(const char* text) {
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].text, text);
        EXPECT_EQ(boxes_[0].caption, "Error");
        EXPECT_EQ(boxes_[0].type, UINT(MB_OK)) << "one OK button, no icon";
        EXPECT_EQ(boxes_[0].owner, nullptr);
        boxes_.clear();
    }

    std::string temp_;
    std::string expected_;
};

TEST_F(EncoderFinish, MovesTheFileOntoTheDestination) {
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "destination present" : "destination absent");
        std::string destination = Path(present ? "present.m4a" : "absent.m4a");
        if (present) {
            ASSERT_TRUE(WriteWholeFile(destination, std::string(100000, 'o')));
        }
        AudioEncoder* encoder = Encode({380, 200, 8});
        ASSERT_NE(encoder, nullptr);
        plugin_.finishAudio3(destination.c_str(), encoder);
        EXPECT_EQ(Contents(destination), expected_);
        EXPECT_TRUE(FileExists(destination));
        EXPECT_TRUE(TempFiles().empty());
        EXPECT_TRUE(FileHooks::reads.empty()) << "no copy";
        encoder->Destroy(kDestroyFreeMemory);
        EXPECT_EQ(Contents(destination), expected_);
    }
}

struct CopyCase {
    std::vector<int32_t> frames;
    std::vector<DWORD> reads;
};

// The move fails as it does for a host that still has the destination open (reading, sharing
// reading and writing but not deletion): the destination is rewritten through a copy.
TEST_F(EncoderFinish, CopiesWhenTheDestinationCannotBeReplaced) {
    const CopyCase cases[] = {
        {std::vector<int32_t>(8, 8199), {32768, 32768, 0}},  // exactly 65536 bytes
        {{8199, 8199, 8199, 8199, 8199, 8199, 8199, 8199, 8}, {32768, 32768, 1, 0}},
        {{107}, {100, 0}},
        {{}, {0}},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.reads.size());
        FileHooks::reads.clear();
        std::string destination = Path("held.m4a");
        ASSERT_TRUE(WriteWholeFile(destination, std::string(200000, 'o')));
        HANDLE holder = CreateFileA(destination.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        AudioEncoder* encoder = Encode(c.frames);
        ASSERT_NE(encoder, nullptr);
        plugin_.finishAudio3(destination.c_str(), encoder);
        CloseHandle(holder);
        EXPECT_EQ(FileHooks::reads, c.reads);
        std::string placed = Contents(destination);
        EXPECT_EQ(placed.size(), expected_.size());
        EXPECT_TRUE(placed == expected_) << "byte for byte";
        EXPECT_TRUE(TempFiles().empty()) << "copied, then deleted";
        encoder->Destroy(kDestroyFreeMemory);
    }
}

struct FailureCase {
    const char* what;
    const char* box;
    bool destinationFolderMissing;
    bool temporaryHeld;  // open for reading and writing by another writer
    bool failMove;       // so that the copy runs
    int failReadAt, failWriteAt;
    bool destinationExists;  // afterwards
};

TEST_F(EncoderFinish, EveryFailureShowsOneBoxAndKeepsTheTemporaryFile) {
    const FailureCase cases[] = {
        {"destination folder missing", "Can't create destination file!", true, false, false, 0,
         0, false},
        {"temporary file held by another writer", "Can't open temporary file!", false, true,
         false, 0, 0, false},
        {"a read fails part-way", "Can't read temporary file!", false, false, true, 2, 0, false},
        {"a write stores only part", "Can't write destination file!", false, false, true, 0, 2,
         false},
    };
    int round = 0;
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        FileHooks::reads.clear();
        FileHooks::writes = 0;
        FileHooks::failReadAt = FileHooks::failWriteAt = 0;
        FileHooks::failMove = false;
        std::string destination = Path("out" + std::to_string(++round) + ".m4a");
        ASSERT_TRUE(WriteWholeFile(destination, "old"));
        AudioEncoder* encoder = Encode({8199, 8199, 8199, 8199, 8199, 20});
        ASSERT_NE(encoder, nullptr);
        if (c.destinationFolderMissing) destination = Path("missing\\out.m4a");
        HANDLE holder = INVALID_HANDLE_VALUE;
        if (c.temporaryHeld) {
            holder = CreateFileA(temp_.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        }
        FileHooks::failMove = c.failMove;
        FileHooks::failReadAt = c.failReadAt;
        FileHooks::failWriteAt = c.failWriteAt;
        plugin_.finishAudio3(destination.c_str(), encoder);
        if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
        ExpectOneBox(c.box);
        EXPECT_EQ(FileExists(destination), c.destinationExists) << "no partial destination";
        // The temporary file holds the only complete output, before and after destroy.
        EXPECT_EQ(Contents(temp_), expected_);
        encoder->Destroy(kDestroyFreeMemory);
        EXPECT_EQ(Contents(temp_), expected_);
        DeleteFileA(temp_.c_str());
    }
    EXPECT_EQ(FileExists(Path("missing")), false);
}

struct WriteFailure {
    const char* what;
    const char* mp4Control;
    int32_t failingCall;  // the first EncodeChunk that returns -1; -1 = none does
    size_t aacCalls;      // calls that reach the AAC object
};

// Whatever the MP4 module refuses, the encoding stops there and its file never takes the
// destination's place: the old destination stays, the temporary file goes, one box says so.
// The fake's false comes back with garbage above AL, so a misread result shows here too.
TEST_F(EncoderFinish, AnEncodingTheMp4ModuleRefusedLeavesTheDestinationAlone) {
    const WriteFailure cases[] = {
        {"first sample", "write_fails_at=1\n", 0, 1},
        {"mid-stream", "write_fails_at=3\n", 2, 3},
        {"at close", "close_fails=1\n", -1, 5},
        {"no track", "track=0\n", 0, 0},
    };
    int round = 0;
    for (const WriteFailure& c : cases) {
        SCOPED_TRACE(c.what);
        Mp4Control(c.mp4Control);
        AacControl("results=380,200,300,400,500\n");
        std::string destination = Path("kept" + std::to_string(++round) + ".m4a");
        ASSERT_TRUE(WriteWholeFile(destination, "old output"));
        AudioEncoder* encoder = Create(2, 44100);
        ASSERT_NE(encoder, nullptr);
        size_t aacCallsBefore = Events("aac encode").size();
        static char output[1024];
        int32_t used;
        const int32_t want[] = {380, 200, 300, 400, 500};
        for (int32_t call = 0; call < 5; ++call) {
            bool failed = c.failingCall >= 0 && call >= c.failingCall;
            EXPECT_EQ(encoder->EncodeChunk(0, output, 0, &used, output, sizeof output),
                      failed ? -1 : want[call])
                << "call " << call;
        }
        // The AAC object is not asked for more once the file is lost (track 0: not at all).
        EXPECT_EQ(Events("aac encode").size() - aacCallsBefore, c.aacCalls);

        plugin_.finishAudio3(destination.c_str(), encoder);
        ExpectOneBox("Can't write temporary file!");
        EXPECT_EQ(Contents(destination), "old output");
        EXPECT_TRUE(TempFiles().empty()) << "the incomplete file is removed";
        EXPECT_EQ(Events("mp4 close").size(), size_t(round)) << "the module's file is closed";
        encoder->Destroy(kDestroyFreeMemory);
        EXPECT_EQ(Events("mp4 close").size(), size_t(round)) << "closed once";
        EXPECT_TRUE(TempFiles().empty());
        EXPECT_EQ(Contents(destination), "old output");
    }
}

// A real full disk: a 64 KiB tmpfs. The move (a copy across file systems) and then the
// plug-in's own copy run out of room part-way.
TEST_F(EncoderFinish, AFullDiskCutsTheCopyShort) {
    ScopedTmpfs tmpfs(Folder(), "size=64k");
    if (!tmpfs.Mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << tmpfs.Error();
    const std::string& mountPoint = tmpfs.LinuxPath();

    std::string destination = WindowsPath(mountPoint) + "\\out.m4a";
    AudioEncoder* encoder = Encode(std::vector<int32_t>(25, 8199));  // 200 KiB
    ASSERT_NE(encoder, nullptr);
    plugin_.finishAudio3(destination.c_str(), encoder);
    ExpectOneBox("Can't write destination file!");
    EXPECT_GE(FileHooks::writes, 2) << "the copy got under way before the disk was full";
    EXPECT_FALSE(FileExists(destination)) << "no partial destination";
    EXPECT_EQ(Native("ls -A '" + mountPoint + "'").out, "");
    encoder->Destroy(kDestroyFreeMemory);
    EXPECT_TRUE(Contents(temp_) == expected_) << "the temporary file keeps the whole output";
}

// Wine running as root writes over read-only files, so the refusal a host meets on Windows is
// seen only from an unprivileged Wine process with a prefix of its own (made once, kept in
// /var/tmp). That process is a small host program that prints the boxes.
TEST_F(EncoderFinish, ReadOnlyDestinationIsRefusedAndKept) {
    const std::string area = Path("unprivileged");
    const std::string temp = area + "\\tmp\\";
    const std::string destination = area + "\\locked.m4a";
    CreateDirectoryA(area.c_str(), nullptr);
    CreateDirectoryA(temp.c_str(), nullptr);
    ASSERT_TRUE(WriteWholeFile(destination, "old content"));
    ASSERT_TRUE(WriteWholeFile(area + "\\aac-control.txt", "results=380,500\n"));
    NativeResult own = Native("command -v setpriv >/dev/null && chown -R nobody:nogroup " +
                              ShellPath(area));
    if (own.exitCode != 0) GTEST_SKIP() << "cannot hand a folder to user nobody: " << own.err;
    ASSERT_TRUE(SetFileAttributesA(destination.c_str(), FILE_ATTRIBUTE_READONLY));

    const std::string child = WindowsPath(FINISH_CHILD_EXE);
    // The prefix gets the environment scripts/wine-env.sh gives every Wine process of ours,
    // the crash debugger off included: a crash is then an exit code, not a wait for a person.
    ASSERT_TRUE(CopyFileTo(SourceDir() + "\\scripts\\wine-env.sh", area + "\\wine-env.sh"));
    const std::string script =
        "set -e\n"
        ". " + ShellPath(area + "\\wine-env.sh") + "\n"
        "if [ \"$1\" = prepare ]; then m4a_prepare_wine_prefix; exit 0; fi\n"
        "exec wine " + ShellPath(child) + " '" + pluginFolder_ + "\\enc_m4a.dll' '" + temp +
        "' '" + destination + "' 380,500\n";
    ASSERT_TRUE(WriteWholeFile(area + "\\child.sh", script));
    // One prefix for every checkout on the machine, so one user of it at a time; the child
    // gets a time limit of its own, so a hang cannot keep the lock for long.
    const std::string asNobody =
        "p=/var/tmp/m4a-wine-nobody; mkdir -p \"$p\" && chown nobody:nogroup \"$p\" && "
        "flock \"$p.lock\" timeout -k 5 120 setpriv --reuid=nobody --regid=nogroup "
        "--clear-groups env HOME=\"$p\" TMPDIR=\"$p\" M4A_WINEPREFIX=\"$p/pfx\" "
        "FAKE_ENC_AAC_CONTROL='" + area + "\\aac-control.txt' sh " +
        ShellPath(area + "\\child.sh");
    NativeResult prepared = Native(asNobody + " prepare", 300);
    if (prepared.exitCode != 0)
        GTEST_SKIP() << "no unprivileged Wine prefix here (" << prepared.exitCode
                     << "): " << prepared.err;
    // From here on the child runs: whatever ends it early is a failure, never a skip.
    NativeResult run = Native(asNobody + " run", 300);
    ASSERT_EQ(run.exitCode, 0) << "the unprivileged child failed with exit code " << run.exitCode
                               << "\n" << run.out << run.err;

    EXPECT_NE(run.out.find("frame|380\nframe|500\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("box|Error|Can't create destination file!|0|00000000\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("box|"), run.out.rfind("box|")) << "one box: " << run.out;
    EXPECT_EQ(Contents(destination), "old content");
    // The temporary file (373 + 493 sample bytes) outlives the encoder.
    EXPECT_NE(run.out.find("|finished|qz_mp4"), std::string::npos) << run.out;
    size_t kept = run.out.find("temp|destroyed|qz_mp4");
    ASSERT_NE(kept, std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(run.out.find(".tmp|", kept)), ".tmp|866\n") << run.out;
    SetFileAttributesA(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace m4atest
