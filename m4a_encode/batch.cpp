#include "m4a_encode/batch.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "m4a_encode/box_catcher.h"
#include "m4a_encode/console.h"
#include "m4a_encode/encoding.h"
#include "m4a_encode/handlers.h"
#include "m4a_encode/input.h"
#include "m4a_encode/own_files.h"
#include "m4a_encode/plugin_host.h"
#include "m4a_encode/track_tags.h"

namespace host {
namespace {

using console::Fail;
using console::SystemText;
using console::U8;

// One input of a batch and how it went.
struct Entry {
    std::wstring input;   // as named to the user: the argument, or the folder and the file
    std::wstring output;  // likewise
    std::wstring fullOutput;
    double weight = 1;  // its size, for the share of the batch it is
    int status = -1;    // -1: not finished
    double audioSeconds = 0;
};

struct Batch {
    const options::Options* options = nullptr;
    Shared* shared = nullptr;
    std::vector<Entry> entries;
    volatile LONG next = 0;  // the next entry a worker takes
    bool progress = false;   // the live line and the lines per file
    double start = 0;
    // What each worker encodes now (-1: nothing) and its record.
    volatile LONG current[kMaxJobs];
    Job* workers[kMaxJobs] = {};
};

bool ShowsProgress(const options::Options& options) {
    return !console::Quiet() && (options.progress || console::StderrIsInteractive());
}

void ShowLoneSummary(const Job& job) {
    double audio = AudioSeconds(job.format);
    double wall = job.wallSeconds;
    char speed[32] = "";
    if (wall > 0) snprintf(speed, sizeof speed, ", %.1fx realtime", audio / wall);
    console::EndProgressLine();
    char line[160];
    snprintf(line, sizeof line, "encoded %s of audio in %.1f s%s\n", console::Clock(audio, 1),
             wall, speed);
    console::WriteErr(line);
}

// The temporary run folder and the plug-in, once every encoding is over. A file that would not
// go is named; the outputs stand as they went.
void ReleaseProcess(Shared* shared) {
    static wchar_t failed[files::kPathChars];
    if (!runfolder::Remove(&shared->tempRun, failed))
        Fail("could not remove %s: %s", U8(failed), SystemText(GetLastError()));
    shared->runConfig[0] = L'\0';
    if (shared->plugin.module) FreeLibrary(shared->plugin.module);
    shared->plugin.module = nullptr;
    msgbox::StopCatching();
}

int RunLone(const options::Options& options, Shared* shared) {
    std::unique_ptr<Job> job(new Job);
    job->Reset();
    job->options = &options;
    job->shared = shared;
    job->input = options.inputs[0];
    job->output = options.output;
    job->fromStdin = options.fromStdin;
    handlers.jobs[0] = job.get();
    int status = Encode(job.get());
    // After a complete run, on a console (or with --progress): how long the audio is, how
    // long the run took, and the speed.
    if (status == 0 && ShowsProgress(options)) ShowLoneSummary(*job);
    status = Release(job.get(), status);
    handlers.jobs[0] = nullptr;
    return status;
}

// ---- The inputs of a batch -----------------------------------------------------------

std::wstring Joined(const std::wstring& folder, const wchar_t* name) {
    if (folder.empty()) return name;
    wchar_t last = folder[folder.size() - 1];
    return last == L'\\' || last == L'/' || last == L':' ? folder + name
                                                         : folder + L"\\" + name;
}

const wchar_t* NameOf(const std::wstring& path) {
    const wchar_t* name = path.c_str();
    for (const wchar_t* c = name; *c; ++c)
        if (*c == L'\\' || *c == L'/' || *c == L':') name = c + 1;
    return name;
}

// A folder's inputs in the order of their names; its subfolders are left alone.
bool ListFolder(const wchar_t* folder, std::vector<std::wstring>* names) {
    std::wstring pattern = Joined(folder, L"*");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            input::IsInputName(found.cFileName))
            names->push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names->begin(), names->end(), [](const std::wstring& a, const std::wstring& b) {
        int c = _wcsicmp(a.c_str(), b.c_str());
        return c != 0 ? c < 0 : a < b;
    });
    return true;
}

// The entries of the batch, with their outputs. 0 or the exit status.
int Gather(const options::Options& options, std::vector<Entry>* entries) {
    std::vector<std::wstring> inputs;
    for (const wchar_t* arg : options.inputs) {
        if (!files::IsFolder(files::Attributes(arg))) {
            inputs.push_back(arg);
            continue;
        }
        std::vector<std::wstring> names;
        if (!ListFolder(arg, &names))
            return Fail("cannot read the folder %s: %s", U8(arg), SystemText(GetLastError()));
        if (names.empty())
            console::Warn("%s: no %s files in this folder", U8(arg),
                          input::Extensions("or").c_str());
        for (const std::wstring& name : names) inputs.push_back(Joined(arg, name.c_str()));
    }
    if (inputs.empty()) return Fail("no input files");
    static wchar_t path[files::kPathChars];
    for (const std::wstring& in : inputs) {
        Entry entry;
        entry.input = in;
        if (options.output) {
            std::wstring name = NameOf(in);
            size_t dot = name.rfind(L'.');
            if (dot != std::wstring::npos && dot != 0) name.resize(dot);
            entry.output = Joined(options.output, (name + L".m4a").c_str());
        } else {
            if (!options::DefaultOutput(in.c_str(), path))
                return Fail("%s: path too long", U8(in.c_str()));
            entry.output = path;
        }
        if (!files::FullPath(entry.output.c_str(), path))
            return Fail("%s: path too long", U8(entry.output.c_str()));
        entry.fullOutput = path;
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExW(in.c_str(), GetFileExInfoStandard, &data))
            entry.weight = double((uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow) + 1;
        entries->push_back(entry);
    }
    // Two inputs into one file: one of them would be lost, so nothing is encoded.
    std::vector<size_t> order(entries->size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        int c = _wcsicmp((*entries)[a].fullOutput.c_str(), (*entries)[b].fullOutput.c_str());
        return c != 0 ? c < 0 : a < b;
    });
    for (size_t i = 1; i < order.size(); ++i) {
        const Entry& a = (*entries)[order[i - 1]];
        const Entry& b = (*entries)[order[i]];
        if (_wcsicmp(a.fullOutput.c_str(), b.fullOutput.c_str()) == 0) {
            console::FailNow("%s and %s would both be encoded into %s; nothing was encoded",
                             U8(a.input.c_str()), U8(b.input.c_str()), U8(a.output.c_str()));
            return console::kExitUsage;
        }
    }
    return 0;
}

// ---- The workers ---------------------------------------------------------------------

struct Worker {
    Batch* batch;
    int index;
};

void ReportFinished(const Batch& batch, const Entry& entry, const Job& job,
                    const std::string& failure) {
    if (entry.status == 0) {
        if (!batch.progress) return;
        char line[8192];
        double x = job.wallSeconds > 0 ? entry.audioSeconds / job.wallSeconds : 0;
        snprintf(line, sizeof line, "done %s (%s of audio, %.1fx realtime)\n",
                 U8(entry.output.c_str()), console::Clock(entry.audioSeconds, 1), x);
        console::EndProgressLine();
        console::WriteErr(line);
        return;
    }
    if (Interrupted()) return;  // reported once for the batch
    // One line per failed file, naming it once.
    const char* name = U8(entry.input.c_str());
    size_t n = strlen(name);
    const std::string& text = failure.empty() ? std::string("failed") : failure;
    if (text.compare(0, n, name) == 0 && text.compare(n, 2, ": ") == 0)
        console::FailNow("%s", text.c_str());
    else
        console::FailNow("%s: %s", name, text.c_str());
}

DWORD WINAPI Work(void* argument) {
    Worker* worker = static_cast<Worker*>(argument);
    Batch& batch = *worker->batch;
    // The plug-in's boxes are shown on the thread that calls it.
    msgbox::CatchOnThisThread();
    std::unique_ptr<Job> job(new Job);
    batch.workers[worker->index] = job.get();
    for (;;) {
        if (Interrupted()) break;
        LONG i = InterlockedIncrement(&batch.next) - 1;
        if (size_t(i) >= batch.entries.size()) break;
        Entry& entry = batch.entries[size_t(i)];
        job->Reset();
        job->options = batch.options;
        job->shared = batch.shared;
        job->inBatch = true;
        job->input = entry.input.c_str();
        job->output = entry.output.c_str();
        InterlockedExchange(&batch.current[worker->index], i);
        handlers.jobs[worker->index] = job.get();
        int status;
        std::string failure;
        {
            console::Collector collector;
            status = Encode(job.get());
            if (job->pcm) entry.audioSeconds = AudioSeconds(job->format);
            status = Release(job.get(), status);
            failure = collector.text();
        }
        handlers.jobs[worker->index] = nullptr;
        entry.status = status;
        InterlockedExchange(&batch.current[worker->index], -1);
        ReportFinished(batch, entry, *job, failure);
    }
    batch.workers[worker->index] = nullptr;
    msgbox::StopCatching();
    return 0;
}

// "[3/10]  45%  12.3x realtime  0:41 left", over the whole batch: each file's share is its
// size, a file under way counts with the part of it done.
void ShowBatchLine(const Batch& batch, int workers) {
    double total = 0, done = 0, audio = 0;
    size_t finished = 0;
    for (const Entry& entry : batch.entries) {
        total += entry.weight;
        if (entry.status >= 0) {
            ++finished;
            done += entry.weight;
            audio += entry.audioSeconds;
        }
    }
    for (int w = 0; w < workers; ++w) {
        LONG i = batch.current[w];
        Job* job = batch.workers[w];
        if (i < 0 || !job) continue;
        double part = job->doneMillionths / 1e6;
        done += batch.entries[size_t(i)].weight * part;
        audio += job->audioSeconds * part;
    }
    double share = total > 0 ? done / total : 0;
    double elapsed = console::Seconds() - batch.start;
    char speed[24] = "     -", left[24] = "-";
    if (elapsed > 0 && share > 0) {
        snprintf(speed, sizeof speed, "%6.1fx", audio / elapsed);
        snprintf(left, sizeof left, "%s", console::Clock(elapsed * (1 - share) / share, 0));
    }
    char line[128];
    snprintf(line, sizeof line, "\r[%u/%u files] %3d%%  %s realtime  %s left    ",
             unsigned(finished), unsigned(batch.entries.size()), int(share * 100), speed, left);
    console::WriteProgress(line);
}

int RunBatch(const options::Options& options, Shared* shared) {
    Batch batch;
    batch.options = &options;
    batch.shared = shared;
    int status = Gather(options, &batch.entries);
    if (status) return status;
    // The process's own set-up, once for all encoders.
    if ((status = ResolvePlugin(options, shared)) || (status = StartPlugin(shared)) ||
        (status = MakeTempFolder(shared)) || (status = Configure(options, shared)) ||
        (status = PrepareRunTags(options, shared)) ||
        (PluginShowedBoxes() && (status = console::kExitFailed)))
        return status;
    shared->ready = true;

    SYSTEM_INFO system;
    GetSystemInfo(&system);
    unsigned jobs = options.jobs ? options.jobs : unsigned(system.dwNumberOfProcessors);
    if (jobs > unsigned(kMaxJobs)) jobs = kMaxJobs;
    if (jobs > batch.entries.size()) jobs = unsigned(batch.entries.size());
    if (jobs < 1) jobs = 1;
    batch.progress = ShowsProgress(options);
    batch.start = console::Seconds();
    handlers.batch = true;

    Worker workers[kMaxJobs];
    HANDLE threads[kMaxJobs];
    int started = 0;
    for (unsigned w = 0; w < jobs; ++w) {
        batch.current[w] = -1;
        workers[w] = {&batch, int(w)};
        threads[started] = CreateThread(nullptr, 0, Work, &workers[w], 0, nullptr);
        if (!threads[started]) {
            Fail("cannot start an encoding thread: %s", SystemText(GetLastError()));
            break;
        }
        ++started;
    }
    if (started == 0) {
        // Nothing ran; nothing of the batch is left to remove.
        return console::kExitFailed;
    }
    while (WaitForMultipleObjects(DWORD(started), threads, TRUE, 250) == WAIT_TIMEOUT)
        if (batch.progress) ShowBatchLine(batch, started);
    for (int w = 0; w < started; ++w) CloseHandle(threads[w]);
    console::EndProgressLine();

    size_t succeeded = 0, failed = 0;
    double audio = 0;
    for (const Entry& entry : batch.entries) {
        if (entry.status == 0) {
            ++succeeded;
            audio += entry.audioSeconds;
        } else if (entry.status > 0) {
            ++failed;
        }
    }
    double wall = console::Seconds() - batch.start;
    if (Interrupted()) {
        console::FailNow("interrupted (%s); %u of %u files were finished before it and kept, no "
                         "other output was changed",
                         InterruptName(), unsigned(succeeded), unsigned(batch.entries.size()));
        status = InterruptStatus();
    } else {
        status = failed || succeeded < batch.entries.size() ? console::kExitFailed : 0;
    }
    if (batch.progress && !Interrupted()) {
        char line[256], speed[32] = "";
        if (wall > 0) snprintf(speed, sizeof speed, ", %.1fx realtime", audio / wall);
        char failures[48] = "";
        if (failed) snprintf(failures, sizeof failures, " (%u failed)", unsigned(failed));
        snprintf(line, sizeof line, "encoded %u of %u files%s, %s of audio in %.1f s%s\n",
                 unsigned(succeeded), unsigned(batch.entries.size()), failures,
                 console::Clock(audio, 1), wall, speed);
        console::WriteErr(line);
    }
    return status;
}

}  // namespace

int Run(const options::Options& options) {
    static Shared shared;  // large: its paths stay off the stack
    InitializeCriticalSection(&shared.createLock);
    handlers.shared = &shared;
    int status = options.batch ? RunBatch(options, &shared) : RunLone(options, &shared);
    ReleaseProcess(&shared);
    return status;
}

}  // namespace host
