#include "m4a_encode/run.h"

#include "m4a_encode/batch.h"
#include "m4a_encode/console.h"
#include "m4a_encode/text.h"
#include "m4a_encode/wav_input.h"
#include "m4a_encode/encoding.h"
#include "m4a_encode/handlers.h"
#include "m4a_encode/process.h"
#include "m4a_encode/progress.h"

namespace run {
namespace {

using failure::Failure;

// The one input; after a complete encoding, on a console (or with --progress), how long the
// audio is, how long the run took, and the speed.
Failure RunLone(const options::Options& options, process::Shared* shared) {
    progress::Done done;
    const encoding::Order order = {options.inputs[0], options.output, options.fromStdin, false,
                                   &done};
    std::unique_ptr<encoding::Job> job = encoding::NewJob(options, shared, order);
    if (!job) return failure::Fail("not enough memory for the encoding");
    handlers::WatchOutput(0, &job->own);
    Failure failure = encoding::Encode(job.get());
    if (!failure && job->skipped)
        console::Warn("%s exists and is left as it is (--no-overwrite)", text::U8(options.output));
    else if (!failure && progress::Shown(options))
        progress::ShowLoneSummary(text::U8(order.output), job->encoded,
                                  encoding::AudioSeconds(job->format), job->wallSeconds);
    failure = encoding::Release(job.get(), std::move(failure));
    handlers::WatchOutput(0, nullptr);
    return failure;
}

}  // namespace

Failure Run(const options::Options& options) {
    static process::Shared shared;  // large: its paths stay off the stack
    wav_input::SetIgnoreLength(options.ignoreLength);
    process::Begin(&shared);
    Failure failure = options.batch ? batch::Run(options, &shared) : RunLone(options, &shared);
    // The outputs stand as they went; a file of the run that would not go is named.
    return failure.Then(process::End(&shared));
}

}  // namespace run
