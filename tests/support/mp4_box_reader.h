// A small reader for .m4a files with one audio track, for tests: it reads the boxes and
// checks what players do not (tables agreeing with each other, chunks inside `mdat`,
// durations agreeing across the headers). Works on files past 4 GiB: only box headers and
// `moov` are read.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace m4atest {

struct Mp4Box {
    std::string type;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t headerSize = 0;  // 8, or 16 for the 64-bit size form
};

struct Mp4SttsEntry {
    uint32_t count = 0;
    uint32_t delta = 0;
};

struct Mp4StscEntry {
    uint32_t firstChunk = 0;
    uint32_t samplesPerChunk = 0;
    uint32_t descriptionIndex = 0;
};

struct Mp4EditEntry {
    uint64_t segmentDuration = 0;  // movie time scale
    int64_t mediaTime = 0;         // track time scale; -1 = an empty edit
    int16_t rateInteger = 0;
    int16_t rateFraction = 0;
};

struct Mp4SampleGroupRun {
    uint32_t sampleCount = 0;
    uint32_t descriptionIndex = 0;
};

// A byte range of the file holding a creation or modification time.
struct Mp4TimeField {
    uint64_t offset = 0;
    int width = 0;
};

struct Mp4FileInfo {
    bool readable = false;              // the file opened and its top-level boxes parsed
    std::vector<std::string> problems;  // what parsing found wrong (Check() adds to these)
    uint64_t fileSize = 0;
    std::vector<Mp4Box> topLevel;

    std::string majorBrand;
    uint32_t minorVersion = 0;
    std::vector<std::string> compatibleBrands;

    Mp4Box mdat;  // size 0 when absent

    int mvhdVersion = -1;  // -1: absent
    uint32_t movieTimeScale = 0;
    uint64_t movieDuration = 0;
    uint32_t nextTrackId = 0;

    bool hasIods = false;
    uint8_t iodsAudioProfile = 0;
    std::vector<uint8_t> iodsProfiles;  // OD, scene, audio, visual, graphics

    int trackCount = 0;
    int tkhdVersion = -1;
    uint32_t tkhdFlags = 0;
    uint32_t trackId = 0;
    uint64_t trackDuration = 0;
    uint16_t trackVolume = 0;

    int mdhdVersion = -1;
    uint32_t mediaTimeScale = 0;
    uint64_t mediaDuration = 0;
    uint16_t language = 0;
    std::string handlerType;
    std::string handlerName;

    std::string sampleEntry;  // "mp4a"
    uint16_t channels = 0;
    uint16_t sampleSize = 0;
    uint32_t sampleRateField = 0;  // 16.16 fixed point, as stored
    uint32_t SampleRate() const { return sampleRateField >> 16; }

    bool hasEsds = false;
    uint8_t objectType = 0;
    uint8_t streamTypeByte = 0;
    uint32_t bufferSizeDB = 0;
    uint32_t maxBitrate = 0;
    uint32_t avgBitrate = 0;
    std::vector<uint8_t> decoderSpecificInfo;
    int slConfigPredefined = -1;

    std::vector<Mp4SttsEntry> stts;
    uint32_t stszUniformSize = 0;  // the stsz sample_size field: nonzero = every sample this size
    uint32_t sampleCount = 0;
    std::vector<uint32_t> sampleSizes;  // empty when uniform
    std::vector<Mp4StscEntry> stsc;
    std::string chunkOffsetBox;  // "stco" or "co64"
    std::vector<uint64_t> chunkOffsets;

    // Box types in the order they appear, for layout checks.
    std::vector<std::string> moovChildren, trakChildren, stblChildren;

    // Edit list (trak/edts/elst).
    int elstVersion = -1;  // -1: absent
    std::vector<Mp4EditEntry> edits;

    // Sample group `roll` (stbl/sgpd, stbl/sbgp).
    int sgpdVersion = -1;  // -1: absent
    std::string sgpdGroupingType;
    uint32_t sgpdDefaultLength = 0;
    std::vector<int16_t> rollDistances;
    int sbgpVersion = -1;
    std::string sbgpGroupingType;
    std::vector<Mp4SampleGroupRun> sbgpRuns;

    // iTunes metadata (moov/udta/meta).
    bool hasMeta = false;
    std::string metaHandlerType;
    bool hasIlst = false;
    // Freeform `----` items of ilst: "mean:name" -> (data type, text).
    struct Freeform {
        std::string mean, name, text;
        uint32_t dataType = 0;
    };
    std::vector<Freeform> freeform;
    const Freeform* FindFreeform(const std::string& name) const {
        for (const Freeform& f : freeform)
            if (f.name == name) return &f;
        return nullptr;
    }

    // Creation and modification times of mvhd, tkhd and mdhd, to mask them when two files
    // written at different moments are compared byte for byte.
    std::vector<Mp4TimeField> timeFields;

    uint32_t SampleSize(uint32_t index) const {
        return stszUniformSize ? stszUniformSize : sampleSizes[index];
    }
    uint64_t SttsSampleTotal() const;
    uint64_t SttsDurationTotal() const;
    uint64_t SampleBytesTotal() const;
    // Samples in each chunk, as stsc assigns them (one entry per chunk offset).
    std::vector<uint32_t> ChunkSampleCounts() const;
};

// `path`: a Windows path in UTF-8 (any name).
Mp4FileInfo ReadMp4File(const std::string& path);

// The file's bytes with every creation and modification time set to zero.
std::string BytesWithoutTimes(const std::string& path);

// The twelve hex fields of an iTunSMPB text; empty when it is not in that form.
std::vector<uint64_t> ParseITunSmpb(const std::string& text);

// Every structural problem of the file: the parse problems, then the cross-checks. Empty for
// a sound file.
std::vector<std::string> Check(const Mp4FileInfo& info);

}  // namespace m4atest
