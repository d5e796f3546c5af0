/*
 * Builds the Failure values that callers hand back: printf-style text becomes one sentence, and
 * Then chains values in the order things went wrong. The status alone decides whether a value
 * counts as failed, so one with status 0 can still carry text.
 */
#include "m4a_encode/failure.h"

#include <stdarg.h>
#include <stdio.h>

namespace failure {
namespace {

std::string Sentence(const char* format, va_list args) {
    char text[8192];
    // Longer text is cut to 8191 characters, still null-terminated.
    vsnprintf(text, sizeof text, format, args);
    return text;
}

}  // namespace

Failure::Failure(int status, std::string sentence) : status_(status) {
    if (!sentence.empty()) sentences_.push_back(std::move(sentence));
}

Failure& Failure::Then(Failure later) {
    // Status 0 followed by 1 gives 1; 130 followed by 1 stays 130.
    if (status_ == 0) status_ = later.status_;
    for (std::string& sentence : later.sentences_) sentences_.push_back(std::move(sentence));
    return *this;
}

Failure Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Failure failure(kExitFailed, Sentence(format, args));
    va_end(args);
    return failure;
}

Failure FailWith(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Failure failure(status, Sentence(format, args));
    va_end(args);
    return failure;
}

Failure Note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Failure failure(0, Sentence(format, args));
    va_end(args);
    return failure;
}

}  // namespace failure
