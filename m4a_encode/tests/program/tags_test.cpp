// FLAC inputs and the tags of every output, read back by mutagen: the input's own tags, the
// command line's items over them, the encoder item; the samples and the gapless numbers the
// same however tagged.
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <map>

#include "m4a_encode/tests/program/program_fixture.h"
#include "m4a_version.h"
#include "tests/support/mp4_box_reader.h"

namespace m4atest {
namespace {

const char* const kEncoderItem =
    "m4a-encode " M4A_VERSION_TEXT ", MP4 AAC v1.0 encoder plug-in " M4A_VERSION_TEXT ", FDK-AAC ";

// FLAC files of the same samples as WAV files give the same AAC stream; FLAC comments and
// pictures, and a WAV's LIST/INFO as FFmpeg writes it, reach the output with the command
// line's items over them; the gapless numbers and the samples do not change with the tags.
TEST_F(M4aEncodeFaults, FlacInputsAndTagsInABatch) {
    ASSERT_TRUE(WriteWholeFile(Path("s16.wav"), ToneWav(2, 44100, 16, false, 1.5)));
    ASSERT_TRUE(WriteWholeFile(Path("s24.wav"), ToneWav(6, 48000, 24, false, 0.8)));
    const std::string png = ShellPath(Path("cover.png")), jpg = ShellPath(Path("cover.jpg"));
    NativeResult made = Native(
        "set -e; ffmpeg -v error -f lavfi -i color=red:s=16x16 -frames:v 1 " + png +
        "; ffmpeg -v error -f lavfi -i color=blue:s=16x16 -frames:v 1 " + jpg +
        "; ffmpeg -v error -i " + ShellPath(Path("s16.wav")) + " -i " + png +
        " -map 0:a -map 1:v -c:v copy -disposition:v attached_pic -c:a flac"
        " -metadata TITLE='Tïtle' -metadata ARTIST=Flac -metadata ALBUM=Alb -metadata DATE=2020"
        " -metadata TRACKNUMBER=3 -metadata TRACKTOTAL=9 -metadata MOOD=calm " +
        ShellPath(Path("s16f.flac")) + "; ffmpeg -v error -i " + ShellPath(Path("s24.wav")) +
        " -c:a flac -sample_fmt s32 " + ShellPath(Path("s24f.flac")) +
        "; ffmpeg -v error -i " + ShellPath(Path("s16.wav")) +
        " -c:a copy -metadata title=Info -metadata artist=Wav " + ShellPath(Path("info.wav")));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The same FLAC file behind an ID3v2 tag (one TIT2 frame), as some taggers leave it.
    std::string flac24;
    ASSERT_TRUE(ReadWholeFile(Path("s24f.flac"), &flac24));
    const std::string frame = std::string("TIT2\0\0\0\x03\0\0\0id", 13);
    ASSERT_TRUE(WriteWholeFile(Path("s24id3.flac"), std::string("ID3\x03\0\0\0\0\0", 9) +
                                                        char(frame.size()) + frame + flac24));
    ASSERT_TRUE(CreateDirectoryA(Path("out").c_str(), nullptr));

    // Every item the command line sets, over an input without tags of its own: option, the
    // item mutagen reads, its value there.
    const struct {
        std::string option;
        const char* key;
        std::string value;
    } items[] = {
        {"--title Song", "\xC2\xA9nam", "Song"},
        {"--artist \"An Artist\"", "\xC2\xA9" "ART", "An Artist"},
        {"--album Alb2", "\xC2\xA9" "alb", "Alb2"},
        {"--album-artist Various", "aART", "Various"},
        {"--genre Ambient", "\xC2\xA9gen", "Ambient"},
        {"--date 1999-04-01", "\xC2\xA9" "day", "1999-04-01"},
        {"--comment \"said twice\"", "\xC2\xA9" "cmt", "said twice"},
        {"--composer Cmp2", "\xC2\xA9wrt", "Cmp2"},
        {"--track 4/10", "trkn", "4/10"},
        {"--disc 2/3", "disk", "2/3"},
        // A property name, in any case, goes to TagLib's item for it.
        {"--tag Mood=calm", "----:com.apple.iTunes:MOOD", "calm"},
        {"--cover cover.png", "covr", ""},  // the PNG's format and size, below
    };
    std::string options;
    for (const auto& item : items) options += item.option + " ";

    std::vector<Child> children;
    children.push_back(StartEncode("-j 8 -q -o out --composer Cmp --tag Mood=sunny s16.wav "
                                   "s16f.flac s24.wav s24f.flac info.wav s24id3.flac",
                                   real_));
    children.push_back(StartEncode("--no-input-tags --artist Cmd --cover cover.jpg s16f.flac "
                                   "lone.m4a",
                                   real_));
    children.push_back(StartEncode(options + "s16.wav items.m4a", real_));
    // Comments with items of their own in MP4, and two that have no MP4 form.
    made = Native("ffmpeg -v error -i " + ShellPath(Path("s16.wav")) +
                  " -c:a flac -metadata COMPILATION=1 -metadata ALBUMARTISTSORT='Band, The'"
                  " -metadata LYRICS='la la' -metadata BPM=120 -metadata GROUPING=g"
                  " -metadata REPLAYGAIN_TRACK_GAIN='-3.20 dB' -metadata MUSICBRAINZ_TRACKID=t1"
                  " -metadata 'MY:NAME=v' -metadata 'MusicBrainz:Album Id=a1' " +
                  ShellPath(Path("props.flac")));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Child props = StartEncode("--track 40000/65535 --disc 32768 --tag tmpo=90 --tag cprt=C "
                              "props.flac props.m4a",
                              real_);
    HostRun propsRun = Wait(props);
    EXPECT_EQ(propsRun.exitCode, 0) << propsRun.err;
    EXPECT_EQ(propsRun.err,
              "m4a-encode: props.flac: tags with no MP4 form left out: MUSICBRAINZ:ALBUM ID, "
              "MY:NAME\n");
    const std::map<std::string, std::string> propsWanted = {
        {"cpil", "True"},
        {"soaa", "Band, The"},
        {"\xC2\xA9lyr", "la la"},
        {"\xC2\xA9grp", "g"},
        {"tmpo", "90"},  // the command line's code over the input's BPM
        {"cprt", "C"},
        {"trkn", "40000/65535"},
        {"disk", "32768/0"},
        {"----:com.apple.iTunes:replaygain_track_gain", "-3.20 dB"},
        {"----:com.apple.iTunes:MusicBrainz Track Id", "t1"},
    };
    auto propsItems = MutagenItems(Folder(), {Path("props.m4a")});
    ASSERT_EQ(propsItems.size(), 1u);
    for (const auto& want : propsWanted) EXPECT_EQ(propsItems[0][want.first], want.second) << want.first;
    const std::vector<HostRun> runs = WaitAll(children);
    for (const HostRun& run : runs) {
        ASSERT_FALSE(run.hung);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
    }

    const std::vector<std::string> outputs = {Path("out\\s16.m4a"), Path("out\\s16f.m4a"),
                                              Path("out\\s24.m4a"), Path("out\\s24f.m4a"),
                                              Path("out\\info.m4a"), Path("lone.m4a"),
                                              Path("out\\s24id3.m4a"), Path("items.m4a")};
    // The same samples, the same stream.
    std::map<std::string, std::string> streams = AacStreams(Folder(), outputs);
    EXPECT_TRUE(streams[outputs[0]] == streams[outputs[1]]) << "16-bit FLAC and WAV differ";
    EXPECT_TRUE(streams[outputs[2]] == streams[outputs[3]]) << "24-bit FLAC and WAV differ";
    EXPECT_TRUE(streams[outputs[0]] == streams[outputs[5]]);
    EXPECT_TRUE(streams[outputs[2]] == streams[outputs[6]]) << "FLAC behind ID3v2";
    EXPECT_TRUE(streams[outputs[0]] == streams[outputs[7]]) << "the items changed the stream";
    // The lengths ToneWav made: 1.5 s at 44.1 kHz, 0.8 s at 48 kHz.
    NativeResult lengths = ProbeLengths(Folder(), outputs);
    EXPECT_EQ(Lines(lengths.out), (std::vector<std::string>{"66150", "66150", "38400", "38400",
                                                             "66150", "66150", "38400",
                                                             "66150"}))
        << lengths.err;

    std::string pngBytes, jpgBytes;
    ASSERT_TRUE(ReadWholeFile(Path("cover.png"), &pngBytes));
    ASSERT_TRUE(ReadWholeFile(Path("cover.jpg"), &jpgBytes));
    auto tags = MutagenItems(Folder(), outputs);
    auto item = [&](const std::string& file, const std::string& key) {
        size_t index = size_t(std::find(outputs.begin(), outputs.end(), file) - outputs.begin());
        return tags[index][key];
    };
    for (const std::string& m4a : outputs) {
        EXPECT_EQ(item(m4a, "\xC2\xA9too").rfind(kEncoderItem, 0), 0u) << m4a;
        if (m4a.find("\\out\\") == std::string::npos) continue;  // not of the batch
        EXPECT_EQ(item(m4a, "\xC2\xA9wrt"), "Cmp") << m4a;
        EXPECT_EQ(item(m4a, "----:com.apple.iTunes:MOOD"), "sunny") << m4a;
    }
    const std::string flac = outputs[1];
    EXPECT_EQ(item(flac, "\xC2\xA9nam"), "T\xC3\xAFtle");
    EXPECT_EQ(item(flac, "\xC2\xA9" "ART"), "Flac");
    EXPECT_EQ(item(flac, "\xC2\xA9" "alb"), "Alb");
    EXPECT_EQ(item(flac, "\xC2\xA9" "day"), "2020");
    EXPECT_EQ(item(flac, "trkn"), "3/9");
    EXPECT_EQ(item(flac, "covr"), "14:" + std::to_string(pngBytes.size())) << "the FLAC's picture";
    EXPECT_EQ(item(flac, "----:com.apple.iTunes:MOOD"), "sunny")
        << "the command line's Mood over the input's MOOD: one item, in any case";
    EXPECT_EQ(item(outputs[4], "\xC2\xA9nam"), "Info");
    EXPECT_EQ(item(outputs[4], "\xC2\xA9" "ART"), "Wav");
    EXPECT_EQ(item(outputs[0], "\xC2\xA9nam"), "") << "an input without tags has none";
    const std::string& one = outputs[5];
    EXPECT_EQ(item(one, "\xC2\xA9nam"), "") << "--no-input-tags";
    EXPECT_EQ(item(one, "\xC2\xA9" "ART"), "Cmd");
    EXPECT_EQ(item(one, "covr"), "13:" + std::to_string(jpgBytes.size()));
    for (const auto& i : items) {
        const std::string expected =
            i.value.empty() ? "14:" + std::to_string(pngBytes.size()) : i.value;
        EXPECT_EQ(item(outputs[7], i.key), expected) << i.option;
    }

    // Tagged and hardly tagged: the same gapless numbers, edit and roll group.
    Mp4FileInfo full = ReadMp4File(flac), bare = ReadMp4File(one);
    ASSERT_TRUE(full.readable && bare.readable);
    EXPECT_EQ(full.problems, std::vector<std::string>{});
    ASSERT_EQ(full.edits.size(), 1u);
    ASSERT_EQ(bare.edits.size(), 1u);
    EXPECT_EQ(full.edits[0].mediaTime, bare.edits[0].mediaTime);
    EXPECT_EQ(full.edits[0].segmentDuration, bare.edits[0].segmentDuration);
    EXPECT_EQ(full.sgpdGroupingType, "roll");
    EXPECT_EQ(full.rollDistances, bare.rollDistances);
    EXPECT_EQ(full.sbgpRuns.size(), bare.sbgpRuns.size());
    ASSERT_NE(full.FindFreeform("iTunSMPB"), nullptr);
    ASSERT_NE(bare.FindFreeform("iTunSMPB"), nullptr);
    EXPECT_EQ(full.FindFreeform("iTunSMPB")->text, bare.FindFreeform("iTunSMPB")->text);
}

// --replaygain: each track's gain is -18 LUFS less the loudness ffmpeg's ebur128 filter
// measures on the input (a FLAC at another rate among them), Sound Check's iTunNORM agrees
// with it, an input's own ReplayGain item is replaced, and the summary names the gain.
TEST_F(M4aEncodeFaults, ReplayGainOfEachTrackAsFfmpegMeasuresIt) {
    ASSERT_TRUE(CreateDirectoryA(Path("album").c_str(), nullptr));
    const std::vector<std::string> inputs = {"album\\01.wav", "album\\02.wav", "album\\03.flac"};
    NativeResult made = Native(
        "set -e; cd " + ShellPath(Folder()) +
        "; ffmpeg -v error -f lavfi -i sine=f=440:d=6 -af volume=-6dB -ac 2 album/01.wav"
        "; ffmpeg -v error -f lavfi -i anoisesrc=d=5:a=0.3:c=pink -ac 2 album/02.wav"
        "; ffmpeg -v error -f lavfi -i sine=f=3000:d=4 -ar 48000 -ac 2"
        " -metadata REPLAYGAIN_TRACK_GAIN='+9.99 dB' album/03.flac");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    HostRun run = Encode("--replaygain --progress album", real_);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const std::vector<std::string> outputs = {Path("album\\01.m4a"), Path("album\\02.m4a"),
                                              Path("album\\03.m4a")};
    auto items = MutagenItems(Folder(), outputs);
    ASSERT_EQ(items.size(), outputs.size());
    for (size_t n = 0; n < inputs.size(); ++n) {
        SCOPED_TRACE(inputs[n]);
        NativeResult measured = Native(
            "ffmpeg -nostats -v error -i " + ShellPath(Path(inputs[n])) +
            " -af ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I:file=- -f null -");
        const std::string key = "lavfi.r128.I=";
        const size_t at = measured.out.rfind(key);
        ASSERT_NE(at, std::string::npos) << measured.err;
        const double lufs = strtod(measured.out.c_str() + at + key.size(), nullptr);

        const std::string gainText = items[n]["----:com.apple.iTunes:replaygain_track_gain"];
        ASSERT_EQ(gainText.substr(gainText.size() - 3), " dB") << gainText;
        const double gain = strtod(gainText.c_str(), nullptr);
        EXPECT_NEAR(gain, -18.0 - lufs, 0.15);
        EXPECT_TRUE(Contains(run.err, "track gain " + gainText + ",")) << run.err;
        const double peak =
            strtod(items[n]["----:com.apple.iTunes:replaygain_track_peak"].c_str(), nullptr);
        EXPECT_GT(peak, 0.0);
        EXPECT_LT(peak, 1.1);

        // Ten fields of 8 hex digits; the first two 1000 x 10^(-gain/10), the peaks in 1/32768.
        const std::string norm = items[n]["----:com.apple.iTunes:iTunNORM"];
        ASSERT_EQ(norm.size(), 90u) << norm;
        unsigned fields[10];
        for (int f = 0; f < 10; ++f) {
            ASSERT_EQ(norm[size_t(9 * f)], ' ') << norm;
            fields[f] = unsigned(strtoul(norm.substr(size_t(9 * f + 1), 8).c_str(), nullptr, 16));
        }
        const double soundCheck = std::min(65534.0, 1000 * pow(10.0, -gain / 10));
        EXPECT_NEAR(fields[0], soundCheck, soundCheck * 0.001 + 1) << norm;
        EXPECT_EQ(fields[0], fields[1]);
        EXPECT_NEAR(fields[6], peak * 32768, 1.0) << norm;
    }
    // The FLAC's own +9.99 dB is gone, under no other case either.
    EXPECT_NE(items[2]["----:com.apple.iTunes:replaygain_track_gain"], "+9.99 dB");
    EXPECT_EQ(items[2].count("----:com.apple.iTunes:REPLAYGAIN_TRACK_GAIN"), 0u);
    // Without the option, no gain is measured or written.
    HostRun plain = Encode("-q album\\01.wav plain.m4a", real_);
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(MutagenItems(Folder(), {Path("plain.m4a")})[0].count(
                  "----:com.apple.iTunes:replaygain_track_gain"),
              0u);
}

// --album-gain: the album's gain is that of its tracks as one programme (ffmpeg's ebur128 over
// the three joined), every file of the folder carries it, and a file that fails leaves the
// others their album gain with one warning; the files wait for the whole album (here the
// failure, last by name, is told before any of them is done).
TEST_F(M4aEncodeFaults, AlbumGainOverTheFilesOfAFolder) {
    ASSERT_TRUE(CreateDirectoryA(Path("album").c_str(), nullptr));
    NativeResult made = Native(
        "set -e; cd " + ShellPath(Folder()) +
        "; ffmpeg -v error -f lavfi -i sine=f=440:d=6 -af volume=-12dB -ac 2 album/01.wav"
        "; ffmpeg -v error -f lavfi -i anoisesrc=d=5:a=0.3:c=pink -ac 2 album/02.wav"
        "; ffmpeg -v error -f lavfi -i sine=f=3000:d=4 -ar 48000 -ac 2 album/03.flac"
        "; printf 'RIFF....WAVEjunk' > album/04.wav");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    HostRun run = Encode("--album-gain --progress -j 1 album", real_);
    EXPECT_NE(run.exitCode, 0) << run.err;

    NativeResult measured = Native(
        "cd " + ShellPath(Folder()) +
        " && ffmpeg -nostats -v error -i album/01.wav -i album/02.wav -i album/03.flac"
        " -filter_complex '[0]aresample=48000[a];[1]aresample=48000[b];"
        "[a][b][2]concat=n=3:v=0:a=1,ebur128=metadata=1,"
        "ametadata=mode=print:key=lavfi.r128.I:file=-' -f null -");
    const std::string key = "lavfi.r128.I=";
    const size_t at = measured.out.rfind(key);
    ASSERT_NE(at, std::string::npos) << measured.err;
    const double albumLufs = strtod(measured.out.c_str() + at + key.size(), nullptr);

    auto items = MutagenItems(Folder(), {Path("album\\01.m4a"), Path("album\\02.m4a"),
                                         Path("album\\03.m4a")});
    ASSERT_EQ(items.size(), 3u);
    const std::string albumGain = items[0]["----:com.apple.iTunes:replaygain_album_gain"];
    ASSERT_GT(albumGain.size(), 3u) << run.err;
    EXPECT_NEAR(strtod(albumGain.c_str(), nullptr), -18.0 - albumLufs, 0.15);
    double peak = 0;
    for (auto& file : items) {
        EXPECT_EQ(file["----:com.apple.iTunes:replaygain_album_gain"], albumGain);
        EXPECT_NE(file["----:com.apple.iTunes:replaygain_track_gain"], albumGain);
        peak = std::max(peak, strtod(file["----:com.apple.iTunes:replaygain_track_peak"].c_str(),
                                     nullptr));
    }
    EXPECT_EQ(strtod(items[1]["----:com.apple.iTunes:replaygain_album_peak"].c_str(), nullptr),
              peak);
    EXPECT_TRUE(Contains(run.err, "album gain " + albumGain + ",")) << run.err;
    EXPECT_TRUE(Contains(run.err, "album gain from 3 of its 4 files")) << run.err;
    const size_t failedAt = run.err.find("04.wav");
    ASSERT_NE(failedAt, std::string::npos) << run.err;
    EXPECT_LT(failedAt, run.err.find("01.m4a")) << run.err;
    EXPECT_FALSE(FileExists(Path("album\\04.m4a")));
}

}  // namespace
}  // namespace m4atest
