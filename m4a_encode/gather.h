// The inputs of a batch, each with its output: the files as named, a folder's inputs in the
// order of their names (its subfolders too with -r), each output named after its input, in the
// output folder (below it in the input's folder relative to the folder named) or beside the
// input. Names keep the separator the user typed.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "m4a_encode/failure.h"
#include "m4a_encode/options.h"
#include "m4a_encode/progress.h"

namespace gather {

// One input of a batch and how it went.
struct Entry {
    std::wstring input;   // as named to the user: the argument, or the folder and the file
    std::wstring output;  // likewise
    std::wstring fullOutput;
    // Its album for --album-gain: the folder it was found in, "" for a file named.
    std::wstring album;
    double weight = 1;  // its size, for the share of the batch it is
    int status = -1;    // -1: not finished
    bool skipped = false;  // its output existed and was left as it is (-n)
    double audioSeconds = 0;
    progress::Encoded encoded;  // what its output holds, once done
};

// Every entry of the batch, the output folders it needs made. Two inputs into outputs whose
// names differ at most in case are refused (kExitUsage) before anything is encoded: one of
// them would be lost on a disk that ignores case. A file named on the command line that no
// input kind claims fails before anything is encoded: it may be a user's file of another kind.
failure::Failure Entries(const options::Options& options, std::vector<Entry>* entries);

}  // namespace gather
