// Closing the MP4 file and putting it in place of the host's destination.
#include "mp4_aac_encoder.h"

namespace m4a {
namespace {

enum class CopyOutcome { Complete, ReadFailed, WriteFailed };

// The boxes are the plug-in's only messages to the user: no owner, one OK button.
void ShowError(const char* text) { MessageBoxA(nullptr, text, "Error", MB_OK); }

CopyOutcome CopyAll(HANDLE from, HANDLE to) {
    char buffer[32768];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(from, buffer, sizeof buffer, &got, nullptr)) return CopyOutcome::ReadFailed;
        if (got == 0) return CopyOutcome::Complete;
        DWORD put = 0;
        if (!WriteFile(to, buffer, got, &put, nullptr) || put != got)
            return CopyOutcome::WriteFailed;
    }
}

void PlaceFile(const char* tempPath, const char* destinationPath) {
    DeleteFileA(destinationPath);
    if (MoveFileA(tempPath, destinationPath)) return;

    HANDLE from = CreateFileA(tempPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (from == INVALID_HANDLE_VALUE) {
        ShowError("Can't open temporary file!");
        return;
    }
    HANDLE to = CreateFileA(destinationPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (to == INVALID_HANDLE_VALUE) {
        CloseHandle(from);
        ShowError("Can't create destination file!");
        return;
    }
    CopyOutcome outcome = CopyAll(from, to);
    CloseHandle(from);
    CloseHandle(to);
    if (outcome == CopyOutcome::Complete) {
        DeleteFileA(tempPath);
        return;
    }
    // The temporary file is now the only complete output: keep it, and leave no truncated
    // destination that looks like a finished file.
    DeleteFileA(destinationPath);
    ShowError(outcome == CopyOutcome::ReadFailed ? "Can't read temporary file!"
                                                 : "Can't write destination file!");
}

}  // namespace

void Mp4AacEncoder::Finish(const char* destinationPath) {
    if (lifecycle_ == Lifecycle::Finished) return;  // already closed and placed
    bool failed = lifecycle_ == Lifecycle::Failed;
    lifecycle_ = Lifecycle::Finished;
    // Both modules must know the numbers; a module without the optional export leaves the
    // file as it is.
    uint32_t priming = 0;
    if (encoderDelay_ && setGapless_ && inputFrameBytes_ &&
        encoderDelay_(aacEncoder_, &priming, nullptr)) {
        // In the track's ticks. An SBR track's tick is two output samples: the valid length
        // is rounded up, so that no sample of the input is cut (the AAC module's priming is
        // whole frames, so exact).
        const uint64_t valid = inputBytesTaken_ / inputFrameBytes_;
        setGapless_(mp4File_, priming / samplesPerTick_,
                    (valid + samplesPerTick_ - 1) / samplesPerTick_);
    }
    mp4_->table->close(mp4_, mp4File_);
    // Close has no result: a module that could not complete the file removes it, which is
    // how a failure at close shows.
    if (!failed && GetFileAttributesA(tempPath_) == INVALID_FILE_ATTRIBUTES) failed = true;
    if (failed) {
        // An incomplete file never takes the destination's place: the old one stays.
        DeleteFileA(tempPath_);
        ShowError("Can't write temporary file!");
        return;
    }
    PlaceFile(tempPath_, destinationPath);
}

}  // namespace m4a
