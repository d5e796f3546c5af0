// The inputs of a batch, each with its output: the files as named, a folder's inputs in the
// order of their names (its subfolders left alone), each output named after its input, in the
// output folder or beside the input.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "m4a_encode/failure.h"
#include "m4a_encode/options.h"

namespace gather {

// One input of a batch and how it went.
struct Entry {
    std::wstring input;   // as named to the user: the argument, or the folder and the file
    std::wstring output;  // likewise
    std::wstring fullOutput;
    double weight = 1;  // its size, for the share of the batch it is
    int status = -1;    // -1: not finished
    double audioSeconds = 0;
};

// Every entry of the batch. Two inputs into one output are refused (kExitUsage) before
// anything is encoded: one of them would be lost.
failure::Failure Entries(const options::Options& options, std::vector<Entry>* entries);

}  // namespace gather
