/*
 * Reads AIFF, W64 and CAF input by letting libsndfile parse the container and handing its samples
 * on as the little-endian bytes a WAV file would hold. The Sniff functions judge a file by its
 * first bytes, and Open builds a SndfileInput around the handle and libsndfile's object.
 * Libsndfile reaches the file only through the callbacks in kHandleIo, so the handle must stay
 * open until sf_close. Each Read pulls frames into one shared buffer, repacks them into the output
 * and advances a byte count that ends at the size worked out in Open.
 */
#include "m4a_encode/sndfile_input.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "m4a_encode/text.h"
#include "sndfile.h"

namespace sndfile_input {
namespace {

using text::Sentence;
using text::SystemText;
using text::U8;

bool Starts(const byte_source::Source& bytes, uint64_t at, const void* with, uint32_t count) {
    uint8_t head[16];
    // Short files and marks longer than the 16-byte buffer fail here, before any read. The 16-byte
    // W64 mark at offset 24 needs a file of at least 40 bytes.
    if (bytes.size < at + count || count > sizeof head) return false;
    return bytes.readAt(bytes.context, at, head, count) && memcmp(head, with, count) == 0;
}

// libsndfile reads the file through our handle: a name outside the code page is no matter.
sf_count_t Length(void* file) {
    LARGE_INTEGER size;
    return GetFileSizeEx(static_cast<HANDLE>(file), &size) ? size.QuadPart : -1;
}
sf_count_t Seek(sf_count_t offset, int whence, void* file) {
    LARGE_INTEGER to, now;
    to.QuadPart = offset;
    const DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT
                                                                              : FILE_END;
    return SetFilePointerEx(static_cast<HANDLE>(file), to, &now, method) ? now.QuadPart : -1;
}
sf_count_t ReadBytes(void* out, sf_count_t count, void* file) {
    sf_count_t done = 0;
    // ReadFile takes a 32-bit count, so larger requests go in pieces of at most 1 GiB. The loop
    // ends early at a failure or at the end of the file, and libsndfile then sees a count below
    // what it asked for.
    while (done < count) {
        DWORD want = DWORD(count - done > (1 << 30) ? (1 << 30) : count - done), got = 0;
        if (!ReadFile(static_cast<HANDLE>(file), static_cast<uint8_t*>(out) + done, want, &got,
                      nullptr) ||
            got == 0)
            break;
        done += got;
    }
    return done;
}
sf_count_t WriteBytes(const void*, sf_count_t, void*) { return 0; }  // inputs are never written
sf_count_t Tell(void* file) { return Seek(0, SEEK_CUR, file); }

SF_VIRTUAL_IO kHandleIo = {Length, Seek, ReadBytes, WriteBytes, Tell};

class SndfileInput : public pcm_input::Input {
public:
    SndfileInput(HANDLE file, SNDFILE* sound, const SF_INFO& info, const pcm_input::Format& format)
        : file_(file), sound_(sound), subtype_(info.format & SF_FORMAT_SUBMASK), format_(format) {}
    ~SndfileInput() override {
        sf_close(sound_);
        CloseHandle(file_);
    }

    const pcm_input::Format& format() const override { return format_; }

    bool Read(uint8_t* out, uint32_t bytes, uint32_t* got, std::string* error) override {
        *got = 0;
        // Requests are cut to what is left and then to whole frames: with 4-byte frames, 10 bytes
        // asked give 8. Once everything is read, the call succeeds with *got at 0.
        const uint64_t left = format_.dataBytes - done_;
        if (bytes > left) bytes = uint32_t(left);
        const uint32_t frameBytes = format_.blockAlign, sampleBytes = format_.bitsPerSample / 8;
        // 8 is the size of the largest sample, a double, so a piece fits the buffer as any type of
        // the union: 8192 samples, or 4096 frames in stereo.
        const uint32_t perPiece = uint32_t(sizeof piece_ / 8 / format_.channels);
        uint32_t frames = bytes / frameBytes;
        while (frames > 0) {
            const uint32_t want = frames < perPiece ? frames : perPiece;
            const sf_count_t read = ReadFrames(want);
            const uint32_t samples = uint32_t(read) * format_.channels;
            uint8_t* to = out + *got;
            if (sampleBytes == 1) {
                // WAV keeps 8-bit samples unsigned: the high byte of the short, -128 to 127, moves
                // to 0 to 255. So 0x7F00 gives 255 and -32768 gives 0.
                for (uint32_t i = 0; i < samples; ++i) to[i] = uint8_t((shorts_[i] >> 8) + 128);
            } else if (sampleBytes == 3) {
                // The low byte is padding and is dropped: 0x12345600 becomes 56 34 12 in the
                // output.
                for (uint32_t i = 0; i < samples; ++i) {
                    const uint32_t v = uint32_t(ints_[i]);  // left-justified in 32 bits
                    to[3 * i] = uint8_t(v >> 8);
                    to[3 * i + 1] = uint8_t(v >> 16);
                    to[3 * i + 2] = uint8_t(v >> 24);
                }
            } else {
                memcpy(to, piece_, size_t(samples) * sampleBytes);
            }
            *got += uint32_t(read) * frameBytes;
            done_ += uint32_t(read) * frameBytes;
            // Frames that did arrive are already copied and counted in *got. sf_error then tells a
            // decoding failure from a file that holds fewer samples than Open was told.
            if (uint32_t(read) < want) {
                const int failed = sf_error(sound_);
                *error = failed ? Sentence("cannot read the input: %s", sf_error_number(failed))
                                : Sentence("the input ended early, %llu of %llu sample bytes in",
                                           static_cast<unsigned long long>(done_),
                                           static_cast<unsigned long long>(format_.dataBytes));
                return false;
            }
            frames -= want;
        }
        return true;
    }

private:
    sf_count_t ReadFrames(uint32_t frames) {
        switch (subtype_) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16: return sf_readf_short(sound_, shorts_, frames);
        case SF_FORMAT_FLOAT: return sf_readf_float(sound_, floats_, frames);
        case SF_FORMAT_DOUBLE: return sf_readf_double(sound_, doubles_, frames);
        default: return sf_readf_int(sound_, ints_, frames);
        }
    }

    HANDLE file_;
    SNDFILE* sound_;
    int subtype_;
    pcm_input::Format format_;
    uint64_t done_ = 0;
    // One buffer for all sample types: ReadFrames fills the member that fits subtype_, and Read
    // empties it before the next piece overwrites it.
    union {
        uint8_t piece_[65536];
        short shorts_[32768];
        int ints_[16384];
        float floats_[16384];
        double doubles_[8192];
    };
};

// The container size a WAV file gives the same samples; 0 for what is not PCM or floats.
uint16_t BitsFor(int subtype, bool* isFloat) {
    *isFloat = subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 32;
    case SF_FORMAT_DOUBLE: return 64;
    default: return 0;
    }
}

}  // namespace

bool SniffAiff(const byte_source::Source& bytes) {
    return Starts(bytes, 0, "FORM", 4) && (Starts(bytes, 8, "AIFF", 4) || Starts(bytes, 8, "AIFC", 4));
}

bool SniffW64(const byte_source::Source& bytes) {
    static const uint8_t kRiff[16] = {'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11,
                                      0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
    static const uint8_t kWave[16] = {'w', 'a', 'v', 'e', 0xF3, 0xAC, 0xD3, 0x11,
                                      0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
    // The second mark starts at 24, after 16 bytes of the first and an 8-byte size.
    return Starts(bytes, 0, kRiff, 16) && Starts(bytes, 24, kWave, 16);
}

bool SniffCaf(const byte_source::Source& bytes) {
    static const uint8_t kCaff[6] = {'c', 'a', 'f', 'f', 0, 1};  // version 1
    return Starts(bytes, 0, kCaff, 6);
}

std::unique_ptr<pcm_input::Input> Open(HANDLE file, const wchar_t*, const wchar_t* name,
                                       std::string* error) {
    LARGE_INTEGER start = {};
    SF_INFO info = {};
    SNDFILE* sound = nullptr;
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
        *error = Sentence("cannot read %s: %s", U8(name), SystemText(GetLastError()));
    } else if (!(sound = sf_open_virtual(&kHandleIo, SFM_READ, &info, file))) {
        *error = Sentence("%s: %s", U8(name), sf_strerror(nullptr));
    } else {
        pcm_input::Format format;
        format.bitsPerSample = BitsFor(info.format & SF_FORMAT_SUBMASK, &format.isFloat);
        // Narrowed to 16 bits, but the checks below look at info's own values, so a count too
        // large for the field is not mistaken for a small one.
        format.channels = uint16_t(info.channels);
        format.sampleRate = uint32_t(info.samplerate);
        format.blockAlign = uint16_t(format.channels * format.bitsPerSample / 8);
        if (!format.bitsPerSample)
            *error = Sentence("%s: its samples are compressed; only PCM and IEEE floating "
                              "point are read",
                              U8(name));
        else if (info.channels < 1 || info.channels > pcm_input::kMaxChannels)
            *error = Sentence("%s: %d channels; at most %u are read", U8(name), info.channels,
                              unsigned(pcm_input::kMaxChannels));
        else if (info.samplerate <= 0 || info.frames < 0)
            *error = Sentence("%s: not a sound file this program reads", U8(name));
        // The checks above report only through *error, so it must be empty on entry for a good
        // file to be accepted. On success the new object owns both the sound and the handle.
        if (error->empty()) {
            format.dataBytes = uint64_t(info.frames) * format.blockAlign;
            return std::unique_ptr<pcm_input::Input>(new SndfileInput(file, sound, info, format));
        }
        sf_close(sound);
    }
    // Open took the handle over, so a failure closes it too.
    CloseHandle(file);
    return nullptr;
}

}  // namespace sndfile_input
