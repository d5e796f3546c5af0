// How every part of m4a-encode fails: a Failure is a value, the exit status it calls for and the
// sentences that say why, handed back to whoever runs the part. Nothing is printed where a
// failure happens; console::Report prints them, in one place, once the run knows how (a line per
// sentence, or one line naming a batch's file).
#pragma once

#include <string>
#include <vector>

namespace failure {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

class Failure {
public:
    // None: what it stands for worked.
    Failure() = default;
    // `status` without a sentence: the cause was told already (a batch's file lines).
    explicit Failure(int status) : status_(status) {}
    Failure(int status, std::string sentence);

    // True when something failed.
    explicit operator bool() const { return status_ != 0; }
    int status() const { return status_; }
    const std::vector<std::string>& sentences() const { return sentences_; }

    // What failed after this: its sentences follow this one's, and its status counts when this
    // is none. A first failure keeps its status, as it is what the run stopped for.
    Failure& Then(Failure later);

private:
    int status_ = 0;
    std::vector<std::string> sentences_;
};

// kExitFailed and the printf-style sentence.
Failure Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
Failure FailWith(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A sentence that fails nothing: a file of ours that would not go once the output was in
// place.
Failure Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace failure
