// `moov` at close: one function per box; each box writes a size placeholder and patches it
// when done. Values that need 64 bits get them here, decided from the real numbers.
#include "mp4_writer.h"
#include "writer_state.h"

namespace mp4w {
namespace {

// Everything the boxes need, worked out once from the tables.
struct Movie {
    uint64_t mediaDuration;  // media time scale
    // Movie time scale. The movie spans the whole media, also when gapless: a demuxer that
    // clips at mvhd's duration counted from the media's start (GStreamer's) would otherwise
    // lose the end. The track shows the edit's length, the valid samples.
    uint64_t movieDuration;
    uint64_t trackDuration;
    bool gapless;            // edit list, roll group and iTunSMPB
    uint64_t padding;        // samples after the valid ones (media time scale)
    uint32_t maxBitrate;
    uint32_t avgBitrate;
    bool wideOffsets;  // co64
    AudioFormat format;
};

uint64_t BeginBox(Output& s, const char* type) {
    uint64_t start = s.Position();
    s.U32(0);
    s.Type(type);
    return start;
}

uint64_t BeginFullBox(Output& s, const char* type, uint8_t version, uint32_t flags) {
    uint64_t start = BeginBox(s, type);
    s.U32(uint32_t(version) << 24 | flags);
    return start;
}

void EndBox(Output& s, uint64_t start) {
    uint64_t size = s.Position() - start;
    if (size > UINT32_MAX) {
        s.Fail(Error::kRefused);  // more than a 32-bit box can hold
        return;
    }
    s.PatchU32(start, uint32_t(size));
}

void Matrix(Output& s) {
    const uint32_t unity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : unity) s.U32(v);
}

// creation, modification, time scale, duration: 32-bit fields unless a value needs more.
void Times(Output& s, bool wide, uint64_t time, uint32_t scale, uint64_t duration) {
    if (wide) {
        s.U64(time);
        s.U64(time);
    } else {
        s.U32(uint32_t(time));
        s.U32(uint32_t(time));
    }
    if (scale) s.U32(scale);
    if (wide) s.U64(duration);
    else s.U32(uint32_t(duration));
}

bool NeedsWide(uint64_t time, uint64_t duration) {
    return time > UINT32_MAX || duration > UINT32_MAX;
}

void Mvhd(Mp4Writer* w, const Movie& m) {
    Output& s = w->out;
    bool wide = NeedsWide(w->creationTime, m.movieDuration);
    uint64_t box = BeginFullBox(s, "mvhd", wide ? 1 : 0, 0);
    Times(s, wide, w->creationTime, w->movieTimeScale, m.movieDuration);
    s.U32(0x00010000);  // rate 1.0
    s.U16(0x0100);      // volume 1.0
    s.Zeros(10);        // reserved
    Matrix(s);
    s.Zeros(24);  // pre_defined
    s.U32(w->hasTrack ? kAudioTrackId + 1 : 1);  // next track id
    EndBox(s, box);
}

// Initial object descriptor: only the audio profile says anything; 0xFF = no requirement.
void Iods(Mp4Writer* w) {
    Output& s = w->out;
    uint64_t box = BeginFullBox(s, "iods", 0, 0);
    s.U8(0x10);  // MP4_IOD_Tag
    s.U8(7);     // descriptor length
    s.U16(0x004F);  // object descriptor id 1, no URL, no inline profiles, reserved bits set
    s.U8(0xFF);     // OD profile
    s.U8(0xFF);     // scene profile
    s.U8(w->audioProfileLevel);
    s.U8(0xFF);  // visual profile
    s.U8(0xFF);  // graphics profile
    EndBox(s, box);
}

void Tkhd(Mp4Writer* w, const Movie& m) {
    Output& s = w->out;
    bool wide = NeedsWide(w->creationTime, m.trackDuration);
    uint64_t box = BeginFullBox(s, "tkhd", wide ? 1 : 0, 0x000007);  // enabled, in movie, in preview
    if (wide) {
        s.U64(w->creationTime);
        s.U64(w->creationTime);
    } else {
        s.U32(uint32_t(w->creationTime));
        s.U32(uint32_t(w->creationTime));
    }
    s.U32(kAudioTrackId);
    s.U32(0);  // reserved
    if (wide) s.U64(m.trackDuration);
    else s.U32(uint32_t(m.trackDuration));
    s.Zeros(8);    // reserved
    s.U16(0);      // layer
    s.U16(0);      // alternate group
    s.U16(0x0100);  // volume 1.0
    s.U16(0);       // reserved
    Matrix(s);
    s.U32(0);  // width
    s.U32(0);  // height
    EndBox(s, box);
}

void Mdhd(Mp4Writer* w, const Movie& m) {
    Output& s = w->out;
    bool wide = NeedsWide(w->creationTime, m.mediaDuration);
    uint64_t box = BeginFullBox(s, "mdhd", wide ? 1 : 0, 0);
    Times(s, wide, w->creationTime, w->mediaTimeScale, m.mediaDuration);
    s.U16(0x55C4);  // language "und"
    s.U16(0);       // pre_defined
    EndBox(s, box);
}

void Hdlr(Mp4Writer* w) {
    Output& s = w->out;
    uint64_t box = BeginFullBox(s, "hdlr", 0, 0);
    s.U32(0);  // pre_defined
    s.Type("soun");
    s.Zeros(12);  // reserved
    static const char kName[] = "SoundHandler";  // some players want a name
    s.Append(kName, sizeof kName);
    EndBox(s, box);
}

void Dinf(Mp4Writer* w) {
    Output& s = w->out;
    uint64_t dinf = BeginBox(s, "dinf");
    uint64_t dref = BeginFullBox(s, "dref", 0, 0);
    s.U32(1);  // entry count
    uint64_t url = BeginFullBox(s, "url ", 0, 1);  // the data is in this file
    EndBox(s, url);
    EndBox(s, dref);
    EndBox(s, dinf);
}

// Descriptor length in the shortest size-of-instance form.
uint32_t LengthBytes(uint32_t length) {
    uint32_t n = 1;
    while (length >= (1u << (7 * n)) && n < 4) ++n;
    return n;
}

void Descriptor(Output& s, uint8_t tag, uint32_t length) {
    s.U8(tag);
    for (uint32_t i = LengthBytes(length); i-- > 0;)
        s.U8(uint8_t((length >> (7 * i)) & 0x7F) | (i ? 0x80 : 0));
}

void Esds(Mp4Writer* w, const Movie& m) {
    Output& s = w->out;
    uint32_t dsi = w->esConfigSize ? 1 + LengthBytes(w->esConfigSize) + w->esConfigSize : 0;
    uint32_t decoderConfig = 13 + dsi;
    uint32_t sl = 3;
    uint32_t es = 3 + 1 + LengthBytes(decoderConfig) + decoderConfig + sl;

    uint64_t box = BeginFullBox(s, "esds", 0, 0);
    Descriptor(s, 0x03, es);  // ES_Descriptor
    s.U16(0);                 // ES_ID
    s.U8(0);                  // no dependency, URL or OCR stream
    Descriptor(s, 0x04, decoderConfig);  // DecoderConfigDescriptor
    s.U8(w->objectType);
    s.U8(0x15);  // streamType 5 (audio), not upstream, reserved bit
    s.U24(w->largestSample > 0xFFFFFF ? 0xFFFFFF : w->largestSample);  // bufferSizeDB
    s.U32(m.maxBitrate);
    s.U32(m.avgBitrate);
    if (w->esConfigSize) {
        Descriptor(s, 0x05, w->esConfigSize);  // DecoderSpecificInfo
        s.Append(w->esConfig, w->esConfigSize);
    }
    Descriptor(s, 0x06, 1);  // SLConfigDescriptor
    s.U8(0x02);              // predefined: MP4 file
    EndBox(s, box);
}

void Stsd(Mp4Writer* w, const Movie& m) {
    Output& s = w->out;
    uint64_t stsd = BeginFullBox(s, "stsd", 0, 0);
    s.U32(1);  // entry count
    uint64_t mp4a = BeginBox(s, "mp4a");
    s.Zeros(6);  // reserved
    s.U16(1);    // data reference index
    s.Zeros(8);  // version, revision, vendor
    s.U16(m.format.channels);
    s.U16(16);  // sample size
    s.U16(0);   // compression id
    s.U16(0);   // packet size
    // 16.16 fixed point: a rate above 65535 does not fit, and decoders take it from the
    // AudioSpecificConfig anyway.
    s.U32(m.format.sampleRate <= 0xFFFF ? m.format.sampleRate << 16 : 0);
    Esds(w, m);
    EndBox(s, mp4a);
    EndBox(s, stsd);
}

void Stts(Mp4Writer* w) {
    Output& s = w->out;
    uint64_t box = BeginFullBox(s, "stts", 0, 0);
    if (w->sampleCount) {
        s.U32(1);
        s.U32(w->sampleCount);
        s.U32(w->sampleDuration);
    } else {
        s.U32(0);
    }
    EndBox(s, box);
}

void Stsz(Mp4Writer* w) {
    Output& s = w->out;
    uint64_t box = BeginFullBox(s, "stsz", 0, 0);
    // Always the table, also when every sample has one size (constant-rate frames often do):
    // the one-size form is valid, but some readers (faad's) refuse the file for it.
    s.U32(0);
    s.U32(w->sampleCount);
    for (uint32_t i = 0; i < w->sampleCount && !s.Failed(); ++i) s.U32(w->SampleSize(i));
    EndBox(s, box);
}

void Stsc(Mp4Writer* w) {
    Output& s = w->out;
    uint64_t box = BeginFullBox(s, "stsc", 0, 0);
    uint64_t countAt = s.Position();
    s.U32(0);
    uint32_t runs = 0;
    uint32_t previous = 0;
    for (uint32_t chunk = 0; chunk < w->chunks.Count(); ++chunk) {
        uint32_t samples = w->ChunkSamples(chunk);
        if (samples == previous) continue;
        s.U32(chunk + 1);  // first chunk, counted from 1
        s.U32(samples);
        s.U32(1);  // sample description index
        previous = samples;
        ++runs;
    }
    s.PatchU32(countAt, runs);
    EndBox(s, box);
}

void Stco(Mp4Writer* w, const Movie& m) {
    Output& s = w->out;
    uint64_t box = BeginFullBox(s, m.wideOffsets ? "co64" : "stco", 0, 0);
    s.U32(w->chunks.Count());
    for (uint32_t i = 0; i < w->chunks.Count() && !s.Failed(); ++i) {
        if (m.wideOffsets) s.U64(w->chunks.Get(i));
        else s.U32(uint32_t(w->chunks.Get(i)));
    }
    EndBox(s, box);
}

// One edit: skip the priming, play the valid samples. Version 1 only where a value needs it.
void Edts(Mp4Writer* w, const Movie& m) {
    Output& s = w->out;
    bool wide = m.trackDuration > UINT32_MAX || w->primingSamples > INT32_MAX;
    uint64_t edts = BeginBox(s, "edts");
    uint64_t elst = BeginFullBox(s, "elst", wide ? 1 : 0, 0);
    s.U32(1);  // entry count
    if (wide) {
        s.U64(m.trackDuration);    // segment duration, movie time scale
        s.U64(w->primingSamples);  // media time, track time scale
    } else {
        s.U32(uint32_t(m.trackDuration));
        s.U32(w->primingSamples);
    }
    s.U16(1);  // media rate 1.0
    s.U16(0);
    EndBox(s, elst);
    EndBox(s, edts);
}

// Every AAC frame needs the one before it to decode fully: a roll distance of -1 for all.
void RollGroup(Mp4Writer* w) {
    Output& s = w->out;
    uint64_t sgpd = BeginFullBox(s, "sgpd", 1, 0);
    s.Type("roll");
    s.U32(2);       // default length
    s.U32(1);       // entry count
    s.U16(0xFFFF);  // roll distance -1
    EndBox(s, sgpd);
    uint64_t sbgp = BeginFullBox(s, "sbgp", 0, 0);
    s.Type("roll");
    s.U32(1);  // entry count
    s.U32(w->sampleCount);
    s.U32(1);  // group description index
    EndBox(s, sbgp);
}

// Upper-case hex, zero-padded to `digits`, each field after a space.
void HexField(char*& at, uint64_t value, int digits) {
    *at++ = ' ';
    for (int i = digits - 1; i >= 0; --i) at[i] = "0123456789ABCDEF"[value & 15], value >>= 4;
    at += digits;
}

void Text(Output& s, const char* text) {
    size_t n = 0;
    while (text[n]) ++n;
    s.Append(text, n);
}

// The iTunes form of the same numbers: udta/meta/ilst with a freeform iTunSMPB item.
void Udta(Mp4Writer* w, const Movie& m) {
    Output& s = w->out;
    char smpb[12 * 9 + 8 + 1];
    char* at = smpb;
    HexField(at, 0, 8);
    HexField(at, w->primingSamples, 8);
    HexField(at, m.padding, 8);
    HexField(at, w->validSamples, 16);
    for (int i = 0; i < 8; ++i) HexField(at, 0, 8);
    *at = '\0';

    uint64_t udta = BeginBox(s, "udta");
    uint64_t meta = BeginFullBox(s, "meta", 0, 0);
    uint64_t hdlr = BeginFullBox(s, "hdlr", 0, 0);
    s.U32(0);  // pre_defined
    s.Type("mdir");
    s.Type("appl");  // reserved; players expect the manufacturer here
    s.Zeros(8);
    s.U8(0);  // empty name
    EndBox(s, hdlr);
    uint64_t ilst = BeginBox(s, "ilst");
    uint64_t item = BeginBox(s, "----");
    uint64_t mean = BeginFullBox(s, "mean", 0, 0);
    Text(s, "com.apple.iTunes");
    EndBox(s, mean);
    uint64_t name = BeginFullBox(s, "name", 0, 0);
    Text(s, "iTunSMPB");
    EndBox(s, name);
    uint64_t data = BeginBox(s, "data");
    s.U32(1);  // type: UTF-8 text
    s.U32(0);  // locale
    Text(s, smpb);
    EndBox(s, data);
    EndBox(s, item);
    EndBox(s, ilst);
    EndBox(s, meta);
    EndBox(s, udta);
}

void Trak(Mp4Writer* w, const Movie& m) {
    Output& s = w->out;
    uint64_t trak = BeginBox(s, "trak");
    Tkhd(w, m);
    if (m.gapless) Edts(w, m);
    uint64_t mdia = BeginBox(s, "mdia");
    Mdhd(w, m);
    Hdlr(w);
    uint64_t minf = BeginBox(s, "minf");
    uint64_t smhd = BeginFullBox(s, "smhd", 0, 0);
    s.U16(0);  // balance
    s.U16(0);  // reserved
    EndBox(s, smhd);
    Dinf(w);
    uint64_t stbl = BeginBox(s, "stbl");
    Stsd(w, m);
    Stts(w);
    Stsz(w);
    Stsc(w);
    Stco(w, m);
    if (m.gapless) RollGroup(w);
    EndBox(s, stbl);
    EndBox(s, minf);
    EndBox(s, mdia);
    EndBox(s, trak);
}

uint32_t Clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : uint32_t(v); }

// Most bytes in any one-second stretch: the samples starting within a second, i.e. every run
// of samplesPerChunk consecutive samples.
uint64_t MostBytesInOneSecond(const Mp4Writer* w) {
    uint32_t window = w->samplesPerChunk;
    if (!w->sizesDiffer) return uint64_t(w->commonSize) * window;
    uint64_t sum = 0, most = 0;
    for (uint32_t i = 0; i < w->sampleCount; ++i) {
        sum += w->sizes.Get(i);
        if (i >= window) sum -= w->sizes.Get(i - window);
        if (sum > most) most = sum;
    }
    return most;
}

Movie Measure(const Mp4Writer* w) {
    Movie m = {};
    if (w->hasTrack) {
        m.mediaDuration = w->MediaDuration();
        m.gapless = w->GaplessPadding(&m.padding);
        m.movieDuration = MulDivCeil(m.mediaDuration, w->movieTimeScale, w->mediaTimeScale);
        m.trackDuration = m.gapless ? MulDivCeil(w->validSamples, w->movieTimeScale,
                                                 w->mediaTimeScale)
                                    : m.movieDuration;
        if (m.mediaDuration) {
            m.avgBitrate = Clamp32(MulDivCeil(w->totalBytes * 8, w->mediaTimeScale,
                                              m.mediaDuration));
            // A file shorter than a second has no full window: its average stands for it.
            uint64_t most = m.mediaDuration < w->mediaTimeScale
                                ? m.avgBitrate
                                : MostBytesInOneSecond(w) * 8;
            m.maxBitrate = Clamp32(most > m.avgBitrate ? most : m.avgBitrate);
        }
    }
    m.wideOffsets = w->chunks.Count() && w->chunks.Get(w->chunks.Count() - 1) > UINT32_MAX;
    m.format = ReadAudioFormat(w->esConfig, w->esConfigSize, AudioFormat{2, w->mediaTimeScale});
    return m;
}

void PatchMdatHeader(Mp4Writer* w, uint64_t dataEnd) {
    Output& s = w->out;
    uint64_t header = w->reservedOffset + 8;
    uint64_t size = dataEnd - header;
    if (size <= UINT32_MAX) {
        s.PatchU32(header, uint32_t(size));
        return;
    }
    // The reserved `free` becomes the first half of a 16-byte header.
    size = dataEnd - w->reservedOffset;
    uint8_t wide[16] = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
    for (int i = 0; i < 8; ++i) wide[8 + i] = uint8_t(size >> (56 - 8 * i));
    s.Patch(w->reservedOffset, wide, sizeof wide);
}

}  // namespace

void WriteMovie(Mp4Writer* w) {
    Output& s = w->out;
    uint64_t dataEnd = s.Position();
    Movie m = Measure(w);
    uint64_t moov = BeginBox(s, "moov");
    Mvhd(w, m);
    Iods(w);
    if (w->hasTrack) Trak(w, m);
    if (m.gapless) Udta(w, m);
    EndBox(s, moov);
    PatchMdatHeader(w, dataEnd);
}

uint64_t MulDivCeil(uint64_t a, uint64_t b, uint64_t c) {
    if (c == 0) return UINT64_MAX;
    // 128-bit product from 32-bit halves.
    uint64_t aLo = uint32_t(a), aHi = a >> 32, bLo = uint32_t(b), bHi = b >> 32;
    uint64_t ll = aLo * bLo, lh = aLo * bHi, hl = aHi * bLo, hh = aHi * bHi;
    uint64_t mid = (ll >> 32) + uint32_t(lh) + uint32_t(hl);
    uint64_t lo = (mid << 32) | uint32_t(ll);
    uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    if (hi >= c) return UINT64_MAX;  // quotient needs more than 64 bits
    // Long division of hi:lo by c, one bit at a time (runs a few times per file).
    uint64_t q = 0, r = hi;
    for (int bit = 63; bit >= 0; --bit) {
        bool carry = r >> 63;
        r = (r << 1) | ((lo >> bit) & 1);
        q <<= 1;
        if (carry || r >= c) {
            r -= c;
            q |= 1;
        }
    }
    if (r) {
        if (q == UINT64_MAX) return UINT64_MAX;
        ++q;
    }
    return q;
}

}  // namespace mp4w
