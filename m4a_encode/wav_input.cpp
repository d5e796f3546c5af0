/*
 * Turns an open WAV file into a stream of sample bytes. Open has wav_reader parse the headers,
 * settles how many data bytes count, and hands the handle and layout to a WavInput, whose Read
 * then walks through that range in order. The ignore-length flag is consulted only in Open, so it
 * must be set before then. The handle belongs to this code from the call of Open on: the input's
 * destructor closes it, or Open itself on failure.
 */
#include "m4a_encode/wav_input.h"

#include <stdio.h>
#include <wchar.h>

#include "m4a_encode/console.h"
#include "m4a_encode/text.h"
#include "m4a_encode/own_files.h"
#include "m4a_encode/wav_reader.h"

namespace wav_input {
namespace {

using text::Sentence;
using text::SystemText;
using text::U8;

bool g_ignoreLength = false;

// What lies after the data chunk of `layout` in a file of `size` bytes: nothing, chunks, or
// bytes that are no chunk (true: a data size written too small, most likely).
bool NoChunkAfterData(const byte_source::Source& source, const wav_reader::Layout& layout) {
    uint64_t at = layout.dataOffset + layout.dataBytes;
    // A chunk of odd size has a pad byte; without this step the next header would be read one byte
    // early.
    at += layout.dataBytes & 1;
    // Too little is left for a chunk header, so only a whole frame counts as samples: with a
    // blockAlign of 4, 6 leftover bytes give true and 3 give false. A missing pad byte can put
    // `at` past the end, hence the first comparison.
    if (at + 8 > source.size) return at < source.size && source.size - at >= layout.blockAlign;
    uint8_t header[8];
    // A failed read only costs the warning; the input still opens.
    if (!source.readAt(source.context, at, header, sizeof header)) return false;
    // Chunk ids are printable ASCII, so any other byte here suggests samples.
    for (int i = 0; i < 4; ++i)
        if (header[i] < 0x20 || header[i] > 0x7E) return true;
    const uint32_t size = uint32_t(header[4]) | uint32_t(header[5]) << 8 |
                          uint32_t(header[6]) << 16 | uint32_t(header[7]) << 24;
    return size > source.size - at - 8;
}

class WavInput : public pcm_input::Input {
public:
    WavInput(HANDLE file, const wav_reader::Layout& layout) : file_(file), format_(layout) {}
    ~WavInput() override { CloseHandle(file_); }

    const pcm_input::Format& format() const override { return format_; }

    bool Read(uint8_t* out, uint32_t bytes, uint32_t* got, std::string* error) override {
        *got = 0;
        uint64_t left = format_.dataBytes - done_;
        // `done_` never passes dataBytes, so `left` cannot wrap. At the end the call succeeds with
        // `*got` at 0.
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
        // Advanced only after a full read, so a failure leaves the position unchanged.
        done_ += bytes;
        *got = bytes;
        return true;
    }

private:
    HANDLE file_;
    wav_reader::Layout format_;
    uint64_t done_ = 0;
};

}  // namespace

void SetIgnoreLength(bool ignore) { g_ignoreLength = ignore; }

std::unique_ptr<pcm_input::Input> Open(HANDLE file, const wchar_t*, const wchar_t* name,
                                       std::string* error) {
    LARGE_INTEGER size;
    wav_reader::Layout layout;
    if (!GetFileSizeEx(file, &size)) {
        *error = Sentence("cannot read %s: %s", U8(name), SystemText(GetLastError()));
    } else {
        byte_source::Source source = {file, own_files::ReadFileAt, uint64_t(size.QuadPart)};
        wav_reader::Error read = wav_reader::Read(source, &layout);
        // A length left open already runs to the end of the file, so it needs neither the override
        // nor the warning.
        if (read == wav_reader::Error::None && !layout.lengthUnknown) {
            const uint64_t toEnd = source.size - layout.dataOffset;
            if (g_ignoreLength) {
                // Whole frames only: 1003 bytes at a blockAlign of 4 become 1000. Read has already
                // refused a blockAlign of zero.
                layout.dataBytes = toEnd - toEnd % layout.blockAlign;
            } else if (NoChunkAfterData(source, layout)) {
                console::Warn("%s: its data chunk says %llu bytes, and %llu more bytes that are "
                              "no chunk follow; --ignore-length reads them as samples",
                              U8(name), static_cast<unsigned long long>(layout.dataBytes),
                              static_cast<unsigned long long>(toEnd - layout.dataBytes));
            }
        }
        if (read == wav_reader::Error::None)
            return std::unique_ptr<pcm_input::Input>(new WavInput(file, layout));
        if (read == wav_reader::Error::ReadFailed)
            *error = Sentence("%s: %s", U8(name), SystemText(GetLastError()));
        else
            *error = Sentence("%s: %s", U8(name), wav_reader::Describe(read));
    }
    // Only failures get here, with the system's error already put into the message before this
    // call can change it.
    CloseHandle(file);
    return nullptr;
}

}  // namespace wav_input
