/*
 * Carries one batch from the options to a single Failure. The entry list is the shared state:
 * gathering fills it, the workers get a pointer to it, and the tally afterwards reads status, skip
 * flag and audio length from it. A failure in gathering, set-up or the worker run returns at once,
 * without a tally or summary.
 */
#include "m4a_encode/batch.h"

#include <windows.h>

#include <vector>

#include "m4a_encode/console.h"
#include "m4a_encode/gather.h"
#include "m4a_encode/handlers.h"
#include "m4a_encode/progress.h"
#include "m4a_encode/workers.h"

namespace batch {
namespace {

using failure::Failure;

// As many as asked, or as processors; no more than there are files.
unsigned JobCount(const options::Options& options, size_t files) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    unsigned jobs = options.jobs ? options.jobs : unsigned(system.dwNumberOfProcessors);
    if (jobs > options::kMaxJobs) jobs = options::kMaxJobs;
    // Compared before narrowing, so the cast only happens when `files` is below `jobs` and fits. 8
    // processors and 3 files give 3 jobs; no files give 0, which the return raises to 1.
    if (jobs > files) jobs = unsigned(files);
    return jobs < 1 ? 1 : jobs;
}

// How the batch went, once every worker is done.
Failure Outcome(const std::vector<gather::Entry>& entries, bool progress, double start) {
    size_t succeeded = 0, failed = 0, skipped = 0;
    double audio = 0;
    for (const gather::Entry& entry : entries) {
        if (entry.status == 0 && entry.skipped) {
            ++skipped;
        } else if (entry.status == 0) {
            ++succeeded;
            audio += entry.audioSeconds;
        } else if (entry.status > 0) {
            // A negative status enters no counter; the size comparison in the last return still
            // turns it into a failure.
            ++failed;
        }
    }
    if (handlers::Interrupted())
        return failure::FailWith(handlers::InterruptStatus(),
                                 "interrupted (%s); %u of %u files were finished before it and "
                                 "kept, no other output was changed",
                                 handlers::InterruptName(), unsigned(succeeded),
                                 unsigned(entries.size()));
    if (progress)
        progress::ShowBatchSummary(succeeded, entries.size(), failed, skipped, audio,
                                   progress::Now() - start);
    return failed || succeeded + skipped < entries.size() ? Failure(failure::kExitFailed)
                                                          : Failure();
}

}  // namespace

Failure Run(const options::Options& options, process::Shared* shared) {
    std::vector<gather::Entry> entries;
    if (Failure failed = gather::Entries(options, &entries)) return failed;
    // The process's own set-up, once for all encoders.
    if (Failure failed = process::SetUp(options, shared)) return failed;
    const bool progress = progress::Shown(options);
    // Taken after gathering and set-up, so the summary's elapsed time leaves both out.
    const double start = progress::Now();
    const unsigned jobs = JobCount(options, entries.size());
    if (Failure failed = workers::Run(options, shared, &entries, jobs, progress, start))
        return failed;
    console::EndProgressLine();
    return Outcome(entries, progress, start);
}

}  // namespace batch
