/*
 * Serialises fields to JSON lines and passes them to a writer under one mutex, so lines from
 * several threads do not mix. fail(), finish() and end() all go through writeAndEnd(), where the
 * first caller sets ending_ and later ones return without effect.
 */
#include "programs/lumenhall-speech/SpeechOutput.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace lumenhall {

SpeechOutput::SpeechOutput(LineWriter writeLine, ProcessExit exitProcess)
    : writeLine_(std::move(writeLine)), exitProcess_(std::move(exitProcess)) {}

bool SpeechOutput::emit(const JsonFields& fields) {
    // Serialised before locking, so other writers do not wait for it.
    auto line = serializeJsonLine(fields);
    std::lock_guard lock(mutex_);
    if (ending_ || !line) return false;
    writeLine_(*line);
    return true;
}

void SpeechOutput::writeAndEnd(const JsonFields& fields, int code, bool write) {
    {
        std::lock_guard lock(mutex_);
        if (ending_) return;
        // Set under the same lock as the last write, so no emit() can slip in after it.
        ending_ = true;
        if (write) {
            if (auto line = serializeJsonLine(fields)) writeLine_(*line);
        }
    }
    // Called without the lock, so an exit function that returns or asks ending() does not
    // deadlock.
    exitProcess_(code);
}

void SpeechOutput::fail(const std::string& message, int code) {
    writeAndEnd({{"type", "error"}, {"message", message}}, code, true);
}

void SpeechOutput::finish(const std::string& text) { writeAndEnd({{"type", "final"}, {"text", text}}, 0, true); }

void SpeechOutput::end(int code) { writeAndEnd({}, code, false); }

bool SpeechOutput::ending() const {
    std::lock_guard lock(mutex_);
    return ending_;
}

SpeechOutput::LineWriter standardOutputWriter() {
    return [](const std::string& line) {
        std::string bytes = line + '\n';
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
    };
}

SpeechOutput::ProcessExit immediateProcessExit() {
    // The input reader may sit in a blocking read and the recogniser or the
    // capture thread may be mid-block: nothing is worth unwinding for.
    return [](int code) {
        // _Exit() runs no destructors or atexit handlers and need not flush streams, hence the
        // explicit flush.
        std::fflush(stdout);
        std::_Exit(code);
    };
}

}  // namespace lumenhall
