#include "m4a_encode/flac_input.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "FLAC/stream_decoder.h"
#include "m4a_encode/text.h"

namespace flac_input {

bool StreamAt(const byte_source::Source& bytes, uint64_t* at) {
    uint8_t head[10] = {};
    auto marker = [&](uint64_t offset) {
        uint8_t four[4];
        return offset + 4 <= bytes.size && bytes.readAt(bytes.context, offset, four, 4) &&
               memcmp(four, "fLaC", 4) == 0;
    };
    if (marker(0)) {
        *at = 0;
        return true;
    }
    if (bytes.size < sizeof head || !bytes.readAt(bytes.context, 0, head, sizeof head) ||
        memcmp(head, "ID3", 3) != 0)
        return false;
    // 10 bytes of header, the size in four 7-bit bytes, and a footer of 10 when flagged. The
    // size bytes' high bits are ignored, as libFLAC reads them; a tag that sets them is no
    // valid ID3v2, but the stream behind it is whole.
    uint64_t size = 10 + (head[5] & 0x10 ? 10 : 0);
    for (int i = 6; i < 10; ++i) size += uint64_t(head[i] & 0x7F) << (7 * (9 - i));
    if (!marker(size)) return false;
    *at = size;
    return true;
}

bool Sniff(const byte_source::Source& bytes) {
    uint64_t at;
    return StreamAt(bytes, &at);
}

bool MarkerAfterJunk(const byte_source::Source& bytes, uint64_t* at) {
    std::vector<uint8_t> head(size_t(std::min<uint64_t>(bytes.size, 65536)));
    if (head.size() < 4 || !bytes.readAt(bytes.context, 0, head.data(), uint32_t(head.size())))
        return false;
    for (size_t i = 1; i + 4 <= head.size(); ++i)
        if (memcmp(&head[i], "fLaC", 4) == 0) {
            *at = i;
            return true;
        }
    return false;
}

namespace {

bool ReadFromHandle(void* file, uint64_t offset, void* buffer, uint32_t bytes) {
    OVERLAPPED at = {};
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    return ReadFile(file, buffer, bytes, &got, &at) && got == bytes;
}

bool SeekHandle(HANDLE file, uint64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = int64_t(offset);
    return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
}

// A frame header starts with 14 sync bits, 1111 1111 1111 10, and a reserved 0 bit.
bool HoldsFrameSync(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i + 1 < size; ++i)
        if (bytes[i] == 0xFF && (bytes[i + 1] & 0xFE) == 0xF8) return true;
    return false;
}

class FlacInput : public pcm_input::Input {
public:
    explicit FlacInput(HANDLE file) : file_(file) {}
    ~FlacInput() override {
        if (decoder_) FLAC__stream_decoder_delete(decoder_);
        CloseHandle(file_);
    }

    bool Open(std::string* error);

    const pcm_input::Format& format() const override { return format_; }
    bool Read(uint8_t* out, uint32_t bytes, uint32_t* got, std::string* error) override;

private:
    static FLAC__StreamDecoderReadStatus OnRead(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                size_t* bytes, void* self);
    static FLAC__StreamDecoderSeekStatus OnSeek(const FLAC__StreamDecoder*, FLAC__uint64 offset,
                                                void* self);
    static FLAC__StreamDecoderTellStatus OnTell(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                                void* self);
    static FLAC__StreamDecoderLengthStatus OnLength(const FLAC__StreamDecoder*,
                                                    FLAC__uint64* length, void* self);
    static FLAC__bool OnEof(const FLAC__StreamDecoder*, void* self);
    static FLAC__StreamDecoderWriteStatus OnWrite(const FLAC__StreamDecoder*,
                                                  const FLAC__Frame* frame,
                                                  const FLAC__int32* const buffer[], void* self);
    static void OnMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                           void* self);
    static void OnError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                        void* self);

    // A decoder over the stream from its marker on, its metadata read.
    bool Start(std::string* error);
    bool ReadSome(uint8_t* out, uint32_t bytes, uint32_t* got, std::string* error);
    bool TakeFrame(const FLAC__Frame* frame, const FLAC__int32* const buffer[]);
    bool Fail(const std::string& sentence, std::string* error);
    // Decodes one more frame into pending_; false on failure (failure_ says why).
    bool DecodeMore();
    // The stream's end reached: it must end after a whole frame, hold one and, where the
    // header says how many samples, hold them all.
    bool CheckEnd();
    bool Finish();

    HANDLE file_;
    uint64_t streamAt_ = 0;   // the marker's offset: the decoder's offsets count from there
    uint64_t streamSize_ = 0;
    FLAC__StreamDecoder* decoder_ = nullptr;
    pcm_input::Format format_;
    bool haveStreamInfo_ = false;
    unsigned sourceBits_ = 0;
    uint64_t totalFrames_ = 0;  // sample frames, from STREAMINFO or counted
    bool counting_ = false;     // the first pass over a stream of unknown length
    uint64_t decodedFrames_ = 0;
    uint64_t wholeFrames_ = 0;  // frames of the stream's own decoded, not libFLAC's silence
    uint64_t lastFrameEnd_ = 0; // where the last whole frame ends, from the marker
    std::vector<uint8_t> pending_;  // decoded bytes not handed out yet
    size_t pendingAt_ = 0;
    bool ended_ = false;
    std::string failure_;  // set once; every later call reports it
};

std::string Seconds(uint64_t frames, uint32_t rate) {
    char text[32];
    snprintf(text, sizeof text, "%.3f s", rate ? double(frames) / rate : 0.0);
    return text;
}

bool FlacInput::Fail(const std::string& sentence, std::string* error) {
    if (failure_.empty()) failure_ = sentence;
    if (error) *error = failure_;
    return false;
}

FLAC__StreamDecoderReadStatus FlacInput::OnRead(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                size_t* bytes, void* self) {
    auto* input = static_cast<FlacInput*>(self);
    DWORD got = 0;
    if (!ReadFile(input->file_, buffer, DWORD(std::min<size_t>(*bytes, 1u << 20)), &got,
                  nullptr)) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    *bytes = got;
    return got ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE
               : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

FLAC__StreamDecoderSeekStatus FlacInput::OnSeek(const FLAC__StreamDecoder*, FLAC__uint64 offset,
                                                void* self) {
    auto* input = static_cast<FlacInput*>(self);
    return SeekHandle(input->file_, input->streamAt_ + offset)
               ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
               : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
}

FLAC__StreamDecoderTellStatus FlacInput::OnTell(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                                void* self) {
    auto* input = static_cast<FlacInput*>(self);
    LARGE_INTEGER zero = {}, at;
    if (!SetFilePointerEx(input->file_, zero, &at, FILE_CURRENT))
        return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    *offset = uint64_t(at.QuadPart) - input->streamAt_;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus FlacInput::OnLength(const FLAC__StreamDecoder*,
                                                    FLAC__uint64* length, void* self) {
    *length = static_cast<FlacInput*>(self)->streamSize_;
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool FlacInput::OnEof(const FLAC__StreamDecoder* decoder, void* self) {
    FLAC__uint64 at = 0;
    return OnTell(decoder, &at, self) != FLAC__STREAM_DECODER_TELL_STATUS_OK ||
           at >= static_cast<FlacInput*>(self)->streamSize_;
}

void FlacInput::OnMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                           void* self) {
    auto* input = static_cast<FlacInput*>(self);
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO || input->haveStreamInfo_) return;
    const FLAC__StreamMetadata_StreamInfo& info = metadata->data.stream_info;
    input->haveStreamInfo_ = true;
    input->sourceBits_ = info.bits_per_sample;
    input->totalFrames_ = info.total_samples;
    input->format_.channels = uint16_t(info.channels);
    input->format_.sampleRate = info.sample_rate;
    input->format_.bitsPerSample = uint16_t((info.bits_per_sample + 7) / 8 * 8);
    input->format_.blockAlign = uint16_t(input->format_.channels * input->format_.bitsPerSample /
                                         8);
}

void FlacInput::OnError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                        void* self) {
    auto* input = static_cast<FlacInput*>(self);
    if (!input->failure_.empty()) return;
    const char* what = "it cannot be decoded";
    switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
        what = "a frame is missing or broken";
        break;
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
        what = "a frame header is broken";
        break;
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
        what = "a frame does not match its checksum";
        break;
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
        what = "it uses coding this decoder does not know";
        break;
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA:
        what = "a metadata block is broken";
        break;
    }
    input->failure_ = std::string("the FLAC file is damaged near ") +
                      Seconds(input->decodedFrames_, input->format_.sampleRate) + ": " + what;
}

FLAC__StreamDecoderWriteStatus FlacInput::OnWrite(const FLAC__StreamDecoder*,
                                                  const FLAC__Frame* frame,
                                                  const FLAC__int32* const buffer[], void* self) {
    auto* input = static_cast<FlacInput*>(self);
    // libFLAC is C: nothing may unwind through it.
    try {
        if (input->TakeFrame(frame, buffer)) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    } catch (const std::bad_alloc&) {
        input->Fail("not enough memory to decode the FLAC file", nullptr);
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
}

bool FlacInput::TakeFrame(const FLAC__Frame* frame, const FLAC__int32* const buffer[]) {
    // After an error libFLAC goes on, with silence for what it lost; that is not the file's.
    if (!failure_.empty()) return false;
    const FLAC__FrameHeader& header = frame->header;
    if (header.channels != format_.channels || header.bits_per_sample != sourceBits_ ||
        header.sample_rate != format_.sampleRate)
        return Fail("the FLAC file changes its format in the middle", nullptr);
    // libFLAC fills a gap between two good frames with silence, as frames of its own (a CRC of
    // 0) before the next one, in the same call; a gap it does not fill (more than 50 frames
    // or 5 s) would shift every later sample.
    if (header.number_type != FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER ||
        header.number.sample_number != decodedFrames_)
        return Fail("the FLAC file is damaged near " +
                        Seconds(decodedFrames_, format_.sampleRate) +
                        ": frames are missing",
                    nullptr);
    const uint32_t frames = header.blocksize;
    if (!counting_ && decodedFrames_ + frames > totalFrames_)
        return Fail("the FLAC file holds more samples than its header says", nullptr);
    decodedFrames_ += frames;
    // The decoder stands at the end of the frame it read, also while it sends the silence in
    // front of it: one step forward for each frame of the stream's own.
    FLAC__uint64 at = 0;
    if (FLAC__stream_decoder_get_decode_position(decoder_, &at) && at > lastFrameEnd_) {
        lastFrameEnd_ = at;
        ++wholeFrames_;
    }
    if (counting_) return true;

    const unsigned channels = format_.channels;
    const unsigned width = format_.bitsPerSample / 8;
    const unsigned shift = format_.bitsPerSample - sourceBits_;
    // One call may bring several frames: what is not handed out yet stays.
    pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(pendingAt_));
    pendingAt_ = 0;
    const size_t kept = pending_.size();
    pending_.resize(kept + size_t(frames) * format_.blockAlign);
    uint8_t* out = pending_.data() + kept;
    for (uint32_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            const uint32_t v = uint32_t(buffer[c][i]) << shift;
            if (width == 1) {
                *out++ = uint8_t(v + 0x80);
            } else {
                for (unsigned b = 0; b < width; ++b) *out++ = uint8_t(v >> (8 * b));
            }
        }
    }
    return true;
}

bool FlacInput::Start(std::string* error) {
    if (decoder_) FLAC__stream_decoder_delete(decoder_);
    decoder_ = nullptr;
    decodedFrames_ = wholeFrames_ = lastFrameEnd_ = 0;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file_, &size))
        return Fail(std::string("cannot read the FLAC file: ") + text::SystemText(GetLastError()), error);
    // libFLAC would search any other file to its end for something that looks like a frame.
    // It starts at the marker the sniffer finds: of an ID3v2 tag in front it would skip all
    // but the footer.
    const byte_source::Source bytes = {file_, ReadFromHandle, uint64_t(size.QuadPart)};
    if (!StreamAt(bytes, &streamAt_)) return Fail("not a FLAC file", error);
    streamSize_ = uint64_t(size.QuadPart) - streamAt_;
    if (!SeekHandle(file_, streamAt_))
        return Fail(std::string("cannot read the FLAC file: ") + text::SystemText(GetLastError()), error);
    decoder_ = FLAC__stream_decoder_new();
    if (!decoder_) return Fail("not enough memory to decode the FLAC file", error);
    FLAC__stream_decoder_set_md5_checking(decoder_, true);
    // Every block parsed, so that a broken one is told, not skipped by its length.
    FLAC__stream_decoder_set_metadata_respond_all(decoder_);
    const FLAC__StreamDecoderInitStatus init = FLAC__stream_decoder_init_stream(
        decoder_, OnRead, OnSeek, OnTell, OnLength, OnEof, OnWrite, OnMetadata, OnError, this);
    if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return Fail(std::string("cannot start the FLAC decoder: ") +
                        FLAC__StreamDecoderInitStatusString[init],
                    error);
    if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder_) || !failure_.empty() ||
        !haveStreamInfo_) {
        // Whatever broke on the way, without stream information it is no FLAC stream.
        if (!haveStreamInfo_) failure_ = "not a FLAC file (no stream information)";
        return Fail(failure_.empty() ? "cannot read the FLAC file's metadata" : failure_, error);
    }
    return true;
}

bool FlacInput::Open(std::string* error) {
    if (!Start(error)) return false;
    if (format_.channels < 1 || format_.channels > pcm_input::kMaxChannels)
        return Fail("the FLAC file has " + std::to_string(format_.channels) +
                        " channels; at most 8 are read",
                    error);
    if (sourceBits_ < 4 || sourceBits_ > 32 || format_.sampleRate == 0)
        return Fail("the FLAC file's stream information is not valid", error);

    if (totalFrames_ == 0) {
        // Its header does not say how long it is: count by decoding it once, then start over
        // (a decoder of its own each time: libFLAC's rewind after the end is not dependable).
        counting_ = true;
        if (!FLAC__stream_decoder_process_until_end_of_stream(decoder_) || !failure_.empty() ||
            !CheckEnd())
            return Fail(failure_.empty() ? "cannot decode the FLAC file" : failure_, error);
        counting_ = false;
        totalFrames_ = decodedFrames_;
        if (!Start(error)) return false;
    }
    format_.dataBytes = totalFrames_ * format_.blockAlign;
    return true;
}

bool FlacInput::CheckEnd() {
    // libFLAC drops a frame that the stream's end cuts short, and says nothing of it.
    if (lastFrameEnd_ < streamSize_) {
        std::vector<uint8_t> rest(size_t(std::min<uint64_t>(streamSize_ - lastFrameEnd_,
                                                            1u << 20)));
        if (!ReadFromHandle(file_, streamAt_ + lastFrameEnd_, rest.data(),
                            uint32_t(rest.size())))
            return Fail(std::string("cannot read the FLAC file: ") + text::SystemText(GetLastError()),
                        nullptr);
        if (HoldsFrameSync(rest.data(), rest.size()))
            return Fail(wholeFrames_ ? "the FLAC file ends inside a frame, at " +
                                           Seconds(decodedFrames_, format_.sampleRate)
                                     : std::string("the FLAC file ends inside its first frame"),
                        nullptr);
    }
    if (wholeFrames_ == 0) return Fail("the FLAC file holds no audio frame", nullptr);
    if (decodedFrames_ < totalFrames_) {
        std::string at = Seconds(decodedFrames_, format_.sampleRate);
        std::string of = Seconds(totalFrames_, format_.sampleRate);
        // Seconds that read alike tell nothing: samples then.
        if (at == of) {
            at = "sample " + std::to_string(decodedFrames_);
            of = std::to_string(totalFrames_);
        }
        return Fail("the FLAC file ends early, at " + at + " of " + of, nullptr);
    }
    return true;
}

bool FlacInput::Finish() {
    ended_ = true;
    if (!CheckEnd()) return false;
    // Checks the MD5 signature; a file without one (all zeros) passes.
    if (!FLAC__stream_decoder_finish(decoder_))
        return Fail("the FLAC file's samples do not match its MD5 signature", nullptr);
    return true;
}

bool FlacInput::DecodeMore() {
    const bool ok = FLAC__stream_decoder_process_single(decoder_);
    if (!failure_.empty()) return false;
    const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder_);
    // The end of the file inside a frame is a false result with this state too.
    if (state == FLAC__STREAM_DECODER_END_OF_STREAM) return Finish();
    if (!ok || state == FLAC__STREAM_DECODER_ABORTED ||
        state == FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR) {
        return Fail(std::string("cannot decode the FLAC file: ") +
                        FLAC__StreamDecoderStateString[state],
                    nullptr);
    }
    return true;
}

bool FlacInput::Read(uint8_t* out, uint32_t bytes, uint32_t* got, std::string* error) {
    *got = 0;
    try {
        return ReadSome(out, bytes, got, error);
    } catch (const std::bad_alloc&) {
        if (error) *error = "not enough memory to decode the FLAC file";
        return false;
    }
}

bool FlacInput::ReadSome(uint8_t* out, uint32_t bytes, uint32_t* got, std::string* error) {
    if (!failure_.empty()) return Fail(failure_, error);
    while (*got < bytes) {
        if (pendingAt_ < pending_.size()) {
            const size_t n = std::min<size_t>(bytes - *got, pending_.size() - pendingAt_);
            memcpy(out + *got, pending_.data() + pendingAt_, n);
            pendingAt_ += n;
            *got += uint32_t(n);
            continue;
        }
        if (ended_) break;
        if (!DecodeMore()) return Fail(failure_, error);
    }
    // The last samples handed out: the file's end and its signature are checked now, not on a
    // call that the caller, knowing dataBytes, need never make. Samples beyond the header's
    // count fail in TakeFrame.
    while (!ended_ && pendingAt_ == pending_.size() && decodedFrames_ == totalFrames_) {
        if (!DecodeMore()) return Fail(failure_, error);
    }
    return true;
}

}  // namespace

std::unique_ptr<pcm_input::Input> Open(HANDLE file, const wchar_t*, const wchar_t* name,
                                       std::string* error) {
    // The input owns the file from here on.
    std::unique_ptr<FlacInput> input(new (std::nothrow) FlacInput(file));
    if (!input) CloseHandle(file);
    try {
        std::string why;
        if (input && input->Open(&why)) return input;
        *error = std::string(text::U8(name)) + ": " + (input ? why : "not enough memory");
    } catch (const std::bad_alloc&) {
        *error = "not enough memory to decode the FLAC file";
    }
    return nullptr;
}

}  // namespace flac_input
