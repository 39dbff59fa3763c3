// Every reader of a downloaded JSON document, given one nested far too deep,
// fails with its own error for unreadable JSON instead of exhausting the
// stack. The readers run on a thread with a small stack, where a recursive
// walk over such a value would crash long before the main thread's would.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pthread.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/package/PackageCompiler.hpp"
#include "tests/support/CohereTestModels.hpp"
#include "tests/support/CtcTestModels.hpp"
#include "tests/support/LSEENDModels.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/zuruduve/TTS/LuxTts/LuxTtsG2pFixture.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Cohere/CoherePipeline.hpp"
#include "zuruduve/ASR/Parakeet/ParakeetLanguageModels.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataReader.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "zuruduve/ASR/Shared/WholeClipModelFiles.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDMetadata.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDModel.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "zuruduve/Shared/Download/HFTreeLister.hpp"
#include "zuruduve/TTS/Chatterbox/Assets/SafetensorsFile.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoTokenizer.hpp"
#include "zuruduve/TTS/Chatterbox/Tokenizer/ChatterboxTokenizer.hpp"
#include "zuruduve/TTS/G2P/G2PModel.hpp"
#include "zuruduve/TTS/G2P/LexiconAssetCache.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsG2p.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "zuruduve/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsSafetensorsReader.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudLexicon.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVocab.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVoicePack.hpp"
#include "zuruduve/TTS/Shared/TTSError.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Config.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3VoiceStyleData.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zuruduve;
using testsupport::writeFile;
using ParseError = nlohmann::json::parse_error;

// 60 000 nested arrays leave about 4 bytes of this stack per level, and 20 000 nested objects
// about 13, far less than any call frame. One recursive call per level therefore can't fit,
// whatever the optimiser does. The size is also a whole number of 4 kB or 16 kB pages, as some
// systems demand of a thread's stack size.
constexpr std::size_t kSmallStack = 256 * 1024;

// Runs `f` on a thread of its own with a small stack; what it throws comes back.
std::exception_ptr onSmallStack(const std::function<void()>& f) {
    // Lives on the caller's stack and is shared with the new thread through a raw pointer. That
    // holds only because this function joins the thread before it returns. `f` is borrowed, not
    // copied.
    struct Call {
        const std::function<void()>* f;
        std::exception_ptr error;
    } call{&f, nullptr};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // pthread functions return their error code instead of setting errno, which is why `rc` itself
    // goes to strerror.
    int rc = pthread_attr_setstacksize(&attributes, kSmallStack);
    if (rc != 0) {
        pthread_attr_destroy(&attributes);
        throw std::runtime_error(std::string("pthread_attr_setstacksize: ") + std::strerror(rc));
    }
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer pthread_create expects, so
    // all state has to travel through the void pointer.
    rc = pthread_create(
        &thread, &attributes,
        [](void* p) -> void* {
            auto* c = static_cast<Call*>(p);
            // An exception that escapes a thread's start routine ends the whole process.
            // Everything is caught here, including types not derived from std::exception, and
            // handed over for the caller to rethrow.
            try {
                (*c->f)();
            } catch (...) {
                c->error = std::current_exception();
            }
            return nullptr;
        },
        &call);
    // The attributes are needed only while the thread is created, so they can be destroyed while
    // it runs. Doing it before the check of `rc` releases them on the failure path as well.
    pthread_attr_destroy(&attributes);
    if (rc != 0) throw std::runtime_error(std::string("pthread_create: ") + std::strerror(rc));
    // The join also makes the thread's write to `error` visible here; reading it earlier would be
    // a data race. A null result means that `f` returned normally.
    pthread_join(thread, nullptr);
    return call.error;
}

// The two shapes: 60 000 arrays (120 kB) and 20 000 objects, each as the
// value of the first member of an object.
std::string deepArrays() { return "{\"0\":" + std::string(60000, '[') + std::string(60000, ']') + "}"; }
// Two levels would give {"0":{"a":{"a":1}}}: one closing brace per inner object plus one for the
// outer, hence 20 001 for 20 000 levels. The document is well formed, so depth is the only thing a
// parser can object to.
std::string deepObjects() {
    std::string s = "{\"0\":";
    for (int i = 0; i < 20000; ++i) s += "{\"a\":";
    return s + "1" + std::string(20001, '}');
}

// Frames a JSON header the way a safetensors file does, with its length in front as eight
// little-endian bytes and no tensor data behind it. The header of deepArrays() has 120 006 bytes,
// or 0x1D4C6, so the prefix is C6 D4 01 followed by five zero bytes. With a wrong length the
// reader could fail before it parsed the header.
std::string safetensors(const std::string& header) {
    std::string bytes(8, '\0');
    const std::uint64_t n = header.size();
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
    return bytes + header;
}

// The pointer form of dynamic_cast yields null on a mismatch instead of throwing, and it also
// accepts classes derived from E.
template <class E>
bool is(const std::exception& e) {
    return dynamic_cast<const E*>(&e) != nullptr;
}
// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// never scanned.
bool startsWith(const std::exception& e, const std::string& prefix) {
    return std::string(e.what()).rfind(prefix, 0) == 0;
}
// The reader's own refusal of the nesting, so the entry point really read the
// document through it.
bool tooDeep(const std::exception& e) {
    return std::string(e.what()).find("nesting deeper than 256 levels") != std::string::npos;
}
// For readers that let the JSON library's exception through unchanged. The type alone would also
// fit an ordinary syntax error, so the depth message is required too.
bool parseError(const std::exception& e) { return is<ParseError>(e) && tooDeep(e); }
// For readers that turn the parse failure into an error type of their own but keep the original
// message inside it.
template <class E>
bool wrapped(const std::exception& e) {
    return is<E>(e) && tooDeep(e);
}
// For readers recognised by their introductory words rather than by type; the depth message has to
// follow somewhere after them or within them.
bool wrappedWithPrefix(const std::exception& e, const std::string& prefix) {
    return startsWith(e, prefix) && tooDeep(e);
}
// Used where the reader reports a fixed sentence without the parser's detail, so the nesting limit
// can't be looked for in the text.
bool endsWith(const std::exception& e, const std::string& suffix) { return std::string(e.what()).ends_with(suffix); }

struct EntryPoint {
    // Appears in the failure trace together with the document's shape, so it should tell apart
    // entries that use the same class.
    const char* name;
    // Puts the document where the reader looks for it and reads it.
    std::function<void(const fs::path& folder, const std::string& document)> read;
    // The reader's error for JSON it cannot read.
    std::function<bool(const std::exception&)> expected;
};

// Built once, on the first call, and handed out by reference. To cover another reader, add a row
// whose `read` leaves everything but the tested document valid; otherwise an earlier failure could
// hide the one being tested. `read` runs on the small stack, so its own locals count against that
// limit as well.
const std::vector<EntryPoint>& entryPoints() {
    static const std::vector<EntryPoint> table = {
        {"Tokenizer(vocabPath)",
         [](const fs::path& d, const std::string& doc) {
             writeFile(d / "vocab.json", doc);
             Tokenizer t(d / "vocab.json");
         },
         parseError},
        {"Tokenizer::fromJson", [](const fs::path&, const std::string& doc) { Tokenizer::fromJson(doc, "vocab"); },
         parseError},
        {"NemotronMultilingualTokenizer",
         [](const fs::path& d, const std::string& doc) {
             writeFile(d / "tokenizer.json", doc);
             NemotronMultilingualTokenizer t(d / "tokenizer.json", {});
         },
         parseError},
        {"ChatterboxNanoTokenizer vocab.json",
         [](const fs::path& d, const std::string& doc) {
             // The constructor takes three files. The other two are small and valid, so the nested
             // vocabulary is the only one to refuse.
             writeFile(d / "vocab.json", doc);
             writeFile(d / "merges.txt", "#version: 0.2\n");
             writeFile(d / "added_tokens.json", "{}");
             ChatterboxNanoTokenizer t(d / "vocab.json", d / "merges.txt", d / "added_tokens.json");
         },
         parseError},
        {"ChatterboxNanoTokenizer added_tokens.json",
         [](const fs::path& d, const std::string& doc) {
             // The reverse of the entry above: here the vocabulary is valid, and the nested
             // document is the list of added tokens.
             writeFile(d / "vocab.json", "{\"a\":0}");
             writeFile(d / "merges.txt", "#version: 0.2\n");
             writeFile(d / "added_tokens.json", doc);
             ChatterboxNanoTokenizer t(d / "vocab.json", d / "merges.txt", d / "added_tokens.json");
         },
         parseError},
        {"ChatterboxTokenizer",
         [](const fs::path& d, const std::string& doc) {
             writeFile(d / "tokenizer.json", doc);
             ChatterboxTokenizer t(d / "tokenizer.json");
         },
         parseError},
        {"NeuTtsBpeTokenizer",
         [](const fs::path& d, const std::string& doc) {
             writeFile(d / "tokenizer.json", doc);
             NeuTtsBpeTokenizer t(d / "tokenizer.json");
         },
         parseError},
        {"NeuTtsPrompt::SpeakerReference::decode",
         [](const fs::path&, const std::string& doc) { NeuTtsPrompt::SpeakerReference::decode(doc); },
         parseError},
        {"LSEENDMetadata::decode", [](const fs::path&, const std::string& doc) { LSEENDMetadata::decode(doc); },
         parseError},
        {"LSEENDModel(url) with the metadata's config",
         [](const fs::path& d, const std::string& doc) {
             // The document travels inside the model's own metadata as its configuration text, so
             // it is reached by opening a model rather than by reading a separate JSON file.
             testsupport::LSEENDModelWriter writer;
             writer.configText = doc;
             LSEENDModel model(writer.write(d / "model.mlmodelc"));
         },
         parseError},
        {"OfflineDiarizerModels::decodePLDAPsi",
         [](const fs::path&, const std::string& doc) { OfflineDiarizerModels::decodePLDAPsi(doc); }, parseError},
        {"G2PModel vocabulary",
         [](const fs::path& d, const std::string& doc) {
             writeFile(d / "g2p_vocab.json", doc);
             G2PModel model(d);
             // Kept as a separate call inside `read`, so an error counts whether construction or
             // this step raises it.
             model.ensureModelsAvailable();
         },
         parseError},
        {"LexiconAssetCache",
         [](const fs::path& d, const std::string& doc) {
             writeFile(d / "us_lexicon_cache.json", doc);
             LexiconAssetCache cache;
             cache.ensureLoaded(d, {"a"});
         },
         [](const std::exception& e) {
             // Both the type and the two stacked prefixes are checked: the general one of the
             // error class and the one naming the lexicon cache.
             return wrappedWithPrefix(e, "Processing failed: Failed to load lexicon cache: ") && is<TTSError>(e);
         }},
        {"RaveziVudLexicon",
         [](const fs::path& d, const std::string& doc) {
             writeFile(d / "fr_lexicon_cache.json", doc);
             RaveziVudLexicon lexicon(d / "fr_lexicon_cache.json");
         },
         wrapped<RaveziVudError>},
        {"RaveziVudVocab::load",
         [](const fs::path& d, const std::string& doc) {
             writeFile(d / "vocab.json", doc);
             RaveziVudVocab::load(d / "vocab.json");
         },
         parseError},
        {"RaveziVudVoicePack::loadFromJSON",
         [](const fs::path&, const std::string& doc) { RaveziVudVoicePack::loadFromJSON(doc); }, parseError},
        {"PocketTtsSafetensorsReader header",
         [](const fs::path&, const std::string& doc) {
             // This reader takes the bytes directly, so nothing is written to disk; the name is
             // passed only as an argument.
             PocketTtsSafetensorsReader::parseSafetensors(safetensors(doc), "constants.safetensors");
         },
         wrapped<PocketTtsConstantsLoader::LoadError>},
        {"SafetensorsFile header",
         [](const fs::path& d, const std::string& doc) {
             // The same framed header as above, but read back from a file.
             writeFile(d / "weights.safetensors", safetensors(doc));
             SafetensorsFile file(d / "weights.safetensors");
         },
         parseError},
        {"LuxTtsG2p aux",
         [](const fs::path&, const std::string& doc) { LuxTtsG2p::fromData(luxg2ptest::rawDeflate("a\tb\n"), doc); },
         parseError},
        {"Supertonic3Config::decode", [](const fs::path&, const std::string& doc) { Supertonic3Config::decode(doc); },
         [](const std::exception& e) { return wrappedWithPrefix(e, "invalid JSON: "); }},
        {"Supertonic3UnicodeProcessor::decodeIndexer",
         [](const fs::path&, const std::string& doc) { Supertonic3UnicodeProcessor::decodeIndexer(doc); },
         [](const std::exception& e) {
             return wrappedWithPrefix(e, "The data couldn't be read because it isn't in the correct format: ");
         }},
        {"Supertonic3VoiceStyleData::decode",
         [](const fs::path&, const std::string& doc) { Supertonic3VoiceStyleData::decode(doc); },
         [](const std::exception& e) { return wrappedWithPrefix(e, "dataCorrupted: "); }},
        {"CoherePipeline::loadModels vocabulary",
         [](const fs::path& d, const std::string& doc) {
             // Encoder and decoder are written as proper test models, which leaves the vocabulary
             // as the only bad input. One folder serves for all three directory arguments.
             const testsupport::CohereModelWriter writer;
             writer.writeEncoder(d);
             writer.writeDecoder(d);
             testsupport::CohereModelWriter::writeVocabulary(d, doc);
             CoherePipeline::loadModels(d, d, d, CoherePipeline::DecoderVariant::v2, ml::MLComputeUnits::all);
         },
         [](const std::exception& e) {
             // The whole text is compared, because this message carries no detail of the cause.
             return std::string(e.what()) == "The data couldn't be read because it isn't in the correct format.";
         }},
        {"WholeClipModelFiles::parseVocabulary",
         [](const fs::path&, const std::string& doc) { WholeClipModelFiles::parseVocabulary(doc); },
         [](const std::exception& e) {
             // Type and closing words are checked together; the sentence is the same for any
             // unparsable vocabulary, so it does not mention depth.
             return is<ASRError>(e) && endsWith(e, "Failed to parse vocab.json (expected array or dict)");
         }},
        {"ParakeetLanguagePack::loadVocabulary",
         [](const fs::path& d, const std::string& doc) {
             writeFile(d / "vocab.json", doc);
             // Only the fields this test sets differ from a default pack. The file name has to
             // match the file written above for the document to be found.
             ParakeetLanguagePack pack;
             pack.displayName = "Test";
             pack.loggerCategory = "TestModels";
             pack.vocabularyFileName = "vocab.json";
             pack.loadVocabulary(d);
         },
         is<AsrModelsError>},
        {"AsrModels::parseVocabularyBytes",
         [](const fs::path& d, const std::string& doc) { AsrModels::parseVocabularyBytes(doc, d / "vocab.json"); },
         is<AsrModelsError>},
        {"CtcModels::loadDirect vocabulary",
         [](const fs::path& d, const std::string& doc) {
             // The complete test model is written first and its vocabulary replaced afterwards. In
             // the opposite order the writer could put a valid vocabulary over the nested one.
             const fs::path folder = testsupport::CtcTestModels().write(d / "ctc");
             writeFile(folder / "vocab.json", doc);
             CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
         },
         [](const std::exception& e) { return wrappedWithPrefix(e, "The data couldn't be read because it isn't"); }},
        {"BpeTokenizer::load",
         [](const fs::path& d, const std::string& doc) {
             writeFile(d / "tokenizer.json", doc);
             // Receives the folder and not the file, so the name tokenizer.json written above is
             // part of what the loader relies on.
             BpeTokenizer::load(d);
         },
         [](const std::exception& e) { return wrappedWithPrefix(e, "Cannot parse "); }},
        {"NemotronMetadataReader",
         [](const fs::path& d, const std::string& doc) {
             writeFile(d / "metadata.json", doc);
             NemotronMetadataReader reader(d / "metadata.json", "metadata");
         },
         parseError},
        {"CustomVocabularyConfig::fromJsonString",
         [](const fs::path&, const std::string& doc) { CustomVocabularyConfig::fromJsonString(doc); },
         [](const std::exception& e) { return wrappedWithPrefix(e, "Invalid custom vocabulary JSON: "); }},
        {"CustomVocabularyTerm::fromJsonString",
         [](const fs::path&, const std::string& doc) { CustomVocabularyTerm::fromJsonString(doc); },
         [](const std::exception& e) { return wrappedWithPrefix(e, "Invalid custom vocabulary JSON: "); }},
        {"HFTreeLister::listTree page",
         [](const fs::path&, const std::string& doc) {
             // The last argument stands in for the network: it answers any address with status 200
             // and the document as its body. The success status matters, as the listing should get
             // as far as parsing the page.
             HFTreeLister::listTree(
                 "Vuzudarad/lister-coreml", "main", "", [](const std::string&, bool) { return true; },
                 [&](const std::string& url) {
                     platform::net::DataResponse page;
                     page.response.statusCode = 200;
                     page.response.url = url;
                     page.body = doc;
                     return page;
                 });
         },
         parseError},
        {"ml::package::compilePackage manifest",
         [](const fs::path& d, const std::string& doc) {
             // The package holds nothing besides its manifest, so the failure has to come from
             // reading that file.
             writeFile(d / "model.mlpackage" / "Manifest.json", doc);
             ml::package::compilePackage(d / "model.mlpackage", d / "model.mlmodelc");
         },
         [](const std::exception& e) {
             return is<ml::MLModelError>(e) && endsWith(e, "Manifest.json: not a JSON object");
         }},
        {"ml::MLModel::load metadata.json",
         [](const fs::path& d, const std::string& doc) {
             // A minimal model, one relu from x to y, gives the loader something valid to open.
             // The nested metadata is added only after the writer has finished, so the loader
             // meets it in an otherwise complete folder.
             testsupport::ModelWriter writer;
             const auto x = writer.input("x", "fp32", {1});
             writer.output(writer.op("relu", {{"x", x}}, "fp32", {1}, "y"));
             const fs::path model = writer.write(d / "model.mlmodelc");
             writeFile(model / "metadata.json", doc);
             ml::MLModel::load(model, ml::MLModelConfiguration());
         },
         [](const std::exception& e) { return is<ml::MLModelError>(e) && endsWith(e, "metadata.json: invalid JSON"); }},
    };
    return table;
}

TEST(DownloadedJsonNestingTest, EveryReaderFailsWithItsJsonErrorOnASmallStack) {
    // Arrays and objects are tried separately, since a parser or a later walk over the value may
    // handle the two in different code.
    for (const auto& [shape, document] : {std::pair{"arrays", deepArrays()}, std::pair{"objects", deepObjects()}}) {
        for (const EntryPoint& entry : entryPoints()) {
            SCOPED_TRACE(std::string(entry.name) + ", nested " + shape);
            // A new folder for each reader and shape, so no entry can pick up a file such as
            // vocab.json left by another.
            testsupport::TempDirectory folder;
            const std::exception_ptr error = onSmallStack([&] { entry.read(folder.path(), document); });
            // A missing error ends the whole test here, because rethrowing a null pointer is
            // undefined. A wrong error further down is only recorded, and the remaining readers
            // still run.
            ASSERT_TRUE(error) << "read without an error";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                // On a mismatch the dynamic type and the text are printed, which usually shows
                // whether the reader wrapped the error differently or failed before it reached the
                // JSON.
                EXPECT_TRUE(entry.expected(e)) << typeid(e).name() << ": " << e.what();
            }
        }
    }
}

}  // namespace
