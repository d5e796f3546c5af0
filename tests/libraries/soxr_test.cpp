// libsoxr.dll as built for Windows: its face (the API alone, system DLLs alone, its licence and
// source note beside it), and 96 kHz to 48 kHz at very high quality, fed in blocks as a stream
// is: the length halves to the sample, and a 1 kHz sine keeps its level, its phase and its
// purity on each channel.
#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "soxr.h"
#include "tests/support/pe_file.h"
#include "tests/support/test_support.h"

namespace m4atest {
namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(SoxrDll, ExportsItsApiAloneImportsOnlySystemDllsAndShipsWithItsLicence) {
    PeTables pe = ReadPeTables(DistDir() + "\\libsoxr.dll");
    ASSERT_TRUE(pe.ok) << pe.error;
    EXPECT_EQ(ImportsBeyond(pe, {"kernel32.dll", "msvcrt.dll"}), std::vector<std::string>{});
    ASSERT_FALSE(pe.exports.empty());
    for (const std::string& name : pe.exports) EXPECT_EQ(name.rfind("soxr_", 0), 0u) << name;

    std::string licence, note;
    ASSERT_TRUE(ReadWholeFile(DistDir() + "\\libsoxr-LICENSE.txt", &licence));
    EXPECT_NE(licence.find("GNU LESSER GENERAL PUBLIC LICENSE"), std::string::npos);
    EXPECT_NE(licence.find("Redistributions in binary form"), std::string::npos);  // its FFT's
    ASSERT_TRUE(ReadWholeFile(DistDir() + "\\libsoxr-SOURCE.txt", &note));
    EXPECT_NE(note.find("apt-get source libsoxr="), std::string::npos);
}

TEST(Soxr, VeryHighQualityHalvingKeepsAStreamsLengthAndAToneUntouched) {
    const int channels = 2;
    const double inRate = 96000, outRate = 48000;
    const double amplitude[channels] = {0.5, 0.25};  // a swap shows in the levels
    const size_t inFrames = 3 * 96000 + 1;           // an odd count: the rounding matters
    std::vector<double> in(inFrames * channels);
    for (size_t i = 0; i < inFrames; ++i) {
        for (int c = 0; c < channels; ++c) {
            in[i * channels + c] = amplitude[c] * sin(2 * kPi * 1000 * i / inRate + c);
        }
    }

    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_t resampler = soxr_create(inRate, outRate, channels, &error, &io, &quality, nullptr);
    ASSERT_EQ(error, nullptr) << error;
    RecordProperty("engine", soxr_engine(resampler));

    std::vector<double> out;
    std::vector<double> room(4096 * channels);
    const size_t block = 1000;
    for (size_t at = 0; at < inFrames;) {
        const size_t count = inFrames - at < block ? inFrames - at : block;
        size_t used = 0, made = 0;
        error = soxr_process(resampler, &in[at * channels], count, &used, room.data(), 4096, &made);
        ASSERT_EQ(error, nullptr) << error;
        out.insert(out.end(), room.begin(), room.begin() + long(made * channels));
        at += used;
    }
    for (size_t made = 1; made > 0;) {  // the end of the input: what the filter still holds
        error = soxr_process(resampler, nullptr, 0, nullptr, room.data(), 4096, &made);
        ASSERT_EQ(error, nullptr) << error;
        out.insert(out.end(), room.begin(), room.begin() + long(made * channels));
    }
    soxr_delete(resampler);

    const double expectedFrames = inFrames * outRate / inRate;
    const size_t outFrames = out.size() / channels;
    EXPECT_LE(fabs(double(outFrames) - expectedFrames), 1.0) << outFrames;

    // Away from the ends (where the input starts and stops abruptly), each channel is the same
    // sine at the new rate, sample for sample: its level and what differs from it.
    const size_t edge = size_t(outRate / 10);
    ASSERT_GT(outFrames, 2 * edge);
    for (int c = 0; c < channels; ++c) {
        double power = 0, error2 = 0;
        for (size_t i = edge; i < outFrames - edge; ++i) {
            const double v = out[i * channels + c];
            const double ideal = amplitude[c] * sin(2 * kPi * 1000 * i / outRate + c);
            power += v * v;
            error2 += (v - ideal) * (v - ideal);
        }
        const double n = double(outFrames - 2 * edge);
        const double levelDb = 10 * log10(power / n / (amplitude[c] * amplitude[c] / 2));
        const double residualDb = 10 * log10(error2 / power);
        EXPECT_LT(fabs(levelDb), 0.1) << "channel " << c << ": " << levelDb << " dB";
        EXPECT_LT(residualDb, -90) << "channel " << c;
        RecordProperty("residual_db_" + std::to_string(c), std::to_string(residualDb));
    }
}

}  // namespace
}  // namespace m4atest
