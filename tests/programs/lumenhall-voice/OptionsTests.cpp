/*
 * Checks how command-line arguments become an Options value, mainly through a table of argument
 * lists and expected results. Small builders make the expected values, each starting from the
 * interactive default and changing only what its mode needs. The table test passes every list to
 * parseOptions with the same home and current folder, then compares the result both as text and as
 * a value. Separate tests cover a missing current folder, the lookup of a single option value, the
 * model subfolders and the usage text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs/lumenhall-voice/Options.hpp"

using lumenhall::ModelPaths;
using lumenhall::Options;
using Mode = lumenhall::Options::Mode;

namespace {

// The home folder comes first and determines the default models folder; the second path is the
// current folder, against which relative arguments are resolved.
const lumenhall::OptionsContext context{"/home/ada", "/work/here"};
// Written out instead of taken from ModelPaths::defaultFor, so a change to the default location
// shows up here.
const ModelPaths defaultModels{"/home/ada/.lumen-hall/models/voice"};

Options interactive() {
    Options o;
    o.models = defaultModels;
    return o;
}
// Expects the path as it should look after parsing, so callers pass "/work/here/rec.wav" for the
// argument "rec.wav".
Options transcribe(const std::string& file) {
    Options o = interactive();
    o.mode = Mode::transcribe;
    o.transcribeFile = file;
    return o;
}
Options say(const std::string& text, const std::string& voice = "af_heart") {
    Options o = interactive();
    o.mode = Mode::say;
    o.sayText = text;
    o.voice = voice;
    return o;
}
Options help() {
    Options o = interactive();
    o.mode = Mode::help;
    return o;
}
// Takes the options by value, so the change applies to a private copy and a table row can adjust a
// builder's result in place.
template <class F>
Options with(Options o, F change) {
    change(o);
    return o;
}

struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program path
    Options expected;
};

// Makes a failed comparison readable. The mode names are indexed by the enum's numeric value, so
// their order must match the order of Mode. Optional paths are printed only when set, which keeps
// "not given" apart from "given but empty".
std::string describe(const Options& o) {
    const char* modes[] = {"interactive", "transcribe", "say", "help"};
    std::string s = std::string("mode=") + modes[static_cast<int>(o.mode)] + " models=" + o.models.root.string();
    if (o.modelsOption) s += " modelsOption=" + o.modelsOption->string();
    s += " file=" + o.transcribeFile.string() + " text=" + o.sayText + " voice=" + o.voice;
    if (o.inputFile) s += " input=" + o.inputFile->string();
    return s + (o.mute ? " mute" : "");
}

}  // namespace

TEST(Options, ModeSelectionAndValues) {
    const Case cases[] = {
        {"no arguments: microphone, audible, no models folder given", {}, interactive()},
        {"transcribe a relative file", {"--transcribe", "rec.wav"}, transcribe("/work/here/rec.wav")},
        {"transcribe an absolute file", {"--transcribe", "/tmp/r.m4a"}, transcribe("/tmp/r.m4a")},
        {"transcribe wins over say", {"--say", "hello", "--transcribe", "a.wav"}, transcribe("/work/here/a.wav")},
        {"say with the default voice", {"--say", "Hello there"}, say("Hello there")},
        {"say with a voice", {"--say", "hi", "--voice", "bf_emma"}, say("hi", "bf_emma")},
        {"voice as the last argument means the default", {"--say", "hi", "--voice"}, say("hi")},
        {"transcribe without a value starts the interactive mode", {"--transcribe"}, interactive()},
        {"say without a value starts the interactive mode", {"--mute", "--say"},
         with(interactive(), [](Options& o) { o.mute = true; })},
        {"a value may look like an option", {"--say", "--transcribe"}, say("--transcribe")},
        {"the first occurrence counts", {"--voice", "am_adam", "--say", "hi", "--voice", "bf_emma"}, say("hi", "am_adam")},
        {"models followed by mute: a folder named --mute, and muted", {"--models", "--mute"},
         with(interactive(), [](Options& o) {
             // The same argument counts twice: as the value after `--models` and as the mute flag.
             // The raw choice is also kept in modelsOption, which the one-shot rows below expect
             // to stay unset even when `--models` is given.
             o.models = ModelPaths{"/work/here/--mute"};
             o.modelsOption = "/work/here/--mute";
             o.mute = true;
         })},
        {"models absolute, in transcribe mode", {"--models", "/srv/m", "--transcribe", "x.wav"},
         with(transcribe("/work/here/x.wav"), [](Options& o) { o.models = ModelPaths{"/srv/m"}; })},
        {"a leading tilde is not expanded", {"--models", "~/m", "--say", "hi"},
         with(say("hi"), [](Options& o) { o.models = ModelPaths{"/work/here/~/m"}; })},
        {"interactive with an input file", {"--input", "talk.wav"},
         with(interactive(), [](Options& o) { o.inputFile = "/work/here/talk.wav"; })},
        {"interactive with input, mute and models", {"--mute", "--input", "/a/b.flac", "--models", "m"},
         with(interactive(), [](Options& o) {
             // An absolute path is kept as it is, while the relative "m" is joined to the current
             // folder. The order of the options makes no difference.
             o.inputFile = "/a/b.flac";
             o.mute = true;
             o.models = ModelPaths{"/work/here/m"};
             o.modelsOption = "/work/here/m";
         })},
        {"input and mute have no effect in a one-shot mode", {"--input", "i.wav", "--mute", "--transcribe", "t.wav"},
         transcribe("/work/here/t.wav")},
        {"arguments that are no option are ignored", {"stray", "-x", "--verbose"}, interactive()},
        {"help", {"--help"}, help()},
        {"short help", {"-h"}, help()},
        {"help wins over a mode", {"--transcribe", "a.wav", "--help"}, help()},
        {"help as a value is a value", {"--say", "--help"}, say("--help")},
        {"help as the models folder is a folder", {"--models", "-h"},
         with(interactive(), [](Options& o) {
             // Because `-h` directly follows `--models`, it is used up as a folder name and does
             // not switch to the help mode.
             o.models = ModelPaths{"/work/here/-h"};
             o.modelsOption = "/work/here/-h";
         })},
        // Empty values are taken as given; the mode that reads one fails later
        // with its own error.
        {"an empty models folder is the current folder", {"--models", "", "--transcribe", "a.wav"},
         with(transcribe("/work/here/a.wav"), [](Options& o) { o.models = ModelPaths{"/work/here"}; })},
        {"an empty file to transcribe still selects the mode", {"--transcribe", ""}, transcribe("/work/here")},
        {"an empty text to say still selects the mode", {"--say", ""}, say("")},
        {"an empty voice is kept", {"--say", "hi", "--voice", ""}, say("hi", "")},
        {"an empty input file is kept", {"--input", ""},
         with(interactive(), [](Options& o) { o.inputFile = "/work/here"; })},
    };
    for (const auto& c : cases) {
        // The rows leave out the program path, so it is put in front here, as in a real argument
        // list.
        std::vector<std::string> args = {"/usr/bin/lumenhall-voice"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto got = lumenhall::parseOptions(args, context);
        EXPECT_EQ(describe(got), describe(c.expected)) << c.name;
        // Equality decides the result, and also catches a difference in any compared field that
        // describe() does not print.
        EXPECT_TRUE(got == c.expected) << c.name;
    }
}

// With an empty current folder there is nothing to join to, so "a.wav" and "m" come back
// unchanged.
TEST(Options, RelativePathsStayRelativeWithoutACurrentFolder) {
    auto got = lumenhall::parseOptions({"v", "--transcribe", "a.wav", "--models", "m"}, {"/home/ada", ""});
    EXPECT_EQ(got.transcribeFile, "a.wav");
    EXPECT_EQ(got.models.root, "m");
}

TEST(Options, OptionValueReadsTheArgumentAfterTheFirstOccurrence) {
    const std::vector<std::string> args = {"prog", "--say", "--voice", "--voice", "x"};
    EXPECT_EQ(lumenhall::optionValue(args, "--say"), "--voice");
    // The first `--voice` is at index 2, where it also serves as the value of `--say`. It still
    // counts as the first occurrence, so the result is the second `--voice` at index 3 and not
    // "x".
    EXPECT_EQ(lumenhall::optionValue(args, "--voice"), "--voice");
    EXPECT_EQ(lumenhall::optionValue(args, "--models"), std::nullopt);
    // An option in last place has no value, which gives the same result as an absent option. An
    // empty list, without even a program path, must work too.
    EXPECT_EQ(lumenhall::optionValue({"prog", "--models"}, "--models"), std::nullopt);
    EXPECT_EQ(lumenhall::optionValue({}, "--models"), std::nullopt);
}

// Every engine folder hangs off the root, so moving the root moves them all. The speech
// recognition model sits one level deeper than the others.
TEST(ModelPaths, FixedSubfolders) {
    auto m = ModelPaths::defaultFor("/home/ada");
    EXPECT_EQ(m.root, "/home/ada/.lumen-hall/models/voice");
    EXPECT_EQ(m.vad(), "/home/ada/.lumen-hall/models/voice/vad");
    EXPECT_EQ(m.smartTurn(), "/home/ada/.lumen-hall/models/voice/smart-turn");
    EXPECT_EQ(m.kokoro(), "/home/ada/.lumen-hall/models/voice/kokoro");
    EXPECT_EQ(m.asr(), "/home/ada/.lumen-hall/models/voice/asr/ravavidu-devur");
}

TEST(Options, UsageNamesEveryOption) {
    auto text = lumenhall::usageText();
    // Besides the options, the text must mention the default models folder and the default voice,
    // so changing either default means updating the usage text as well.
    for (const char* name : {"--models", "--transcribe", "--say", "--voice", "--input", "--mute", "--help",
                             "~/.lumen-hall/models/voice", "af_heart"})
        EXPECT_NE(text.find(name), std::string::npos) << name;
}
