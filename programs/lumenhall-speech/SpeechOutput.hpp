#pragma once
// Writes the program's lines and ends the process. Each line goes out whole
// and flushed; once the process is ending (after "final", "error" or a silent
// exit) nothing more is written, so no "partial" can follow the "final".
#include <functional>
#include <mutex>
#include <string>

#include "programs/lumenhall-speech/JsonLine.hpp"

namespace lumenhall {

class SpeechOutput {
public:
    // `writeLine` gets a complete line without its line feed; `exitProcess`
    // ends the process with the code (in tests it only records it).
    using LineWriter = std::function<void(const std::string& line)>;
    using ProcessExit = std::function<void(int code)>;

    SpeechOutput(LineWriter writeLine, ProcessExit exitProcess);
    SpeechOutput(const SpeechOutput&) = delete;
    SpeechOutput& operator=(const SpeechOutput&) = delete;

    // Writes one line unless the process is ending. False when nothing was
    // written.
    bool emit(const JsonFields& fields);
    // Writes {"type":"error","message":…} and ends the process with `code`.
    void fail(const std::string& message, int code = 1);
    // Writes {"type":"final","text":…} and ends the process with status 0;
    // only the first call of end, fail or finish has an effect.
    void finish(const std::string& text);
    // Ends the process without writing anything.
    void end(int code);

    bool ending() const;

private:
    void writeAndEnd(const JsonFields& fields, int code, bool write);

    LineWriter writeLine_;
    ProcessExit exitProcess_;
    mutable std::mutex mutex_;
    bool ending_ = false;
};

// The real standard output: line-buffered, flushed after every line; the
// exit flushes and ends the process at once, from whichever thread asks.
SpeechOutput::LineWriter standardOutputWriter();
SpeechOutput::ProcessExit immediateProcessExit();

}  // namespace lumenhall
