#include "m4a_encode/wav_input.h"

#include <stdio.h>
#include <wchar.h>

#include "m4a_encode/text.h"
#include "m4a_encode/own_files.h"

namespace input {
namespace {

using text::SystemText;
using text::U8;

std::string Sentence(const char* format, ...) {
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

class WavInput : public PcmInput {
public:
    WavInput(HANDLE file, const wav::Format& format) : file_(file), format_(format) {}
    ~WavInput() override { CloseHandle(file_); }

    const wav::Format& format() const override { return format_; }

    bool Read(uint8_t* out, uint32_t bytes, uint32_t* got, std::string* error) override {
        *got = 0;
        uint64_t left = format_.dataBytes - done_;
        if (bytes > left) bytes = uint32_t(left);
        if (bytes == 0) return true;
        if (!own_files::ReadFileAt(file_, format_.dataOffset + done_, out, bytes)) {
            DWORD why = GetLastError();
            if (why == ERROR_HANDLE_EOF)
                *error = Sentence("the input ended early, %llu of %llu sample bytes in: it "
                                  "became shorter while it was read",
                                  static_cast<unsigned long long>(done_),
                                  static_cast<unsigned long long>(format_.dataBytes));
            else
                *error = Sentence("cannot read the input: %s", SystemText(why));
            return false;
        }
        done_ += bytes;
        *got = bytes;
        return true;
    }

private:
    HANDLE file_;
    wav::Format format_;
    uint64_t done_ = 0;
};

}  // namespace

std::unique_ptr<PcmInput> OpenWav(HANDLE file, const wchar_t* name, std::string* error) {
    LARGE_INTEGER size;
    wav::Format format;
    if (!GetFileSizeEx(file, &size)) {
        *error = Sentence("cannot read %s: %s", U8(name), SystemText(GetLastError()));
    } else {
        wav::Source source = {file, own_files::ReadFileAt, uint64_t(size.QuadPart)};
        wav::Error read = wav::Read(source, &format);
        if (read == wav::Error::None) return std::unique_ptr<PcmInput>(new WavInput(file, format));
        if (read == wav::Error::ReadFailed)
            *error = Sentence("%s: %s", U8(name), SystemText(GetLastError()));
        else
            *error = Sentence("%s: %s", U8(name), wav::Describe(read));
    }
    CloseHandle(file);
    return nullptr;
}

bool StdinIsFile() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    return in && in != INVALID_HANDLE_VALUE && GetFileType(in) == FILE_TYPE_DISK;
}

std::unique_ptr<PcmInput> OpenWavStdin(const wchar_t* keepFolder, bool (*interrupted)(),
                                       std::string* error) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (!in || in == INVALID_HANDLE_VALUE) {
        *error = "stdin is not open";
        return nullptr;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    if (GetFileType(in) == FILE_TYPE_DISK) {
        if (!DuplicateHandle(GetCurrentProcess(), in, GetCurrentProcess(), &file, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
            *error = Sentence("cannot read stdin: %s", SystemText(GetLastError()));
            return nullptr;
        }
        return OpenWav(file, L"stdin", error);
    }
    static wchar_t kept[own_files::kPathChars];
    _snwprintf(kept, own_files::kPathChars, L"%ls%ls", keepFolder, kKeptStdinName);
    file = CreateFileW(kept, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                       nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = Sentence("cannot keep stdin in the temporary folder %s: %s", U8(keepFolder),
                          SystemText(GetLastError()));
        return nullptr;
    }
    static uint8_t block[65536];
    for (;;) {
        if (interrupted()) {
            error->clear();
            CloseHandle(file);
            return nullptr;
        }
        DWORD got = 0;
        if (!ReadFile(in, block, sizeof block, &got, nullptr)) {
            DWORD why = GetLastError();
            // The writer closed its end: the end of the input.
            if (why == ERROR_BROKEN_PIPE || why == ERROR_HANDLE_EOF) break;
            *error = Sentence("cannot read stdin: %s", SystemText(why));
            CloseHandle(file);
            return nullptr;
        }
        if (got == 0) break;
        if (!own_files::WriteAll(file, block, got)) {
            *error = Sentence("cannot keep stdin in the temporary folder %s: %s",
                              U8(keepFolder), SystemText(GetLastError()));
            CloseHandle(file);
            return nullptr;
        }
    }
    return OpenWav(file, L"stdin", error);
}

}  // namespace input
